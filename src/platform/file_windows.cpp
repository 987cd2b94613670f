/*
 * Opens files and folders as Win32 handles and reads their status, their bytes and their entries
 * through those handles. openForReading creates the handle and wraps it in a shared OpenFile,
 * whose destructor closes it, so the handle lasts as long as the last owner. Failures come back as
 * std::error_code built by lastError, which has to run before another Win32 call can replace the
 * thread's last error. readAt names its offset on every read, while listFolder moves an
 * enumeration position that belongs to the handle.
 */
#include "platform/file.hpp"
#include "platform/wide_text_windows.hpp"
#include "platform/win32_errors.hpp"

#include <windows.h>

#include <algorithm>

namespace skarnveld {

namespace {

// The calling thread's last error, as the portable error it stands for
// where it has one, so that callers compare it with std::errc as they do
// elsewhere; otherwise the Win32 code itself.
std::error_code lastError() {
    DWORD code = ::GetLastError();
    if (auto meaning = errcOfWin32FileError(code)) return std::make_error_code(*meaning);
    return {static_cast<int>(code), std::system_category()};
}

// FILETIME counts 100 ns ticks from 1601; this many lie before 1970.
constexpr std::int64_t ticksBeforeUnixEpoch = 116444736000000000LL;

} // namespace

// Closes without a check: openForReading builds an OpenFile only from a valid handle.
OpenFile::~OpenFile() {
    ::CloseHandle(handle_);
}

std::shared_ptr<OpenFile> openForReading(const std::filesystem::path& path, std::error_code& ec) {
    // Backup semantics let the same call open folders; sharing everything
    // keeps a served file replaceable while it is being sent.
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ec = lastError();
        return nullptr;
    }
    ec.clear();
    return std::make_shared<OpenFile>(handle);
}

// The returned OpenFile is a temporary, so the handle closes again at the end of that statement
// and only the error code is kept.
std::error_code checkReadable(const std::filesystem::path& path) {
    std::error_code ec;
    openForReading(path, ec);
    return ec;
}

std::error_code OpenFile::status(FileStatus& out) const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle_, &info)) return lastError();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        out.kind = FileKind::folder;
    } else {
        // A handle can also be a pipe or a device; only a file on disk counts as regular.
        out.kind = ::GetFileType(handle_) == FILE_TYPE_DISK ? FileKind::regular : FileKind::other;
    }
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    // Zero ticks means no time was recorded; converting it would give -11644473600 seconds, a date
    // in 1601.
    if (ticks == 0) {
        out.modifiedSeconds = 0;
        out.modifiedNanoseconds = 0;
    } else {
        std::int64_t sinceEpoch = ticks - ticksBeforeUnixEpoch;
        std::int64_t seconds = sinceEpoch / 10'000'000;
        std::int64_t rest = sinceEpoch % 10'000'000;
        // Division rounds toward zero, so times before 1970 need a borrow to keep the nanoseconds
        // non-negative. One tick before the epoch gives seconds 0 and rest -1, which becomes
        // seconds -1 and rest 9999999, or 999999900 ns.
        if (rest < 0) {
            rest += 10'000'000;
            --seconds;
        }
        out.modifiedSeconds = seconds;
        out.modifiedNanoseconds = static_cast<std::uint32_t>(rest * 100);
    }
    return {};
}

std::size_t OpenFile::readAt(std::uint64_t offset, char* data, std::size_t size, std::error_code& ec) const {
    ec.clear();
    std::size_t done = 0;
    while (done < size) {
        std::uint64_t at = offset + done;
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(at);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        // ReadFile counts in a DWORD, so a larger request goes in pieces of at most 1 GiB.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD read = 0;
        if (!::ReadFile(handle_, data + done, chunk, &read, &position)) {
            // Reading at or past the end is no error: the caller gets a short count, perhaps 0,
            // with ec clear.
            if (::GetLastError() != ERROR_HANDLE_EOF) ec = lastError();
            break;
        }
        if (read == 0) break;
        done += read;
    }
    return done;
}

std::error_code OpenFile::listFolder(std::vector<FolderEntryInfo>& out) const {
    // Entries come in batches from the open handle itself.
    std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
    // The first request restarts the enumeration, so listing the same handle twice gives the full
    // folder both times; later requests continue from there.
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(handle_, request, buffer.data(),
                                            static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
            // The one successful way out. On another error, entries already appended stay in
            // `out`.
            if (::GetLastError() == ERROR_NO_MORE_FILES) return {};
            return lastError();
        }
        request = FileIdBothDirectoryInfo;
        auto* bytes = reinterpret_cast<const char*>(buffer.data());
        for (;;) {
            // The buffer is made of 64-bit units so that these records are aligned for their
            // 8-byte fields.
            auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
            // FileNameLength is in bytes and the name has no terminator, hence the division.
            std::string name = utf8FromWide(entry->FileName, static_cast<int>(entry->FileNameLength / sizeof(WCHAR)));
            if (name != "." && name != "..") {
                // Symbolic links and junctions carry the reparse flag and are listed as
                // non-folders, even when they lead to a folder.
                bool isFolder = (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                !(entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
                out.push_back({std::move(name), isFolder});
            }
            if (entry->NextEntryOffset == 0) break;
            bytes += entry->NextEntryOffset;
        }
    }
}

} // namespace skarnveld
