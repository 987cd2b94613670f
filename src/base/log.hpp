#pragma once
// The standard log (time-stamped lines on standard error) and the once-only
// event log on top of it.

#include "base/format.hpp"

#include <cstddef>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
// connection thread; the lock covers the keys only, never the write.
//
// The keys come from outside (every destination a client names), so they
// are kept within a budget of bytes. Once it is full (said once, in one
// line), each new key pushes out the keys presented least recently, and a
// key pushed out prints again when it comes back: destinations in use stay
// known and print nothing, and the memory stays flat under a flood of new
// ones. Remembering only the first keys instead would let a flood make
// every later destination print on every connection.
class OnceLog {
public:
    using LineWriter = std::function<void(const std::string& message)>;

    // 4 MiB: about 25,000 keys of ordinary destinations (a prefix, a name
    // and a port in 20 to 40 bytes) or 12,000 of the longest refused names,
    // where a real deployment knows a few hundred at most, each with a few
    // failure texts.
    static constexpr std::size_t defaultBudgetBytes = 4 * 1024 * 1024;
    // What a key costs beyond its bytes: its place in the order and in the
    // index, and the allocator's share.
    static constexpr std::size_t keyOverheadBytes = 128;

    OnceLog();  // writes through logLine
    explicit OnceLog(LineWriter writer, std::size_t budgetBytes = defaultBudgetBytes);

    void operator()(std::string key, std::string_view format,
                    std::initializer_list<FormatArg> args);

private:
    std::mutex mutex_;
    std::list<std::string> keys_;  // the most recently presented first
    std::unordered_map<std::string_view, std::list<std::string>::iterator> index_;
    std::size_t bytes_ = 0;  // what the keys cost, overhead included
    const std::size_t budgetBytes_;
    bool full_ = false;  // the budget has been reached, and said so
    LineWriter writer_;
};

} // namespace skarnveld
