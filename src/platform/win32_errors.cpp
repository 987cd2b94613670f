#include "platform/win32_errors.hpp"

namespace skarnveld {

namespace {

// Win32 error codes (winerror.h), numbered here so that the table needs no
// Windows header.
enum : std::uint32_t {
    errorFileNotFound = 2,
    errorPathNotFound = 3,
    errorTooManyOpenFiles = 4,
    errorAccessDenied = 5,
    errorNotEnoughMemory = 8,
    errorOutOfMemory = 14,
    errorInvalidDrive = 15,
    errorNotReady = 21,
    errorSharingViolation = 32,
    errorLockViolation = 33,
    errorNotSupported = 50,
    errorBadNetPath = 53,
    errorBadNetName = 67,
    errorInvalidParameter = 87,
    errorInvalidName = 123,
    errorBadPathname = 161,
    errorFilenameExceedsRange = 206,
    errorDirectory = 267,
    errorDeletePending = 303,
    errorCantResolveFilename = 1921,
};

} // namespace

std::optional<std::errc> errcOfWin32FileError(std::uint32_t code) {
    switch (code) {
    // Nothing by that name. A name Windows cannot spell (with "<", "*", "|",
    // ...) or a drive or share that is not there names nothing either, and a
    // file about to be deleted is as good as gone.
    case errorFileNotFound:
    case errorPathNotFound:
    case errorInvalidName:
    case errorBadPathname:
    case errorInvalidDrive:
    case errorBadNetPath:
    case errorBadNetName:
    case errorDeletePending:
        return std::errc::no_such_file_or_directory;
    // A folder was expected where a file is.
    case errorDirectory:
        return std::errc::not_a_directory;
    // The file is there but this process may not read it: by its rights, or
    // because another program holds it without sharing or has locked bytes
    // of it.
    case errorAccessDenied:
    case errorSharingViolation:
    case errorLockViolation:
        return std::errc::permission_denied;
    case errorTooManyOpenFiles:
        return std::errc::too_many_files_open;
    case errorNotEnoughMemory:
    case errorOutOfMemory:
        return std::errc::not_enough_memory;
    case errorNotReady:
        return std::errc::resource_unavailable_try_again;
    case errorNotSupported:
        return std::errc::not_supported;
    case errorInvalidParameter:
        return std::errc::invalid_argument;
    case errorFilenameExceedsRange:
        return std::errc::filename_too_long;
    case errorCantResolveFilename:
        return std::errc::too_many_symbolic_link_levels;
    default:
        return std::nullopt;
    }
}

} // namespace skarnveld
