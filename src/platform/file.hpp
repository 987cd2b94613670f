#pragma once
// Read-only access to one file or folder through an open handle, so that
// everything a reply says about it (kind, size, time, bytes) comes from the
// same object even if the name is replaced meanwhile.

#include "platform/descriptor_count.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace skarnveld {

enum class FileKind { regular, folder, other };

struct FileStatus {
    FileKind kind = FileKind::other;
    std::uint64_t size = 0;
    // Modification time since the Unix epoch; both zero when the system
    // reports none.
    std::int64_t modifiedSeconds = 0;
    std::uint32_t modifiedNanoseconds = 0;
};

struct FolderEntryInfo {
    std::string name;  // UTF-8 where the system's names are text
    bool isFolder = false;  // the entry itself, a link to a folder is not one
};

class OpenFile {
public:
#ifdef _WIN32
    using Native = void*;
#else
    using Native = int;
#endif

    explicit OpenFile(Native handle) : handle_(handle) {}  // counted as open while it lives
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    std::error_code status(FileStatus& out) const;
    // Reads up to `size` bytes at `offset`; fewer only at the end of the
    // file. The handle's own position is not used; on Windows the read
    // leaves it after the bytes read, so callers never rely on it.
    std::size_t readAt(std::uint64_t offset, char* data, std::size_t size, std::error_code& ec) const;
    // The entries of an open folder, without "." and "..".
    std::error_code listFolder(std::vector<FolderEntryInfo>& out) const;

    Native native() const { return handle_; }

private:
    Native handle_;
    CountedDescriptors counted_{1};
};

// Whether this process may open the file or folder at `path` for reading,
// without opening it; the error open would give otherwise.
std::error_code checkReadable(const std::filesystem::path& path);

// Opens a file or a folder for reading. Errors compare equal to
// std::errc::no_such_file_or_directory, not_a_directory, permission_denied
// and so on where the system's error has such a meaning.
std::shared_ptr<OpenFile> openForReading(const std::filesystem::path& path, std::error_code& ec);

} // namespace skarnveld
