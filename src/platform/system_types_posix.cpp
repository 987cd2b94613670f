/*
 * Reads all of /etc/mime.types into memory for parseMimeTypesText; a file that cannot be opened
 * yields an empty list.
 */
#include "platform/system_types.hpp"

#include <fstream>
#include <sstream>

namespace skarnveld {

ExtensionTypes systemExtensionTypes() {
    std::ifstream file("/etc/mime.types", std::ios::binary);
    if (!file) return {};
    std::ostringstream text;
    text << file.rdbuf();
    return parseMimeTypesText(text.str());
}

} // namespace skarnveld
