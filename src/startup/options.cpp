#include "startup/options.hpp"

#include "base/ascii.hpp"
#include "base/format.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace skarnveld {

namespace {

enum class OptionName { allow, listen, port, www };

std::optional<OptionName> findOption(std::string_view name) {
    if (name == "allow") {
        return OptionName::allow;
    }
    if (name == "listen") {
        return OptionName::listen;
    }
    if (name == "port") {
        return OptionName::port;
    }
    if (name == "www") {
        return OptionName::www;
    }
    return std::nullopt;
}

OptionsOutcome errorOutcome(std::string line) {
    OptionsOutcome outcome;
    outcome.kind = OptionsOutcome::Kind::error;
    outcome.errorLine = std::move(line);
    return outcome;
}

// Stores `value` for the option, or gives the line that rejects it.
std::optional<std::string> applyValue(Options& options, OptionName option,
                                      const std::string& value) {
    switch (option) {
    case OptionName::allow:
        options.allow = value;
        break;
    case OptionName::listen:
        options.listen = value;
        break;
    case OptionName::www:
        options.www = value;
        break;
    case OptionName::port: {
        const IntLiteral literal = parseInt32Literal(value);
        if (literal.status == IntLiteral::Status::ok) {
            options.port = literal.value;
            break;
        }
        const char* reason = literal.status == IntLiteral::Status::outOfRange
                                 ? "value out of range"
                                 : "parse error";
        return formatMessage("invalid value %q for flag -%s: %v", {value, "port", reason});
    }
    }
    return std::nullopt;
}

// Underscores may only separate digits, or follow a base prefix; the literal
// may not begin or end with one.
bool underscoresWellPlaced(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        text.remove_prefix(1);
    }
    char lastSeen = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
    std::size_t at = 0;
    bool hex = false;
    if (text.size() >= 2 && text[0] == '0') {
        const char marker = asciiLower(text[1]);
        if (marker == 'b' || marker == 'o' || marker == 'x') {
            at = 2;
            lastSeen = '0';
            hex = marker == 'x';
        }
    }
    for (; at < text.size(); ++at) {
        const char c = text[at];
        const char lower = asciiLower(c);
        if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
            lastSeen = '0';
            continue;
        }
        if (c == '_') {
            if (lastSeen != '0') {
                return false;
            }
            lastSeen = '_';
            continue;
        }
        if (lastSeen == '_') {
            return false;
        }
        lastSeen = '!';
    }
    return lastSeen != '_';
}

struct Magnitude {
    IntLiteral::Status status = IntLiteral::Status::parseError;
    std::uint64_t value = 0;
};

// The unsigned part of a literal, at most 32 bits wide. Too many digits are
// reported the moment they overflow, ahead of anything later in the text.
Magnitude parseMagnitude(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const std::string_view whole = text;
    unsigned base = 10;
    if (text[0] == '0') {
        const char marker = text.size() >= 3 ? asciiLower(text[1]) : '\0';
        if (marker == 'b') {
            base = 2;
            text.remove_prefix(2);
        } else if (marker == 'o') {
            base = 8;
            text.remove_prefix(2);
        } else if (marker == 'x') {
            base = 16;
            text.remove_prefix(2);
        } else {
            base = 8;
            text.remove_prefix(1);
        }
    }

    constexpr std::uint64_t maxValue = std::numeric_limits<std::uint32_t>::max();
    bool sawUnderscore = false;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        const char lower = asciiLower(c);
        if (c == '_') {
            sawUnderscore = true;
            continue;
        }
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (lower >= 'a' && lower <= 'z') {
            digit = static_cast<unsigned>(lower - 'a') + 10;
        } else {
            return {};
        }
        if (digit >= base) {
            return {};
        }
        value = value * base + digit;
        if (value > maxValue) {
            return {IntLiteral::Status::outOfRange, maxValue};
        }
    }
    if (sawUnderscore && !underscoresWellPlaced(whole)) {
        return {};
    }
    return {IntLiteral::Status::ok, value};
}

void appendOptionHelp(std::string& out, std::string_view name, std::string_view kind,
                      std::string_view help, std::string_view shownDefault) {
    out += "  -";
    out += name;
    out += ' ';
    out += kind;
    out += "\n    \t";
    out += help;
    if (!shownDefault.empty()) {
        out += " (default ";
        out += shownDefault;
        out += ')';
    }
    out += '\n';
}

} // namespace

OptionsOutcome parseOptions(std::span<const std::string> words) {
    OptionsOutcome outcome;
    std::size_t next = 0;
    while (next < words.size()) {
        const std::string& word = words[next];
        if (word.size() < 2 || word[0] != '-') {
            break;  // the first plain word ends the options
        }
        std::size_t dashes = 1;
        if (word[1] == '-') {
            dashes = 2;
            if (word.size() == 2) {
                break;  // "--" only marks the end
            }
        }
        std::string_view name = std::string_view(word).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return errorOutcome("bad flag syntax: " + word);
        }
        ++next;

        std::optional<std::string> value;
        if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
            value = std::string(name.substr(equals + 1));
            name = name.substr(0, equals);
        }

        const std::optional<OptionName> option = findOption(name);
        if (!option) {
            if (name == "h" || name == "help") {
                outcome.kind = OptionsOutcome::Kind::help;
                return outcome;
            }
            return errorOutcome("flag provided but not defined: -" + std::string(name));
        }
        if (!value) {
            if (next == words.size()) {
                return errorOutcome("flag needs an argument: -" + std::string(name));
            }
            value = words[next++];
        }
        if (auto rejection = applyValue(outcome.options, *option, *value)) {
            return errorOutcome(std::move(*rejection));
        }
    }
    return outcome;
}

std::string usageText(std::string_view programName) {
    std::string out = "Usage of ";
    out += programName;
    out += ":\n";
    appendOptionHelp(out, "allow", "string",
                     "comma-separated allowlist of destination hosts a client may reach "
                     "(empty = any)",
                     "");
    appendOptionHelp(out, "listen", "string", "address the proxy binds", "\"0.0.0.0\"");
    appendOptionHelp(out, "port", "int",
                     "preferred port; if busy the proxy takes a free one and prints it",
                     "11496");
    appendOptionHelp(out, "www", "string",
                     "folder to serve as the game page (empty = autodetect the wasm dist "
                     "this binary ships inside; 'off' disables static serving)",
                     "");
    return out;
}

IntLiteral parseInt32Literal(std::string_view text) {
    IntLiteral result;
    if (text.empty()) {
        return result;
    }
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const Magnitude magnitude = parseMagnitude(text);
    if (magnitude.status == IntLiteral::Status::parseError) {
        return result;
    }
    // 2^31: the largest magnitude a negative value may have.
    constexpr std::uint64_t signedLimit = std::uint64_t{1} << 31;
    const bool fits = negative ? magnitude.value <= signedLimit : magnitude.value < signedLimit;
    if (magnitude.status == IntLiteral::Status::outOfRange || !fits) {
        result.status = IntLiteral::Status::outOfRange;
        return result;
    }
    result.status = IntLiteral::Status::ok;
    result.value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude.value))
                            : static_cast<std::int32_t>(magnitude.value);
    return result;
}

} // namespace skarnveld
