#pragma once
// The usage text the program prints, as the tests expect it: the lines
// after the first are in usage_options.txt beside this file, which the
// Node.js tests read too, so that the text is written down once.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace skarnveld::testing {

inline std::string expectedUsage(std::string_view programName) {
    const auto path = std::filesystem::path(SKARNVELD_SOURCE_DIR) / "tests" / "support" / "usage_options.txt";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream options;
    options << in.rdbuf();
    return "Usage of " + std::string(programName) + ":\n" + options.str();
}

} // namespace skarnveld::testing
