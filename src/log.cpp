#include "log.hpp"

#include "platform/console.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace skarnveld {
namespace {

std::mutex& standardLogMutex() {
    static std::mutex mutex;
    return mutex;
}

void writeMessage(const std::string& message) {
    std::tm now = localTime(std::time(nullptr));
    std::string line = composeLogLine(now, message);
    std::lock_guard lock(standardLogMutex());
    writeStderr(line);
}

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
    logLine(format, args);
    std::exit(1);
}

OnceLog::OnceLog() : OnceLog(writeMessage) {}

OnceLog::OnceLog(LineWriter writer) : writer_(std::move(writer)) {}

void OnceLog::operator()(std::string key, std::string_view format,
                         std::initializer_list<FormatArg> args) {
    {
        std::lock_guard lock(mutex_);
        if (!seen_.insert(std::move(key)).second) return;
    }
    writer_(formatMessage(format, args));
}

} // namespace skarnveld
