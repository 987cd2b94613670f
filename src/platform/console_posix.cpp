#include "platform/console.hpp"

#include <cerrno>
#include <unistd.h>

namespace skarnveld {
namespace {

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a console that cannot be written is not our failure
        text.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace

void writeStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

std::tm localTime(std::time_t when) {
    std::tm out{};
    ::localtime_r(&when, &out);
    return out;
}

} // namespace skarnveld
