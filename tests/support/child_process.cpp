#include "support/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace skarnveld::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Close-on-exec keeps the ends out of other programs this process starts; a stray copy of a write
// end would hold back the end of the stream. The copies that dup2 makes in the child do not carry
// the flag.
void makePipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
}

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Ours less what a service manager sets, then `extra` over it.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        auto name = nameOf(*entry);
        if (name == "NOTIFY_SOCKET" || name == "RUNTIME_DIRECTORY") continue;
        if (std::any_of(extra.begin(), extra.end(), [&](const std::string& e) { return nameOf(e) == name; })) continue;
        result.emplace_back(*entry);
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

} // namespace

std::string programBinary() { return SKARNVELD_BINARY; }

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& words,
                           const std::string& workingDirectory)
    : ChildProcess(program, words, ChildOptions{workingDirectory, std::nullopt, false, false, std::nullopt, {}}) {}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& words,
                           const ChildOptions& options) {
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    int errWrite = -1;
    if (options.stderrToFile) {
        char path[] = "/tmp/skarnveld-child-XXXXXX";
        errWrite = ::mkostemp(path, O_CLOEXEC);
        if (errWrite < 0) std::abort();
        stderrPath_ = path;
        errFd_ = ::open(path, O_RDONLY | O_CLOEXEC);
        outPipe[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else {
        makePipe(outPipe);
        makePipe(errPipe);
        errWrite = errPipe[1];
        outFd_ = outPipe[0];
        errFd_ = errPipe[0];
    }
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls until exec.
    std::vector<std::string> all{program};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& word : all) argv.push_back(word.data());
    argv.push_back(nullptr);
    const char* directory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    std::vector<std::string> environment = childEnvironment(options.environment);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t parent = ::getpid();
    cpu_set_t onlyProcessor;
    CPU_ZERO(&onlyProcessor);
    if (options.processor) CPU_SET(*options.processor, &onlyProcessor);

    pid_ = ::fork();
    if (pid_ == 0) {
        if (options.endWithParent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
        }
        if (options.fileLimit) {
            rlimit limit{*options.fileLimit, *options.fileLimit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
        }
        if (options.processor && ::sched_setaffinity(0, sizeof onlyProcessor, &onlyProcessor) != 0) ::_exit(125);
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errWrite, STDERR_FILENO);
        if (directory && ::chdir(directory) != 0) ::_exit(127);
        // Nothing of ours stays open in the child: it would count among its
        // descriptors and keep our sockets alive.
        ::close_range(3, ~0u, 0);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errWrite);
}

void ChildProcess::noteEnd(int status) {
    reaped_ = true;
    rawStatus_ = status;
}

void ChildProcess::killAndReap() {
    // A reaped pid may already belong to another process, and kill() with -1 would signal every
    // process we are allowed to signal.
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    noteEnd(status);
}

ChildProcess::~ChildProcess() {
    killAndReap();
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
    if (!stderrPath_.empty() && !keepStderrFile_) ::unlink(stderrPath_.c_str());
}

std::optional<std::string> ChildProcess::endedHow() {
    if (pid_ <= 0) return "not started";
    if (!reaped_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
        noteEnd(status);
        // A signal is folded into the number as shells do it: signal 9 gives 137. Storing it here
        // lets a later waitForExit() still return it.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The raw status decides, because 137 in exitStatus_ could be a plain exit status as well as
    // signal 9.
    if (WIFSIGNALED(rawStatus_)) return "killed by signal " + std::to_string(WTERMSIG(rawStatus_));
    return "exited with status " + std::to_string(WEXITSTATUS(rawStatus_));
}

// The scratch file of stderrToFile: what has been written since the last
// read; a file has no end of stream, so an empty read waits a little.
bool ChildProcess::pumpFile(std::chrono::milliseconds limit) {
    char buffer[8192];
    bool gotAny = false;
    for (;;) {
        ssize_t n = ::read(errFd_, buffer, sizeof buffer);
        if (n > 0) {
            err_.append(buffer, static_cast<size_t>(n));
            gotAny = true;
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    if (gotAny) return true;
    // False means that nothing more can come: the file is read to its end and its writer is
    // reaped. Until then an empty read returns true, so callers go on until their own deadline.
    if (reaped_) return false;
    ::usleep(static_cast<useconds_t>(std::min<long>(limit.count(), 20) * 1000));
    return true;
}

// One round of reading whatever either stream has; false when both ended.
bool ChildProcess::pump(std::chrono::milliseconds limit) {
    if (!stderrPath_.empty()) return pumpFile(limit);
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (outFd_ < 0 && errFd_ < 0) return false;
    int ready = ::poll(fds, 2, static_cast<int>(limit.count()));
    // A time-out or an interrupted poll is not the end of a stream, so it counts as "more may
    // come".
    if (ready <= 0) return true;
    char buffer[8192];
    int* fdRefs[2] = {&outFd_, &errFd_};
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // A hang-up must lead to a read too: only the read that returns 0 closes the descriptor
        // and marks the stream as ended with -1.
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
        // The last round can bring the text and the end of the streams together, hence the second
        // search before giving up.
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
        // Text that arrives does not end the wait: the whole limit is used unless pump() reports
        // the end.
        if (left.count() <= 0 || !pump(left)) return;
    }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    if (exitStatus_) return exitStatus_;
    // A child killed after an earlier time-out has no exitStatus_, so asking again gives nothing
    // once more.
    if (pid_ <= 0 || reaped_) return std::nullopt;
    auto deadline = Clock::now() + limit;
    // Reading between the checks matters: a child that fills its pipe would block on writing and
    // never exit.
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // This must come before the reading below: with a scratch file pump() returns false
            // only once reaped_ is set, and the loop would otherwise run its full two seconds.
            noteEnd(status);
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // The streams end with the child; read what is left, boundedly.
            auto drainDeadline = Clock::now() + std::chrono::seconds(2);
            while (Clock::now() < drainDeadline && pump(std::chrono::milliseconds(200))) {}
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
    ChildOptions options;
    options.workingDirectory = workingDirectory;
    return startProgram(words, options);
}

std::unique_ptr<ChildProcess> startProgram(const std::vector<std::string>& words, const ChildOptions& options) {
    auto process = std::make_unique<ChildProcess>(programBinary(), words, options);
    if (process->pid() <= 0 || !process->waitForStderr(" up — ctrl-c to stop")) return nullptr;
    return process;
}

} // namespace skarnveld::testing
