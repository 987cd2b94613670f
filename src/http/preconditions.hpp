#pragma once
// Conditional request fields for a resource that has a modification time
// but no entity tag.

#include <cstdint>
#include <optional>
#include <string_view>

namespace skarnveld {

struct ConditionalFields {
    bool getOrHead = false;
    std::string_view ifMatch;
    std::string_view ifUnmodifiedSince;
    std::string_view ifNoneMatch;
    std::string_view ifModifiedSince;
    std::string_view ifRange;
};

enum class Precondition { proceed, notModified, failed };

// The evaluation order of RFC 7232 section 6, with time compared in whole
// seconds. `modified` is empty when the resource has no usable time, and
// then the date conditions are not evaluated. With no entity tag, If-Match
// holds only through "*" and If-None-Match fails only through it.
Precondition evaluatePreconditions(const ConditionalFields& fields, std::optional<std::int64_t> modified);

// Whether a Range field may be honoured under If-Range (RFC 7233 section
// 3.2): without one, or for methods other than GET and HEAD, yes; an entity
// tag never matches; a date must equal the modification time.
bool ifRangeHolds(const ConditionalFields& fields, std::optional<std::int64_t> modified);

// Walks an entity-tag list ("*", or tags separated by commas) the way a
// recipient does: true when a "*" comes before the list ends or turns
// malformed.
bool entityTagListHasWildcard(std::string_view list);

// Whether the text starts with an entity tag ("..." or W/"...").
bool startsWithEntityTag(std::string_view text);

} // namespace skarnveld
