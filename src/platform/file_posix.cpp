/*
 * Opens files and folders and answers questions about them through the descriptor, which OpenFile
 * owns and closes. Status, reads and folder listings work on that descriptor rather than on the
 * path; only the readability check and the opening itself use a path. System failures are returned
 * as error codes built from errno.
 */
#include "platform/file.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skarnveld {

namespace {

// Must be called straight after the failing call, before another one can overwrite errno.
std::error_code lastError() {
    return {errno, std::generic_category()};
}

} // namespace

OpenFile::~OpenFile() {
    ::close(handle_);
}

std::shared_ptr<OpenFile> openForReading(const std::filesystem::path& path, std::error_code& ec) {
    // Non-blocking so that a FIFO in the folder cannot stall the opening.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        ec = lastError();
        return nullptr;
    }
    ec.clear();
    return std::make_shared<OpenFile>(fd);
}

std::error_code checkReadable(const std::filesystem::path& path) {
    // AT_EACCESS checks with the effective user and group, the ones a real open would use, instead
    // of the real ones.
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) return lastError();
    return {};
}

std::error_code OpenFile::status(FileStatus& out) const {
    struct stat info {};
    if (::fstat(handle_, &info) != 0) return lastError();
    out.kind = S_ISREG(info.st_mode) ? FileKind::regular : S_ISDIR(info.st_mode) ? FileKind::folder : FileKind::other;
    out.size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
#ifdef __APPLE__
    out.modifiedSeconds = info.st_mtimespec.tv_sec;
    out.modifiedNanoseconds = static_cast<std::uint32_t>(info.st_mtimespec.tv_nsec);
#else
    out.modifiedSeconds = info.st_mtim.tv_sec;
    out.modifiedNanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
#endif
    return {};
}

std::size_t OpenFile::readAt(std::uint64_t offset, char* data, std::size_t size, std::error_code& ec) const {
    ec.clear();
    std::size_t done = 0;
    while (done < size) {
        // Reads at an explicit position and leaves the descriptor's own offset alone. After a
        // short read of 300 out of 1000 bytes, the next pass asks for 700 at offset + 300.
        ssize_t n = ::pread(handle_, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The bytes read before the failure still count in the return value, so callers need
            // to look at both.
            ec = lastError();
            break;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::error_code OpenFile::listFolder(std::vector<FolderEntryInfo>& out) const {
    // The directory stream takes its descriptor over, so it gets a copy.
    int copy = ::fcntl(handle_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return lastError();
    // The copy shares its read position with handle_, so the stream is rewound below; otherwise a
    // second listing would start where the first ended.
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        // The error is saved before close, which may change errno. The copy is closed here because
        // no stream took it over.
        auto ec = lastError();
        ::close(copy);
        return ec;
    }
    ::rewinddir(dir);
    std::error_code ec;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) ec = lastError();
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {  // file systems that do not say
            struct stat info {};
            // The name is looked up relative to the open folder, and a link is not followed, so a
            // link to a folder does not count as one.
            isFolder = ::fstatat(handle_, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        // Entries are appended to what the caller's list already holds, and those read before an
        // error stay in it.
        out.push_back({std::move(name), isFolder});
    }
    ::closedir(dir);
    return ec;
}

} // namespace skarnveld
