#include "http/header_tokens.hpp"

#include "base/ascii.hpp"

namespace skarnveld {

namespace {

std::size_t skipBlanks(std::string_view line, std::size_t pos) {
    while (pos < line.size() && isSpaceOrTab(line[pos])) ++pos;
    return pos;
}

} // namespace

FieldLineTokens readFieldLineTokens(std::string_view line) {
    FieldLineTokens out;
    std::size_t pos = 0;
    for (;;) {
        pos = skipBlanks(line, pos);
        std::size_t start = pos;
        while (pos < line.size() && isTokenChar(line[pos])) ++pos;
        if (pos == start) break;  // an empty element, or no token at all
        std::string_view element = line.substr(start, pos - start);
        pos = skipBlanks(line, pos);
        // Anything but a comma after the token (a ";" parameter, say) spoils
        // the rest of the line, and the token before it with it.
        if (pos < line.size() && line[pos] != ',') break;
        out.tokens.push_back(element);
        if (pos == line.size()) break;
        ++pos;
    }
    // A trailing comma or an empty line still counts as read to the end: "close," leaves the
    // position at the end, while "a,,b" stops at the second comma.
    out.readToEnd = pos == line.size();
    return out;
}

bool fieldLineHasToken(std::string_view line, std::string_view token) {
    for (auto element : readFieldLineTokens(line).tokens)
        if (equalsIgnoringAsciiCase(element, token)) return true;
    return false;
}

bool headerHasToken(const RequestHead& header, std::string_view name, std::string_view token) {
    return header.anyValue(name, [token](std::string_view line) { return fieldLineHasToken(line, token); });
}

bool keepsConnectionOpen(const RequestHead& header) {
    bool close = false;
    bool keepAlive = false;
    // The flags gather over several Connection lines, and true is returned only for a line that
    // stopped early.
    bool unreadable = header.anyValue("Connection", [&](std::string_view value) {
        auto line = readFieldLineTokens(value);
        if (!line.readToEnd) return true;
        for (auto token : line.tokens) {
            close = close || equalsIgnoringAsciiCase(token, "close");
            keepAlive = keepAlive || equalsIgnoringAsciiCase(token, "keep-alive");
        }
        return false;
    });
    if (unreadable) return false;
    // "close" wins when both tokens are present, whatever the version.
    return header.version() >= 11 ? !close : keepAlive && !close;
}

} // namespace skarnveld
