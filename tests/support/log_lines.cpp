#include "support/log_lines.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace skarnveld::testing {
namespace {

// What the last start-up line holds; the events come after it.
constexpr std::string_view startUpLineEnd = " up — ctrl-c to stop";

// Before any program of this test process could have logged a line.
const std::time_t processStart = std::time(nullptr);

// Long lines are cut in failure messages.
std::string_view shown(std::string_view line) { return line.substr(0, 200); }

// The message of one line, or the line marked when its stamp is missing or
// is not the local time of this run (a stamp has whole seconds, hence the
// second's leeway on either side).
std::string messageOf(const std::string& line) {
    static const std::regex stamped(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)$)");
    std::smatch parts;
    if (!std::regex_match(line, parts, stamped)) {
        ADD_FAILURE() << "log line without a time stamp: " << shown(line);
        return "(no time stamp) " + line;
    }
    std::tm when{};
    when.tm_year = std::stoi(parts[1]) - 1900;
    when.tm_mon = std::stoi(parts[2]) - 1;
    when.tm_mday = std::stoi(parts[3]);
    when.tm_hour = std::stoi(parts[4]);
    when.tm_min = std::stoi(parts[5]);
    when.tm_sec = std::stoi(parts[6]);
    when.tm_isdst = -1;
    const std::time_t stamp = std::mktime(&when);
    if (stamp == -1 || stamp < processStart - 1 || stamp > std::time(nullptr) + 1) {
        ADD_FAILURE() << "time stamp is not the local time of this run: " << shown(line);
        return "(no time stamp) " + line;
    }
    return parts[7];
}

} // namespace

std::vector<std::string> logMessages(std::string_view log) {
    std::vector<std::string> messages;
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find('\n', start);
        if (end == std::string_view::npos) {
            ADD_FAILURE() << "unfinished last log line: " << shown(log.substr(start));
            messages.push_back("(unfinished) " + std::string(log.substr(start)));
            break;
        }
        messages.push_back(messageOf(std::string(log.substr(start, end - start))));
        start = end + 1;
    }
    return messages;
}

std::vector<std::string> messagesAfterStartUp(std::string_view log) {
    const std::size_t startUp = log.find(startUpLineEnd);
    if (startUp == std::string_view::npos) {
        ADD_FAILURE() << "no start-up line in the log:\n" << log;
        return {};
    }
    const std::size_t end = log.find('\n', startUp);
    if (end == std::string_view::npos) {
        ADD_FAILURE() << "unfinished start-up line: " << shown(log.substr(startUp));
        return {};
    }
    return logMessages(log.substr(end + 1));
}

} // namespace skarnveld::testing
