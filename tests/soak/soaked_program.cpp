#include "soaked_program.hpp"

#include "support/descriptors.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace skarnveld::soak {
namespace {

testing::ChildOptions soakOptions(std::optional<unsigned> fileLimit, std::optional<int> processor) {
    testing::ChildOptions options;
    options.fileLimit = fileLimit;
    options.processor = processor;
    options.stderrToFile = true;
    options.endWithParent = true;
    return options;
}

} // namespace

SoakedProgram::SoakedProgram(const std::string& binary, std::optional<unsigned> fileLimit,
                             std::optional<int> processor)
    : child_(binary, {"-listen", "127.0.0.1", "-port", "0", "-www", "off"}, soakOptions(fileLimit, processor)) {
    if (std::getenv("SOAK_KEEP_LOG")) child_.keepStderrFile();
    // The port is whole once a space follows it.
    static const std::regex portLine("relay on :([0-9]+) ");
    for (int i = 0; i < 100 && port_ == 0; ++i) {
        child_.drain(std::chrono::milliseconds(100));
        std::smatch match;
        if (std::regex_search(child_.stderrText(), match, portLine)) port_ = std::stoi(match[1]);
        else if (ended()) break;
    }
    if (port_ == 0)
        throw std::runtime_error("the program printed no \"relay on :PORT\" line in 10 s:\n" + child_.stderrText());
}

SoakedProgram::~SoakedProgram() {
    if (std::getenv("SOAK_KEEP_LOG")) std::fprintf(stderr, "program log kept: %s\n", child_.stderrFile().c_str());
}

std::string SoakedProgram::log() {
    child_.readAvailable();
    return child_.stderrText();
}

int SoakedProgram::fds() const { return static_cast<int>(testing::openDescriptors(pid())); }

long SoakedProgram::statusKib(const char* key) const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    std::string prefix = std::string(key) + ":";
    // "VmRSS:   5120 kB" gives 5120: strtol skips the blanks and stops at the unit. A key without
    // a line gives 0.
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return 0;
}

} // namespace skarnveld::soak
