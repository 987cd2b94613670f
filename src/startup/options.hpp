#pragma once
// The command line: four options, Go-flag-like word rules, the usage text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace skarnveld {

struct Options {
    std::string listen = "0.0.0.0";
    std::int32_t port = 11496;
    std::string allow;
    std::string www;
};

struct OptionsOutcome {
    enum class Kind { run, help, error };
    Kind kind = Kind::run;
    Options options;        // meaningful for Kind::run
    std::string errorLine;  // for Kind::error: without a final newline; a word is copied as given
};

// Reads the words that follow the program name.
OptionsOutcome parseOptions(std::span<const std::string> words);

// The usage text, every line ended by "\n"; `programName` is the first word
// of the command line.
std::string usageText(std::string_view programName);

// An integer literal as -port takes it: optional sign; decimal, 0x hex,
// 0o or leading-0 octal, 0b binary; underscores between digits.
struct IntLiteral {
    enum class Status { ok, parseError, outOfRange };
    Status status = Status::parseError;
    std::int32_t value = 0;
};
IntLiteral parseInt32Literal(std::string_view text);

} // namespace skarnveld
