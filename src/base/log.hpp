#pragma once
// The standard log (time-stamped lines on standard error) and the once-only
// event log on top of it.

#include "base/format.hpp"

#include <ctime>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace skarnveld {

// "2024/05/17 14:03:27 " + message + "\n" (no second newline when the
// message already ends with one).
std::string composeLogLine(const std::tm& localTime, std::string_view message);

// Formats one line of the standard log, stamped now, and queues it for the
// log thread, which writes each line with one write, in order. Never waits
// for standard error: when it has not been taking lines and the queue is
// full, the line is dropped and counted (see LogWriter).
void logLine(std::string_view format, std::initializer_list<FormatArg> args = {});

// Logs the line after every line logged before it, whatever the queue
// holds, and ends the process with status 1 once it is written. Standard
// error that does not take it holds up the end by at most 2 s.
[[noreturn]] void logFatal(std::string_view format, std::initializer_list<FormatArg> args = {});

// Waits until the lines logged so far are written, at most 2 s; for an end
// of the process that skips the exit handlers (std::_Exit).
void flushLog();

// Prints a line only the first time its key is presented. Shared by every
// connection thread; the lock covers the key set only, never the write.
class OnceLog {
public:
    using LineWriter = std::function<void(const std::string& message)>;

    OnceLog();  // writes through logLine
    explicit OnceLog(LineWriter writer);

    void operator()(std::string key, std::string_view format,
                    std::initializer_list<FormatArg> args);

private:
    std::mutex mutex_;
    std::unordered_set<std::string> seen_;
    LineWriter writer_;
};

} // namespace skarnveld
