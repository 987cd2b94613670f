#pragma once
// The parts of an HTTP request target that the handler sees.

#include <optional>
#include <string>
#include <string_view>

namespace skarnveld {

struct RequestTarget {
    std::string path;      // percent-decoded, without query and fragment
    std::string rawQuery;  // after "?", undecoded, empty when none
};

// Origin form ("/a/b?x=1") or absolute form ("http://host/a/b?x=1", path "/"
// when the authority is followed by nothing). Anything else, including a
// malformed percent escape in the path, gives nothing. "*" is the server's
// own business and is not accepted here.
std::optional<RequestTarget> parseRequestTarget(std::string_view target);

} // namespace skarnveld
