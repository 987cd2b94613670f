/*
 * Makes a freshly named folder for a test, writes files below it and deletes the whole tree at the
 * end; it also sets file times and tells which names the system takes. The constructor throws
 * unless it made the folder itself, so the other methods join paths to path_ without checking it.
 * Errors are thrown, except in the destructor.
 */
#include "support/temp_folder.hpp"

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace skarnveld::testing {

TempFolder::TempFolder() {
    const auto base = std::filesystem::temp_directory_path();
    std::random_device random;
    // A folder this call makes itself, never one that was there before.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
        std::string name = "skarnveld-test-";
        for (int i = 0; i < 8; ++i) name += "0123456789abcdefghijklmnopqrstuvwxyz"[random() % 36];
        // False means a folder of that name exists already, and the loop draws another name. path_
        // is set only after a successful creation, so the destructor cannot delete a folder that
        // others made.
        if (std::filesystem::create_directory(base / name)) path_ = base / name;
    }
    if (path_.empty()) throw std::runtime_error("cannot make a temporary folder in " + base.string());
    // Readable by everyone, for tests that serve it as another user.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec);
}

TempFolder::~TempFolder() {
    // An exception leaving a destructor ends the program, so failures to remove go in here
    // instead.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempFolder::write(const std::filesystem::path& relative, std::string_view content) const {
    auto full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    // Binary mode keeps line ends as given on Windows; the content of a file already there is
    // replaced.
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + full.string());
    return full;
}

std::filesystem::path TempFolder::makeFolder(const std::filesystem::path& relative) const {
    auto full = path_ / relative;
    std::filesystem::create_directories(full);
    return full;
}

bool fileNameAllowed(std::string_view name) {
#ifdef _WIN32
    return name.find_first_of("<>:\"|?*\\") == std::string_view::npos;
#else
    (void)name;
    return true;
#endif
}

void setModificationTime(const std::filesystem::path& path, long long seconds, long nanoseconds) {
#ifdef _WIN32
    // In 100 ns ticks from 1601, to the tick (the library's own call on
    // Windows keeps whole seconds only).
    constexpr std::int64_t ticksBeforeUnixEpoch = 116444736000000000LL;
    // One second and 250 ns come to 10,000,002 ticks past the Unix epoch; what is left below 100
    // ns is dropped.
    const auto ticks = static_cast<std::uint64_t>(seconds * 10'000'000 + nanoseconds / 100 + ticksBeforeUnixEpoch);
    FILETIME time{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
    // Backup semantics let this open folders as well as files.
    HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool set = file != INVALID_HANDLE_VALUE && ::SetFileTime(file, nullptr, &time, &time);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    if (!set) throw std::runtime_error("cannot set the time of " + path.string());
#else
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = nanoseconds;
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
#endif
}

} // namespace skarnveld::testing
