#include "figures/metrics_file.hpp"

#include "platform/path_text.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace skarnveld {
namespace fs = std::filesystem;

std::optional<fs::path> firstRuntimeFolder(std::string_view value, char separator) {
    auto first = value.substr(0, value.find(separator));
    if (first.empty()) return std::nullopt;
    return fs::path(std::string(first));
}

std::optional<fs::path> runtimeFolder() {
    const char* value = std::getenv("RUNTIME_DIRECTORY");
    if (value == nullptr) return std::nullopt;
    return firstRuntimeFolder(value, fs::path::preferred_separator == '\\' ? ';' : ':');
}

MetricsFile::MetricsFile(const fs::path& folder, OnceLog& logOnce)
    : path_(folder / "skarnveld.prom"), temporary_(folder / "skarnveld.prom.new"), logOnce_(logOnce) {}

bool MetricsFile::write(std::string_view text) {
    std::error_code ec;
    {
        errno = 0;
        std::ofstream out(temporary_, std::ios::binary | std::ios::trunc);
        if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (out) out.close();
        // The stream keeps no error code; the system's last one is the likeliest cause.
        if (!out) ec = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    }
    if (!ec) fs::rename(temporary_, path_, ec);
    if (!ec) return true;
    std::error_code ignored;
    fs::remove(temporary_, ignored);
    logOnce_("metrics file: " + ec.message(), "figures: cannot write %s: %v", {pathText(path_), ec});
    return false;
}

} // namespace skarnveld
