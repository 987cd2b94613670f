// libFuzzer target: the destination in a bridge path and the allow list
// match. The input is the path, then (after a NUL byte) the allow list
// entries, one per NUL-separated part.

#include "front/allow_list.hpp"
#include "front/destination.hpp"
#include "fuzz_check.hpp"
#include "http/percent_decode.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {
using fuzzcheck::check;
using skarnveld::destFromPath;
using skarnveld::hostAllowed;

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The match written another way: the two characters outside ASCII that
// fold onto ASCII letters (KELVIN SIGN, LATIN SMALL LETTER LONG S) become
// those letters, and then the texts must be equal but for ASCII case.
// Any byte left at 0x80 or above cannot match an ASCII host byte.
bool matchesByReplacing(std::string_view entry, std::string_view host) {
    for (char c : host)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    std::string folded = replaceAll(replaceAll(std::string(entry), "\xE2\x84\xAA", "k"), "\xC5\xBF", "s");
    return asciiLower(folded) == asciiLower(host);
}

bool validHost(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '.' && c != '-') return false;
    }
    return true;
}

void checkDestination(std::string_view path) {
    auto dest = destFromPath(path);
    if (!dest) return;
    check(path.starts_with("/to/"), "destination without the /to/ prefix");
    check(validHost(dest->host), "host outside 1..253 bytes of letters, digits, '.' and '-'");
    check(dest->port >= 1, "port 0 accepted");

    // Written back plainly, the same destination.
    auto again = destFromPath("/to/" + dest->host + ":" + std::to_string(dest->port));
    check(again && again->host == dest->host && again->port == dest->port, "destination does not round-trip");

    // Without escapes, the host is the text between the prefix and the last ':'.
    if (path.find('%') == std::string_view::npos) {
        std::string_view rest = path.substr(4);
        check(rest.substr(0, rest.rfind(':')) == dest->host, "host is not the text before the last ':'");
    }

    // The destination is decoded once more than the path: escaping its
    // decoded form in full gives the same destination.
    auto decoded = skarnveld::percentDecode(path.substr(4));
    check(decoded.has_value(), "destination from a part that does not decode");
    auto escaped = destFromPath("/to/" + fuzzcheck::escapeAll(*decoded, path.size() % 2 == 0));
    check(escaped && escaped->host == dest->host && escaped->port == dest->port,
          "fully escaped destination differs");
}

void checkAllowList(std::span<const std::string> list, std::string_view host) {
    bool allowed = hostAllowed(list, host);
    if (list.empty()) {
        check(allowed, "empty allow list refuses");
        return;
    }
    bool expected = false;
    for (const std::string& entry : list) expected = expected || matchesByReplacing(entry, host);
    check(allowed == expected, "allow list match differs from the folded comparison");
    check(hostAllowed(list, fuzzcheck::swapAsciiCase(host)) == allowed, "host's letter case changes the match");

    std::vector<std::string> swapped;
    for (const std::string& entry : list) swapped.push_back(fuzzcheck::swapAsciiCase(entry));
    check(hostAllowed(swapped, host) == allowed, "entries' letter case changes the match");

    // One entry more never takes a host away; an entry equal to an ASCII
    // host lets it pass (bytes of 0x80 and above never do).
    std::vector<std::string> longer(list.begin(), list.end());
    longer.push_back("x");
    check(!allowed || hostAllowed(longer, host), "an added entry refused an allowed host");
    longer.back() = std::string(host);
    bool ascii = true;
    for (char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!host.empty() && ascii) check(hostAllowed(longer, host), "host not allowed by an entry equal to it");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> parts =
        fuzzcheck::splitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string& path = parts.front();
    std::span<const std::string> list(parts.begin() + 1, parts.end());

    checkDestination(path);
    checkDestination("/to/" + path);

    auto dest = destFromPath(path.starts_with("/to/") ? path : "/to/" + path);
    checkAllowList(list, dest ? std::string_view(dest->host) : std::string_view(path));
    return 0;
}
