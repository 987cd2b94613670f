// libFuzzer target: token lists in header fields (Connection, Upgrade). The
// whole input is read as one field line; cut at '\n' it is also a token to
// look for and the field lines of a request header.

#include "fuzz_check.hpp"
#include "http/header_tokens.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {
namespace http = boost::beast::http;
using fuzzcheck::check;
using skarnveld::fieldLineHasToken;
using skarnveld::readFieldLineTokens;

constexpr std::string_view tokenMarks = "!#$%&'*+-.^_`|~";

bool isTokenByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           tokenMarks.find(c) != std::string_view::npos;
}

bool onlyBlanks(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

// Blanks, one comma, blanks.
bool isSeparator(std::string_view text) {
    auto comma = text.find(',');
    return comma != std::string_view::npos && onlyBlanks(text.substr(0, comma)) && onlyBlanks(text.substr(comma + 1));
}

void checkLine(std::string_view line) {
    auto read = readFieldLineTokens(line);
    const char* previousEnd = line.data();
    for (std::string_view token : read.tokens) {
        check(!token.empty(), "empty token");
        check(fuzzcheck::viewInside(token, line), "token is not a view inside the line");
        check(token.data() >= previousEnd, "tokens overlap or are out of order");
        for (char c : token) check(isTokenByte(c), "token holds a byte that is not a token character");
        // What lies between tokens is a separator, nothing else.
        std::string_view gap(previousEnd, static_cast<std::size_t>(token.data() - previousEnd));
        check(previousEnd == line.data() ? onlyBlanks(gap) : isSeparator(gap), "tokens not separated by a comma");
        previousEnd = token.data() + token.size();
        // A token counts only when a comma or the line's end follows it.
        std::string_view after = line.substr(static_cast<std::size_t>(previousEnd - line.data()));
        std::size_t next = after.find_first_not_of(" \t");
        check(next == std::string_view::npos || after[next] == ',', "a token followed by something else counted");
        // A token read is one the line holds, in any letter case.
        check(fieldLineHasToken(line, fuzzcheck::swapAsciiCase(token)), "a token read is not found");
    }
    std::string_view tail(previousEnd, static_cast<std::size_t>(line.data() + line.size() - previousEnd));
    if (read.readToEnd) {
        // Read to the end: nothing else in the line but blanks and at most
        // one trailing comma.
        check(onlyBlanks(tail) || (!read.tokens.empty() && isSeparator(tail)), "readToEnd with something left");
    } else {
        check(!tail.empty() && !onlyBlanks(tail), "stopped early at nothing");
        // What stopped the reading stops it whatever follows.
        std::string longer = std::string(line) + ", close";
        auto again = readFieldLineTokens(longer);
        check(!again.readToEnd && again.tokens.size() == read.tokens.size(), "appended text read past the stop");
    }

    // The tokens written back as a clean list read back the same.
    std::string joined;
    for (std::string_view token : read.tokens) joined += (joined.empty() ? "" : " ,\t") + std::string(token);
    auto reread = readFieldLineTokens(joined);
    check(reread.readToEnd && reread.tokens.size() == read.tokens.size(), "clean list not read to its end");
    for (std::size_t i = 0; i < read.tokens.size(); ++i)
        check(reread.tokens[i] == read.tokens[i], "clean list reads differently");
}

void checkHeader(const std::vector<std::string_view>& parts) {
    // parts[0]: version and the token looked for; the others: field lines,
    // the first byte of each choosing its name.
    std::string_view wanted = parts[0].empty() ? std::string_view() : parts[0].substr(1);
    bool http11 = !parts[0].empty() && (parts[0][0] & 1);
    static constexpr const char* names[] = {"Connection", "connection", "Upgrade", "X-Other"};

    skarnveld::RequestHead header;
    header.setRequestLine("GET", "/", http11 ? 11 : 10);
    bool anyWanted[4] = {};
    bool connectionUnreadable = false, connectionClose = false, connectionKeepAlive = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        // The server refuses values of 64 KiB or more while reading.
        if (parts[i].empty() || parts[i].size() > 60000) continue;
        unsigned which = static_cast<unsigned char>(parts[i][0]) % 4;
        std::string_view value = parts[i].substr(1);
        header.addField(names[which], value);
        bool has = fieldLineHasToken(value, wanted);
        anyWanted[which] = anyWanted[which] || has;
        if (which <= 1) {
            auto read = readFieldLineTokens(value);
            connectionUnreadable = connectionUnreadable || !read.readToEnd;
            connectionClose = connectionClose || fieldLineHasToken(value, "close");
            connectionKeepAlive = connectionKeepAlive || fieldLineHasToken(value, "keep-alive");
        }
    }
    // Field names match without regard to case: both spellings are one field.
    check(skarnveld::headerHasToken(header, "CONNECTION", wanted) == (anyWanted[0] || anyWanted[1]),
          "Connection lines' tokens not found");
    check(skarnveld::headerHasToken(header, "upgrade", wanted) == anyWanted[2], "Upgrade lines' tokens not found");
    check(!skarnveld::headerHasToken(header, "X-Other-Not", wanted), "token found under a name never set");

    bool open = skarnveld::keepsConnectionOpen(header);
    if (connectionUnreadable || connectionClose) check(!open, "kept open despite close or an unreadable line");
    if (!http11 && !connectionKeepAlive) check(!open, "HTTP/1.0 kept open without keep-alive");
    if (http11 && !connectionUnreadable && !connectionClose) check(open, "HTTP/1.1 closed without a reason");
    if (!http11 && !connectionUnreadable && !connectionClose && connectionKeepAlive)
        check(open, "HTTP/1.0 with keep-alive closed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    checkLine(input);

    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t end = input.find('\n', start);
        parts.push_back(input.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    for (std::string_view part : parts) checkLine(part);
    checkHeader(parts);
    return 0;
}
