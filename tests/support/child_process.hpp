#pragma once
// Starts the built program as a child process with its standard output and
// standard error captured, for tests that check what a user would see, and
// for the soak scenarios, which run it for minutes under a descriptor limit.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace skarnveld::testing {

struct ChildOptions {
    std::string workingDirectory;       // empty: inherit ours
    std::optional<unsigned> fileLimit;  // its descriptor limit, soft and hard; else ours
    // Standard error into a scratch file instead of a pipe, standard output
    // to /dev/null: for a child that logs for minutes while nobody pumps
    // (a full pipe would stall its log). Read it with drain() as before.
    bool stderrToFile = false;
    // Killed when the thread that started it ends (PR_SET_PDEATHSIG): a
    // crashed or killed test leaves no program behind.
    bool endWithParent = false;
    // Runs on this processor alone (Linux: its affinity is set before exec);
    // else on ours.
    std::optional<int> processor;
    // NAME=value each, set in its environment over ours. What a service
    // manager would set (NOTIFY_SOCKET, RUNTIME_DIRECTORY) it has only from
    // here, never from ours.
    std::vector<std::string> environment;
};

class ChildProcess {
public:
    // argv[0] is `program`; `words` follow it. `workingDirectory` empty: inherit.
    ChildProcess(const std::string& program, const std::vector<std::string>& words,
                 const std::string& workingDirectory = {});
    ChildProcess(const std::string& program, const std::vector<std::string>& words, const ChildOptions& options);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard error until it contains `text` or the time is up; true
    // when found. Everything read so far stays in stderrText().
    bool waitForStderr(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The same for standard output.
    bool waitForStdout(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the child to end; its exit status, or nothing on time-out
    // (the child is then killed). Reads both streams to the end.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads what is available now, waiting up to `limit` for more.
    void drain(std::chrono::milliseconds limit);
    // Reads what has come, without waiting (with stderrToFile: all of it).
    void readAvailable() { pump(std::chrono::milliseconds(0)); }
    // How it ended ("exited with status N", "killed by signal N"), without
    // waiting; nothing while it runs.
    std::optional<std::string> endedHow();
    // The scratch file of stderrToFile; kept after the end when asked.
    const std::string& stderrFile() const { return stderrPath_; }
    void keepStderrFile() { keepStderrFile_ = true; }

    const std::string& stdoutText() const { return out_; }
    const std::string& stderrText() const { return err_; }
    pid_t pid() const { return pid_; }

    // The port from the line "relay on :<port> ·", once it has been printed.
    std::optional<int> relayPort();

private:
    bool pump(std::chrono::milliseconds limit);
    bool pumpFile(std::chrono::milliseconds limit);
    bool waitFor(const std::string& sink, std::string_view text, std::chrono::milliseconds limit);
    void killAndReap();
    void noteEnd(int status);
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> exitStatus_;
    int rawStatus_ = 0;
    bool reaped_ = false;
    std::string stderrPath_;  // stderrToFile: errFd_ reads this file and stays open at its end
    bool keepStderrFile_ = false;
};

// The binary under test.
std::string programBinary();

// Starts the program with `words` and waits for its last start-up line.
// Nothing when that line does not come within 10 s.
std::unique_ptr<ChildProcess> startProgram(const std::vector<std::string>& words,
                                           const std::string& workingDirectory = {});
std::unique_ptr<ChildProcess> startProgram(const std::vector<std::string>& words, const ChildOptions& options);

} // namespace skarnveld::testing
