#pragma once
// The Prometheus file in the folder the service manager gives the program
// for its runtime files (RUNTIME_DIRECTORY), replaced whole each time so
// that a collector reading it never sees half of it.

#include "base/log.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace skarnveld {

// The first folder of RUNTIME_DIRECTORY's value, a list separated by
// `separator`; nothing when that folder is empty.
std::optional<std::filesystem::path> firstRuntimeFolder(std::string_view value, char separator);

// The first folder of RUNTIME_DIRECTORY, whose list separator is this
// system's (':', and ';' on Windows, whose paths hold ':'); nothing
// without one.
std::optional<std::filesystem::path> runtimeFolder();

class MetricsFile {
public:
    // "skarnveld.prom" in `folder`; a failure to write it is logged through
    // `logOnce`, once for each reason.
    MetricsFile(const std::filesystem::path& folder, OnceLog& logOnce);

    // Writes `text` to a file beside it (whose name does not end in .prom,
    // so a collector skips it), then renames that over it: a reader has
    // either the old file or the new one, whole. Whether it was written.
    bool write(std::string_view text);

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path temporary_;
    OnceLog& logOnce_;
};

} // namespace skarnveld
