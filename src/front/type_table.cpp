#include "front/type_table.hpp"

#include "http/media_type.hpp"
#include "platform/system_types.hpp"

namespace skarnveld {

namespace {

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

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
    for (const auto& [extension, type] : builtInTypes()) add(extension, type);
    for (const auto& [extension, type] : systemList) {
        if (extension == ".js" && (type == "text/plain" || type == "text/plain; charset=utf-8")) continue;
        auto parsed = parseMediaType(type);
        if (!parsed) continue;
        if (type.starts_with("text/") && !parsed->hasParameter("charset")) {
            add(extension, type + "; charset=utf-8");
        } else {
            add(extension, type);
        }
    }
}

void TypeTable::add(const std::string& extension, const std::string& type) {
    exact_[extension] = type;
    lowerCase_[asciiLower(extension)] = type;
}

std::string_view TypeTable::lookup(std::string_view extension) const {
    if (auto found = exact_.find(std::string(extension)); found != exact_.end()) return found->second;
    if (auto found = lowerCase_.find(asciiLower(extension)); found != lowerCase_.end()) return found->second;
    return {};
}

ExtensionTypes parseMimeTypesText(std::string_view text) {
    ExtensionTypes out;
    while (!text.empty()) {
        auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);

        std::vector<std::string_view> words;
        std::size_t at = 0;
        while (at < line.size()) {
            auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
            while (at < line.size() && isSpace(line[at])) ++at;
            std::size_t start = at;
            while (at < line.size() && !isSpace(line[at])) ++at;
            if (at > start) words.push_back(line.substr(start, at - start));
        }
        if (words.size() < 2 || words[0].starts_with('#')) continue;
        for (std::size_t i = 1; i < words.size() && !words[i].starts_with('#'); ++i) {
            out.emplace_back("." + std::string(words[i]), std::string(words[0]));
        }
    }
    return out;
}

const TypeTable& systemTypeTable() {
    static const TypeTable table(systemExtensionTypes());
    return table;
}

} // namespace skarnveld
