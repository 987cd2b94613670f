/*
 * Asks Windows for the program's path, doubling the buffer until it fits.
 */
#include "platform/program_path.hpp"

#include <string>
#include <windows.h>

namespace skarnveld {

std::optional<std::filesystem::path> programPath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {  // long paths: grow and ask again
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        // A truncated path returns the full buffer size, so only a smaller count is complete.
        // Eight tries reach 33280 characters.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

} // namespace skarnveld
