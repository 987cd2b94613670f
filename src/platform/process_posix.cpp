#include "platform/process.hpp"

#include <csignal>
#include <pthread.h>

namespace skarnveld {

void ignoreBrokenPipeSignal() { std::signal(SIGPIPE, SIG_IGN); }

std::optional<int> statusSignal() { return SIGUSR1; }

namespace {

void maskStatusSignal(int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(how, &set, nullptr);
}

} // namespace

void holdStatusSignal() { maskStatusSignal(SIG_BLOCK); }
void takeStatusSignal() { maskStatusSignal(SIG_UNBLOCK); }

} // namespace skarnveld
