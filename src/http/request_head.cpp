#include "http/request_head.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace skarnveld {
namespace http = boost::beast::http;

const char* RequestHead::store(std::string_view first, std::string_view second) {
    std::size_t size = first.size() + second.size();
    if (size > freeBytes_) {
        // A line longer than a block gets one of its own size.
        std::size_t blockSize = std::max(size, blocks_.empty() ? firstBlockBytes : blockBytes);
        blocks_.emplace_back(blockSize);
        free_ = blocks_.back().data();
        freeBytes_ = blockSize;
    }
    char* at = free_;
    std::memcpy(at, first.data(), first.size());
    std::memcpy(at + first.size(), second.data(), second.size());
    free_ += size;
    freeBytes_ -= size;
    return at;
}

void RequestHead::setRequestLine(std::string_view method, std::string_view target, unsigned version) {
    method_ = http::string_to_verb(method);
    methodString_ = method;
    target_ = target;
    version_ = version;
}

void RequestHead::addField(http::field name, std::string_view nameText, std::string_view value) {
    if (nameText.size() > maxFieldPartBytes || value.size() > maxFieldPartBytes)
        throw std::length_error("request field too long");
    if (lines_.capacity() == 0) lines_.reserve(firstLines);
    lines_.push_back(Line{store(nameText, value), static_cast<std::uint16_t>(nameText.size()),
                          static_cast<std::uint16_t>(value.size()), name});
}

void RequestHead::addField(std::string_view nameText, std::string_view value) {
    addField(http::string_to_field(nameText), nameText, value);
}

RequestHead::Field RequestHead::field(std::size_t index) const {
    const Line& line = lines_.at(index);
    return {line.code, line.nameText(), line.value()};
}

RequestHead::NameMatch::NameMatch(std::string_view name) : name_(name), code_(http::string_to_field(name)) {}

bool RequestHead::NameMatch::operator()(const Line& line) const {
    // A known name has one code whatever its letter case; an unknown one is
    // compared as text.
    if (code_ != http::field::unknown) return line.code == code_;
    return line.code == http::field::unknown && equalsIgnoringAsciiCase(line.nameText(), name_);
}

std::optional<std::string_view> RequestHead::find(std::string_view name) const {
    NameMatch match(name);
    for (const auto& line : lines_)
        if (match(line)) return line.value();
    return std::nullopt;
}

// Asking for `unknown` gives the first line without a code, whatever its name.
std::optional<std::string_view> RequestHead::find(http::field name) const {
    for (const auto& line : lines_)
        if (line.code == name) return line.value();
    return std::nullopt;
}

} // namespace skarnveld
