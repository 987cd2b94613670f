// libFuzzer target: request targets and percent decoding. The input is a
// request target as a client may send it, and also the raw material of
// targets built so that their parse is known.

#include "fuzz_check.hpp"
#include "http/percent_decode.hpp"
#include "http/request_target.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {
using fuzzcheck::check;
using skarnveld::parseRequestTarget;
using skarnveld::percentDecode;

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Escapes what would end the path or start an escape; every other byte
// stays as it is.
std::string escapeForPath(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%' || c == '?' || c == '#')
            out += fuzzcheck::escapeAll(std::string_view(&c, 1), c == '#');
        else
            out += c;
    }
    return out;
}

void checkPercentDecode(std::string_view text) {
    auto decoded = percentDecode(text);
    std::size_t percents = static_cast<std::size_t>(std::count(text.begin(), text.end(), '%'));
    if (decoded) {
        // Each escape is three bytes that become one.
        check(decoded->size() + 2 * percents == text.size(), "decoded length is not the input less two per escape");
        if (percents == 0) check(*decoded == text, "text without escapes changed");
    } else {
        check(percents > 0, "text without escapes refused");
        // Some "%" lacks two hex digits: the last one is at most two
        // bytes from the end, or some "%" is followed by a non-hex byte
        // (which can be a "%" itself).
        bool short_ = false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '%') continue;
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) short_ = true;
        }
        check(short_, "well-formed escapes refused");
    }

    // Every byte escaped, either case: the bytes come back.
    auto upper = percentDecode(fuzzcheck::escapeAll(text, true));
    auto lower = percentDecode(fuzzcheck::escapeAll(text, false));
    check(upper && *upper == text, "escaping every byte (upper case) does not round-trip");
    check(lower && *lower == text, "escaping every byte (lower case) does not round-trip");
    // Only "%" escaped: the text itself comes back.
    auto onlyPercent = percentDecode(escapeForPath(text));
    check(onlyPercent && *onlyPercent == text, "escaping %, ? and # does not round-trip");
}

void checkTarget(std::string_view target) {
    auto parsed = parseRequestTarget(target);
    bool originForm = !target.empty() && target.front() == '/';
    std::string lowerStart;
    for (char c : target.substr(0, 8)) lowerStart += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    bool absoluteForm = lowerStart.starts_with("http://") || lowerStart.starts_with("https://");
    if (!parsed) {
        if (originForm) {
            // Only a bad escape in the path refuses an origin-form target.
            std::string_view rawPath = target.substr(0, target.find_first_of("?#"));
            check(!percentDecode(rawPath), "origin-form target with a good path refused");
        }
        return;
    }
    check(originForm || absoluteForm, "a target of neither form accepted");
    check(!parsed->path.empty() && parsed->path.front() == '/', "path does not start with /");
    check(parsed->rawQuery.find('#') == std::string::npos, "query holds a fragment");
    if (!parsed->rawQuery.empty())
        check(target.find("?" + parsed->rawQuery) != std::string_view::npos, "query is not from the target");
    if (target.find_first_of("%?#") == std::string_view::npos && originForm)
        check(parsed->path == target, "plain origin-form path changed");
}

// A target built from pieces with a known parse: "/" + path (escaped),
// "?" + query, "#" + fragment, in origin and in absolute form.
void checkBuiltTarget(std::string_view data) {
    std::size_t cut1 = data.empty() ? 0 : static_cast<unsigned char>(data[0]) % (data.size() + 1);
    std::string_view path = data.substr(0, cut1);
    std::string query(data.substr(cut1));
    std::replace(query.begin(), query.end(), '#', '_');
    std::string built = "/" + escapeForPath(path) + "?" + query + "#frag?x";
    for (const std::string& target : {built, "hTTp://h.example:8080" + built, "HTTPS://x" + built}) {
        auto parsed = parseRequestTarget(target);
        check(parsed.has_value(), "built target refused");
        check(parsed->path == "/" + std::string(path), "built target's path differs");
        check(parsed->rawQuery == query, "built target's query differs");
    }
    // An absolute form with nothing after the authority stands for "/".
    std::string host(data.substr(0, data.find_first_of("/?#")));
    if (!host.empty()) {
        auto bare = parseRequestTarget("http://" + host);
        check(bare && bare->path == "/" && bare->rawQuery.empty(), "authority alone is not /");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    checkPercentDecode(input);
    checkTarget(input);
    checkBuiltTarget(input);
    return 0;
}
