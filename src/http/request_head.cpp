#include "http/request_head.hpp"

#include "ascii.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace skarnveld {
namespace http = boost::beast::http;

std::uint32_t RequestHead::append(std::string_view bytes) {
    // A head is at most a mebibyte; offsets of 32 bits hold far more.
    if (text_.size() + bytes.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("request head too long");
    auto at = static_cast<std::uint32_t>(text_.size());
    text_.append(bytes);
    return at;
}

void RequestHead::setRequestLine(std::string_view method, std::string_view target, unsigned version) {
    method_ = http::string_to_verb(method);
    methodAt_ = append(method);
    methodSize_ = static_cast<std::uint32_t>(method.size());
    targetAt_ = append(target);
    targetSize_ = static_cast<std::uint32_t>(target.size());
    version_ = version;
}

void RequestHead::addField(http::field name, std::string_view nameText, std::string_view value) {
    if (nameText.size() > maxFieldPartBytes || value.size() > maxFieldPartBytes)
        throw std::length_error("request field too long");
    Line line{};
    line.name = name;
    line.nameSize = static_cast<std::uint16_t>(nameText.size());
    line.valueSize = static_cast<std::uint16_t>(value.size());
    line.nameAt = append(nameText);
    append(value);
    lines_.push_back(line);
}

void RequestHead::reserve(std::size_t lines, std::size_t bytes) {
    // Called again as a head arrives: growing at least twofold keeps the
    // moves linear in the head's size.
    if (lines_.size() + lines > lines_.capacity())
        lines_.reserve(std::max(lines_.size() + lines, 2 * lines_.capacity()));
    if (text_.size() + bytes > text_.capacity()) text_.reserve(std::max(text_.size() + bytes, 2 * text_.capacity()));
}

void RequestHead::addField(std::string_view nameText, std::string_view value) {
    addField(http::string_to_field(nameText), nameText, value);
}

RequestHead::Field RequestHead::field(std::size_t index) const {
    const Line& line = lines_.at(index);
    return {line.name, text(line.nameAt, line.nameSize), text(line.valueAt(), line.valueSize)};
}

RequestHead::NameMatch::NameMatch(std::string_view name) : name_(name), code_(http::string_to_field(name)) {}

bool RequestHead::NameMatch::operator()(const RequestHead& head, const Line& line) const {
    // A known name has one code whatever its letter case; an unknown one is
    // compared as text.
    if (code_ != http::field::unknown) return line.name == code_;
    return line.name == http::field::unknown && equalsIgnoringAsciiCase(head.text(line.nameAt, line.nameSize), name_);
}

std::optional<std::string_view> RequestHead::find(std::string_view name) const {
    NameMatch match(name);
    for (const auto& line : lines_)
        if (match(*this, line)) return text(line.valueAt(), line.valueSize);
    return std::nullopt;
}

std::optional<std::string_view> RequestHead::find(http::field name) const {
    for (const auto& line : lines_)
        if (line.name == name) return text(line.valueAt(), line.valueSize);
    return std::nullopt;
}

} // namespace skarnveld
