#pragma once
// The host system's own list of content types by file name extension.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skarnveld {

// Extension (with its dot) and media type, in the order the list gives them.
using ExtensionTypes = std::vector<std::pair<std::string, std::string>>;

// Linux and other POSIX systems: /etc/mime.types when present. Windows: the
// "Content Type" values of the extension keys under HKEY_CLASSES_ROOT.
// Empty when the system has no such list.
ExtensionTypes systemExtensionTypes();

// The extensions of a mime.types file: "type ext ext ..." per line, "#"
// starting a comment, extensions given without their dot.
ExtensionTypes parseMimeTypesText(std::string_view text);

} // namespace skarnveld
