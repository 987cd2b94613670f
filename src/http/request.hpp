#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <string>

namespace skarnveld {

// One request as the handler sees it: the parsed header (method, target,
// version, fields) and the target's decoded path and raw query. The body is
// not offered; the server discards it.
struct Request {
    const boost::beast::http::request_header<>& header;
    std::string path;
    std::string rawQuery;
};

} // namespace skarnveld
