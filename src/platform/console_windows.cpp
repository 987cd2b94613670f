/*
 * Writes text to the standard streams, as UTF-16 to a console and as unchanged bytes to anything
 * else, and breaks a time down into local time. Both writers share one routine, which looks its
 * handle up on each call.
 */
#include "platform/console.hpp"

#include <string>
#include <windows.h>

namespace skarnveld {
namespace {

void writeHandle(DWORD which, std::string_view text) {
    HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || text.empty()) return;
    DWORD mode = 0;
    // This call succeeds only on a console handle, which is how a console is told from a file or
    // pipe.
    if (::GetConsoleMode(handle, &mode)) {
        // A real console: hand it characters, so the box drawing and dashes
        // show whatever code page the console uses.
        int wideLength = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                               nullptr, 0);
        // The first conversion has no output buffer and only reports the length needed; the second
        // fills the string.
        if (wideLength <= 0) return;
        std::wstring wide(static_cast<size_t>(wideLength), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                              wideLength);
        DWORD written = 0;
        ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        // One call may take only part of the text, so the loop goes on with the rest. Stopping at
        // zero bytes keeps it from spinning.
        if (!::WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written == 0)
            return;
        text.remove_prefix(written);
    }
}

} // namespace

void writeStdout(std::string_view text) { writeHandle(STD_OUTPUT_HANDLE, text); }
void writeStderr(std::string_view text) { writeHandle(STD_ERROR_HANDLE, text); }

std::tm localTime(std::time_t when) {
    std::tm out{};
    ::localtime_s(&out, &when);
    return out;
}

} // namespace skarnveld
