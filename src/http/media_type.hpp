#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skarnveld {

struct MediaType {
    std::string type;  // "type/subtype", lower case
    std::vector<std::pair<std::string, std::string>> parameters;  // names lower case, values unquoted

    bool hasParameter(std::string_view name) const;
};

// Reads a media type as HTTP writes it: token "/" token, then any number of
// ";" name "=" value parameters (value a token or a quoted string), with
// optional whitespace around the separators and a trailing ";" allowed. A
// parameter named twice makes the whole text invalid.
std::optional<MediaType> parseMediaType(std::string_view text);

} // namespace skarnveld
