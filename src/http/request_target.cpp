#include "http/request_target.hpp"

#include "base/ascii.hpp"
#include "http/percent_decode.hpp"

namespace skarnveld {

namespace {

// `rest` begins with "/" (a path) or "?"/"#"/nothing (absolute form with no
// path, which stands for "/").
std::optional<RequestTarget> splitPathAndQuery(std::string_view rest)
{
    std::size_t pathEnd = rest.find_first_of("?#");
    std::string_view rawPath = rest.substr(0, pathEnd);
    std::string_view rawQuery;
    if (pathEnd != std::string_view::npos && rest[pathEnd] == '?') {
        rawQuery = rest.substr(pathEnd + 1);
        rawQuery = rawQuery.substr(0, rawQuery.find('#'));
    }
    std::optional<std::string> path = percentDecode(rawPath);
    if (!path) {
        return std::nullopt;
    }
    if (path->empty()) {
        path->push_back('/');  // the same as = "/", which g++ 12 misreads as an overflow
    }
    return RequestTarget{std::move(*path), std::string(rawQuery)};
}

std::optional<RequestTarget> parseAbsoluteForm(std::string_view afterScheme)
{
    std::size_t authorityEnd = afterScheme.find_first_of("/?#");
    // An http(s) URI with an empty host is invalid (RFC 7230 §2.7.1).
    if (authorityEnd == 0 || afterScheme.empty()) {
        return std::nullopt;
    }
    if (authorityEnd == std::string_view::npos) {
        return RequestTarget{"/", ""};
    }
    return splitPathAndQuery(afterScheme.substr(authorityEnd));
}

} // namespace

std::optional<RequestTarget> parseRequestTarget(std::string_view target)
{
    if (!target.empty() && target.front() == '/') {
        return splitPathAndQuery(target);
    }
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (startsWithIgnoringAsciiCase(target, scheme)) {
            return parseAbsoluteForm(target.substr(scheme.size()));
        }
    }
    return std::nullopt;
}

} // namespace skarnveld
