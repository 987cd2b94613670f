#include "http/media_type.hpp"

#include "base/ascii.hpp"

namespace skarnveld {

namespace {

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    void skipBlanks() {
        while (at_ < text_.size() && isSpaceOrTab(text_[at_])) ++at_;
    }
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    std::string_view token() {
        std::size_t start = at_;
        while (at_ < text_.size() && isTokenChar(text_[at_])) ++at_;
        return text_.substr(start, at_ - start);
    }
    // A quoted string after its opening quote; backslash escapes one byte.
    std::optional<std::string> quotedRest() {
        std::string value;
        while (at_ < text_.size()) {
            char c = text_[at_++];
            if (c == '"') return value;
            if (c == '\\') {
                if (at_ == text_.size()) return std::nullopt;
                c = text_[at_++];
            } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                return std::nullopt;
            }
            value += c;
        }
        return std::nullopt;
    }
    bool atEnd() const { return at_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

} // namespace

bool MediaType::hasParameter(std::string_view name) const {
    for (const auto& parameter : parameters) {
        // Only the argument is lowered, so the stored names must already be lower case, as
        // parseMediaType leaves them.
        if (parameter.first == asciiLower(name)) return true;
    }
    return false;
}

std::optional<MediaType> parseMediaType(std::string_view text) {
    Cursor in(text);
    in.skipBlanks();
    std::string_view major = in.token();
    if (major.empty() || !in.take('/')) return std::nullopt;
    std::string_view minor = in.token();
    if (minor.empty()) return std::nullopt;
    MediaType result{asciiLower(major) + "/" + asciiLower(minor), {}};
    for (;;) {
        in.skipBlanks();
        if (in.atEnd()) return result;
        if (!in.take(';')) return std::nullopt;
        in.skipBlanks();
        if (in.atEnd()) return result;  // a trailing ";"
        std::string name = asciiLower(in.token());
        // Blanks are not skipped before or after "=", so "charset =utf-8" is rejected.
        if (name.empty() || !in.take('=')) return std::nullopt;
        std::string value;
        if (in.take('"')) {
            auto quoted = in.quotedRest();
            if (!quoted) return std::nullopt;
            value = std::move(*quoted);
        } else {
            value = std::string(in.token());
            // An unquoted value needs at least one character, while a quoted one may be empty.
            if (value.empty()) return std::nullopt;
        }
        // Has to run before the name is moved into the list on the next line.
        if (result.hasParameter(name)) return std::nullopt;
        result.parameters.emplace_back(std::move(name), std::move(value));
    }
}

} // namespace skarnveld
