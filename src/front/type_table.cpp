#include "front/type_table.hpp"

#include "base/ascii.hpp"
#include "http/media_type.hpp"
#include "platform/system_types.hpp"

namespace skarnveld {

namespace {

const ExtensionTypes& builtInTypes() {
    static const ExtensionTypes table = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    return table;
}

} // namespace

TypeTable::TypeTable(const ExtensionTypes& systemList) {
    // The built-in entries go in first so that the system's can override them.
    for (const auto& [extension, type] : builtInTypes()) add(extension, type);
    for (const auto& [extension, type] : systemList) {
        if (extension == ".js" && (type == "text/plain" || type == "text/plain; charset=utf-8")) continue;
        auto parsed = parseMediaType(type);
        if (!parsed) continue;
        if (type.starts_with("text/") && !parsed->hasParameter("charset")) {
            // Parsing serves as a check; the stored text is the list's own, with at most the
            // charset appended.
            add(extension, type + "; charset=utf-8");
        } else {
            add(extension, type);
        }
    }
}

void TypeTable::add(const std::string& extension, const std::string& type) {
    exact_[extension] = type;
    // Spellings that differ in case share this slot and the last one wins: after ".html" then
    // ".HTML", a lookup of ".Html" gets the type of ".HTML", while ".html" keeps its own.
    lowerCase_[asciiLower(extension)] = type;
}

std::string_view TypeTable::lookup(std::string_view extension) const {
    // The result is a view into the table's own string, so it must not outlive the table.
    if (auto found = exact_.find(std::string(extension)); found != exact_.end()) return found->second;
    if (auto found = lowerCase_.find(asciiLower(extension)); found != lowerCase_.end()) return found->second;
    return {};
}

const TypeTable& systemTypeTable() {
    static const TypeTable table(systemExtensionTypes());
    return table;
}

} // namespace skarnveld
