#include "support/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace skarnveld::testing {
namespace {

using Clock = std::chrono::steady_clock;

void makePipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
}

} // namespace

std::string programBinary() { return SKARNVELD_BINARY; }

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& words,
                           const std::string& workingDirectory) {
    int outPipe[2], errPipe[2];
    makePipe(outPipe);
    makePipe(errPipe);
    std::vector<std::string> all{program};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& word : all) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    if (!workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    if (rc != 0) pid_ = -1;
}

void ChildProcess::killAndReap() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    reaped_ = true;
}

ChildProcess::~ChildProcess() {
    killAndReap();
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

// One round of reading whatever either stream has; false when both ended.
bool ChildProcess::pump(std::chrono::milliseconds limit) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) return false;
    int ready = ::poll(fds, 2, static_cast<int>(limit.count()));
    if (ready <= 0) return true;
    char buffer[8192];
    int* fdRefs[2] = {&outFd_, &errFd_};
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if (*fdRefs[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(*fdRefs[i], buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(*fdRefs[i]);
            *fdRefs[i] = -1;
        }
    }
    return outFd_ >= 0 || errFd_ >= 0;
}

bool ChildProcess::waitFor(const std::string& sink, std::string_view text, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (sink.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (!pump(left) && sink.find(text) == std::string::npos) return false;
    }
    return true;
}

bool ChildProcess::waitForStderr(std::string_view text, std::chrono::milliseconds limit) {
    return waitFor(err_, text, limit);
}

bool ChildProcess::waitForStdout(std::string_view text, std::chrono::milliseconds limit) {
    return waitFor(out_, text, limit);
}

void ChildProcess::drain(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !pump(left)) return;
    }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    if (exitStatus_) return exitStatus_;
    if (pid_ <= 0 || reaped_) return std::nullopt;
    auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            // The streams end with the child; read what is left, boundedly.
            auto drainDeadline = Clock::now() + std::chrono::seconds(2);
            while (Clock::now() < drainDeadline && pump(std::chrono::milliseconds(200))) {}
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitStatus_;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        // Once both streams have ended pump() no longer waits; sleep instead.
        if (!pump(std::min(left, std::chrono::milliseconds(20))))
            ::usleep(static_cast<useconds_t>(std::min<long>(left.count(), 20) * 1000));
    }
    killAndReap();
    return std::nullopt;
}

std::optional<int> ChildProcess::relayPort() {
    auto at = err_.find("relay on :");
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(err_.c_str() + at + std::strlen("relay on :"));
}

std::unique_ptr<ChildProcess> startProgram(const std::vector<std::string>& words,
                                           const std::string& workingDirectory) {
    auto process = std::make_unique<ChildProcess>(programBinary(), words, workingDirectory);
    if (process->pid() <= 0 || !process->waitForStderr(" up — ctrl-c to stop")) return nullptr;
    return process;
}

} // namespace skarnveld::testing
