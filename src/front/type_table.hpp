#pragma once
// Content types by file name extension.

#include "platform/system_types.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace skarnveld {

class TypeTable {
public:
    // The 16 built-in entries, completed from `systemList` in its order:
    // an entry adds a mapping or replaces one, except that ".js" as plain
    // text is skipped (systems that say so are wrong for the browser), a
    // value that is not a media type is skipped, and a text type without a
    // charset gets "; charset=utf-8".
    explicit TypeTable(const ExtensionTypes& systemList);

    // The type for an extension such as ".html": as written, else in lower
    // case; empty when the table has neither.
    std::string_view lookup(std::string_view extension) const;

private:
    void add(const std::string& extension, const std::string& type);

    std::unordered_map<std::string, std::string> exact_;
    std::unordered_map<std::string, std::string> lowerCase_;
};

// The program's table, built on first use from the host system's list and
// read-only afterwards; callers during the build wait for it.
const TypeTable& systemTypeTable();

} // namespace skarnveld
