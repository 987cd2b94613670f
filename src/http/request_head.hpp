#pragma once
// A request's head as the server read it: the request line and the field
// lines, in the order sent.

#include "http/head_memory.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {

// The names and values live in blocks, each line a few bytes of index:
// reading a head of any shape costs one copy of its bytes and no allocation
// per line. The first block and the first lines of the index come from the
// heap and hold almost every head; what a large head needs beyond them is
// whole pages, given back to the system with the head (http/head_memory).
// Lookups walk the lines (a handler makes a few of them per request),
// comparing the library's code of a known name before any text.
class RequestHead {
public:
    struct Field {
        boost::beast::http::field name;  // `unknown` for a name the library has no code for
        std::string_view nameText;       // as sent
        std::string_view value;
    };

    // The longest field name, and the longest value, a head holds.
    static constexpr std::size_t maxFieldPartBytes = 65533;

    // Building: the parser, and tests. A name or value longer than
    // maxFieldPartBytes throws std::length_error.
    void setRequestLine(std::string_view method, std::string_view target, unsigned version);
    void addField(boost::beast::http::field name, std::string_view nameText, std::string_view value);
    void addField(std::string_view nameText, std::string_view value);

    boost::beast::http::verb method() const { return method_; }
    std::string_view methodString() const { return methodString_; }
    std::string_view target() const { return target_; }
    unsigned version() const { return version_; }  // 11 for HTTP/1.1

    Field field(std::size_t index) const;

    // The value of the first line named `name` (letter case aside).
    std::optional<std::string_view> find(std::string_view name) const;
    std::optional<std::string_view> find(boost::beast::http::field name) const;
    // That value, or empty.
    std::string_view operator[](std::string_view name) const { return find(name).value_or(std::string_view()); }
    std::string_view operator[](boost::beast::http::field name) const {
        return find(name).value_or(std::string_view());
    }

    // Calls `visit` with the value of each line named `name`, in order,
    // until it returns true; whether one did.
    template <class Visit>
    bool anyValue(std::string_view name, Visit visit) const {
        NameMatch match(name);
        for (const auto& line : lines_)
            if (match(line) && visit(line.value())) return true;
        return false;
    }

    class Iterator {
    public:
        Iterator(const RequestHead& head, std::size_t index) : head_(&head), index_(index) {}
        Field operator*() const { return head_->field(index_); }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

    private:
        const RequestHead* head_;
        std::size_t index_;
    };
    Iterator begin() const { return Iterator(*this, 0); }
    Iterator end() const { return Iterator(*this, lines_.size()); }

private:
    // The value follows the name in a block.
    struct Line {
        const char* name;
        std::uint16_t nameSize;
        std::uint16_t valueSize;
        boost::beast::http::field code;
        std::string_view nameText() const { return {name, nameSize}; }
        std::string_view value() const { return {name + nameSize, valueSize}; }
    };
    // A wanted name, resolved to the library's code once per lookup.
    class NameMatch {
    public:
        explicit NameMatch(std::string_view name);
        bool operator()(const Line& line) const;

    private:
        std::string_view name_;
        boost::beast::http::field code_;
    };

    // `first` and `second`, one after the other, in a block.
    const char* store(std::string_view first, std::string_view second);

    static constexpr std::size_t firstBlockBytes = heapHeadBytes;
    static constexpr std::size_t blockBytes = 64 * 1024;
    static constexpr std::size_t firstLines = 32;
    std::vector<HeadBlock> blocks_;
    char* free_ = nullptr;  // the unused end of the last block
    std::size_t freeBytes_ = 0;
    std::vector<Line, HeadAllocator<Line>> lines_;
    boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
    std::string methodString_;
    std::string target_;
    unsigned version_ = 11;
};

} // namespace skarnveld
