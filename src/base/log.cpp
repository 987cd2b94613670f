#include "base/log.hpp"

#include "base/log_writer.hpp"
#include "platform/console.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace skarnveld {
namespace {

// Room for a burst of a few thousand lines (most are under 100 bytes, a
// refused host name makes one at most ~300) while the console is slow,
// without letting a console that never reads grow the program.
constexpr std::size_t maxQueuedBytes = 256 * 1024;
// How long the end of the process waits for lines still queued.
constexpr std::chrono::seconds endWait{2};

std::string stampedNow(std::string_view message) {
    return composeLogLine(localTime(std::time(nullptr)), message);
}

std::string droppedLine(std::size_t dropped) {
    return stampedNow(formatMessage("log: %d %s dropped: standard error was not being read",
                                    {dropped, dropped == 1 ? "line" : "lines"}));
}

// Started with the first line and never destroyed: its thread may still be
// waiting on standard error while the process ends, and lines logged during
// the end must find it. The exit handler writes what is queued by then.
LogWriter& standardLog() {
    static LogWriter* const log = [] {
        auto* started = new LogWriter(writeStderr, droppedLine, maxQueuedBytes);
        std::atexit(flushLog);
        return started;
    }();
    return *log;
}

void writeMessage(const std::string& message) { standardLog().post(stampedNow(message)); }

} // namespace

std::string composeLogLine(const std::tm& t, std::string_view message) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string line = stamp;
    line += message;
    if (line.back() != '\n') line += '\n';
    return line;
}

void logLine(std::string_view format, std::initializer_list<FormatArg> args) {
    writeMessage(formatMessage(format, args));
}

void logFatal(std::string_view format, std::initializer_list<FormatArg> args) {
    // Through the queue like every line, so that it comes after the lines
    // before it and never interleaves with one; std::exit runs the exit
    // handler, which waits for it to be written.
    standardLog().postAlways(stampedNow(formatMessage(format, args)));
    std::exit(1);
}

void flushLog() { standardLog().flush(endWait); }

OnceLog::OnceLog() : OnceLog(writeMessage) {}

OnceLog::OnceLog(LineWriter writer, std::size_t budgetBytes)
    : budgetBytes_(budgetBytes), writer_(std::move(writer)) {}

void OnceLog::operator()(std::string key, std::string_view format,
                         std::initializer_list<FormatArg> args) {
    bool fullNow = false;
    {
        std::lock_guard lock(mutex_);
        if (auto known = index_.find(key); known != index_.end()) {
            keys_.splice(keys_.begin(), keys_, known->second);
            return;
        }
        bytes_ += key.size() + keyOverheadBytes;
        keys_.push_front(std::move(key));
        index_.emplace(keys_.front(), keys_.begin());
        // The newest key stays even when it alone is over the budget.
        while (bytes_ > budgetBytes_ && keys_.size() > 1) {
            fullNow = fullNow || !full_;
            full_ = true;
            bytes_ -= keys_.back().size() + keyOverheadBytes;
            index_.erase(keys_.back());
            keys_.pop_back();
        }
    }
    if (fullNow)
        writer_(formatMessage("log: once-only lines: the %d KiB kept for what was logged is full; from now on "
                              "what was seen longest ago is forgotten to make room, and logged again if it "
                              "comes back",
                              {budgetBytes_ / 1024}));
    writer_(formatMessage(format, args));
}

} // namespace skarnveld
