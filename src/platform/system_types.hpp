#pragma once
// The host system's own list of content types by file name extension.

#include "front/type_table.hpp"

namespace skarnveld {

// Linux and other POSIX systems: /etc/mime.types when present. Windows: the
// "Content Type" values of the extension keys under HKEY_CLASSES_ROOT.
// Empty when the system has no such list.
ExtensionTypes systemExtensionTypes();

} // namespace skarnveld
