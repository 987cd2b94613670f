#pragma once
// The completion token of the data path: an awaited operation gives its
// error_code as a value beside its result instead of throwing.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skarnveld {

inline constexpr auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

} // namespace skarnveld
