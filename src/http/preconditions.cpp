#include "http/preconditions.hpp"

#include "base/ascii.hpp"
#include "http/http_date.hpp"

namespace skarnveld {

namespace {

// Length of the entity tag at the start of `text`, 0 when there is none.
std::size_t entityTagLength(std::string_view text) {
    // The length returned includes the weak prefix and both quotes: W/"a" gives 5.
    std::size_t at = text.starts_with("W/") ? 2 : 0;
    if (text.size() < at + 2 || text[at] != '"') return 0;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') return i + 1;
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return 0;
    }
    return 0;
}

// "none" means that the condition could not be evaluated, which must not be taken for a failure.
enum class Outcome { none, holds, fails };

// The field holds when the resource was not modified after the date in it.
Outcome unmodifiedSince(std::string_view field, std::optional<std::int64_t> modified) {
    if (field.empty() || !modified) return Outcome::none;
    auto date = parseHttpDate(field);
    if (!date) return Outcome::none;
    // Equal times hold, since a change in that very second is not after the date.
    return *modified <= static_cast<std::int64_t>(*date) ? Outcome::holds : Outcome::fails;
}

} // namespace

bool startsWithEntityTag(std::string_view text) {
    return entityTagLength(trimmedOf(text, isSpaceTabOrLineEnd)) > 0;
}

bool entityTagListHasWildcard(std::string_view list) {
    for (;;) {
        list = trimmedOf(list, isSpaceTabOrLineEnd);
        if (list.empty()) return false;
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*') return true;
        std::size_t length = entityTagLength(list);
        if (length == 0) return false;
        list.remove_prefix(length);
    }
}

Precondition evaluatePreconditions(const ConditionalFields& fields, std::optional<std::int64_t> modified) {
    Outcome strong = Outcome::none;
    if (!fields.ifMatch.empty()) {
        // With no entity tag to compare, listed tags cannot match.
        strong = entityTagListHasWildcard(fields.ifMatch) ? Outcome::holds : Outcome::fails;
    } else {
        strong = unmodifiedSince(fields.ifUnmodifiedSince, modified);
    }
    if (strong == Outcome::fails) return Precondition::failed;

    if (!fields.ifNoneMatch.empty()) {
        // Returns without looking at If-Modified-Since, even when that field is present.
        if (!entityTagListHasWildcard(fields.ifNoneMatch)) return Precondition::proceed;
        return fields.getOrHead ? Precondition::notModified : Precondition::failed;
    }
    // An unreadable date or an unknown time gives "none", so the request proceeds in full.
    if (fields.getOrHead && unmodifiedSince(fields.ifModifiedSince, modified) == Outcome::holds)
        return Precondition::notModified;
    return Precondition::proceed;
}

bool ifRangeHolds(const ConditionalFields& fields, std::optional<std::int64_t> modified) {
    if (!fields.getOrHead || fields.ifRange.empty()) return true;
    if (startsWithEntityTag(fields.ifRange)) return false;
    if (!modified) return false;
    auto date = parseHttpDate(trimmedOf(fields.ifRange, isSpaceTabOrLineEnd));
    return date && static_cast<std::int64_t>(*date) == *modified;
}

} // namespace skarnveld
