#pragma once

#include "http/request_head.hpp"

#include <string>

namespace skarnveld {

// One request as the handler sees it: the parsed header (method, target,
// version, fields) and the target's decoded path and raw query. The body is
// not offered; the server discards it.
struct Request {
    const RequestHead& header;
    std::string path;
    std::string rawQuery;
};

} // namespace skarnveld
