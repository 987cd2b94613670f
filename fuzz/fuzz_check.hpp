#pragma once
// What the fuzz targets share: a failed property ends the run with a message
// (libFuzzer then saves the input), and input split helpers.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzcheck {

[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
}

inline void check(bool ok, const char* what) {
    if (!ok) broken(what);
}

// The input cut at every NUL byte: N NUL bytes give N + 1 parts.
inline std::vector<std::string> splitAtNul(std::string_view data) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t nul = data.find('\0', start);
        parts.emplace_back(data.substr(start, nul - start));
        if (nul == std::string_view::npos) return parts;
        start = nul + 1;
    }
}

// `text` with every ASCII letter in the other case.
inline std::string swapAsciiCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Whether `part` is a view of bytes inside `whole`.
inline bool viewInside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Every byte as %XX, upper-case hex where `upper`.
inline std::string escapeAll(std::string_view text, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

} // namespace fuzzcheck
