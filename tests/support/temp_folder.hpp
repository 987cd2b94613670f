#pragma once
// A folder under the system's temporary folder that a test fills with
// files and that is removed with everything in it at the end.

#include <filesystem>
#include <string_view>

namespace skarnveld::testing {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Writes `content` to the file at `relative` (folders on the way are
    // made) and returns its full path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const;
    std::filesystem::path makeFolder(const std::filesystem::path& relative) const;

private:
    std::filesystem::path path_;
};

// Whether a file on this system can have `name` (UTF-8; '/' separates
// folders): Windows forbids < > : " | ? * and the backslash in names.
bool fileNameAllowed(std::string_view name);

// Sets a file's modification time to `seconds` and `nanoseconds` since the
// Unix epoch.
void setModificationTime(const std::filesystem::path& path, long long seconds, long nanoseconds = 0);

} // namespace skarnveld::testing
