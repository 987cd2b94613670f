/*
 * Looks for a token in comma-separated header fields. headerHasToken walks the lines of one field
 * name and hands each to fieldLineHasToken, which reads element by element and compares without
 * regard to ASCII case. Each line is read afresh, so a malformed one does not hide a token in the
 * next.
 */
#include "front/header_tokens.hpp"

namespace skarnveld {

namespace {

bool isTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

char asciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

std::size_t skipBlanks(std::string_view line, std::size_t pos)
{
    while (pos < line.size() && isBlank(line[pos])) {
        ++pos;
    }
    return pos;
}

} // namespace

bool fieldLineHasToken(std::string_view line, std::string_view token)
{
    std::size_t pos = 0;
    while (true) {
        pos = skipBlanks(line, pos);
        std::size_t start = pos;
        while (pos < line.size() && isTokenChar(line[pos])) {
            ++pos;
        }
        // An empty element ends the search, so ", upgrade" holds no token; an empty line and a
        // trailing comma end here as well.
        if (pos == start) {
            return false;
        }
        std::string_view element = line.substr(start, pos - start);
        pos = skipBlanks(line, pos);
        // Anything but a comma after the token (a ";" parameter, say) spoils
        // the rest of the line, and the token before it with it.
        if (pos < line.size() && line[pos] != ',') {
            return false;
        }
        // Compared only once a comma or the line's end is known to follow: "upgrade;x" fails,
        // while "upgrade, x;y" matches before the bad part is read.
        if (equalsNoCase(element, token)) {
            return true;
        }
        if (pos == line.size()) {
            return false;
        }
        ++pos;
    }
}

bool headerHasToken(const boost::beast::http::fields& fields, std::string_view name,
                    std::string_view token)
{
    auto [first, last] = fields.equal_range(name);
    for (auto it = first; it != last; ++it) {
        if (fieldLineHasToken(it->value(), token)) {
            return true;
        }
    }
    return false;
}

} // namespace skarnveld
