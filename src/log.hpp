#pragma once
// The standard log (time-stamped lines on standard error) and the once-only
// event log on top of it.

#include "format.hpp"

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

// Formats and writes one line of the standard log; each line is one write,
// under a lock, so lines from different threads never interleave.
void logLine(std::string_view format, std::initializer_list<FormatArg> args = {});

// logLine, then the process ends with status 1.
[[noreturn]] void logFatal(std::string_view format, std::initializer_list<FormatArg> args = {});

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
