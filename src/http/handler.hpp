#pragma once

#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>

namespace skarnveld {

// The one request handler of the server. It runs on the connection's
// thread; when its coroutine ends the reply is complete or the connection
// has been taken over.
using Handler = std::function<boost::asio::awaitable<void>(Response&, const Request&)>;

} // namespace skarnveld
