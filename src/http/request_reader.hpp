#pragma once
// Reading a request header off a connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <vector>

namespace skarnveld {

// The request parser of the server. Two changes to the library's own:
// - a field the field container cannot hold (a name or value of 64 KiB or
//   more, well inside the header limit) ends the read as an over-long
//   header; the container would otherwise throw from a completion handler,
//   past every coroutine, and end the process;
// - Connection and Proxy-Connection lines reach the request whatever their
//   value: the library refuses a request whose Connection value is not a
//   clean token list, but such a request is well-formed HTTP, and the front
//   door reads these fields itself. readRequestHeader hides their names from
//   the library's check, and the parser stores them under their own names.
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
public:
    // Field line number `index` (counted from 0 among the field lines) had
    // its first byte replaced; `original` is that byte.
    void hidFieldName(std::size_t index, char original) { hidden_.push_back({index, original}); }

private:
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                       boost::beast::string_view value, boost::system::error_code& ec) override;

    struct HiddenName {
        std::size_t index;
        char original;
    };
    std::vector<HiddenName> hidden_;
    std::size_t fieldsSeen_ = 0;
};

// Reads one request header into `parser`: first from what `buffer` holds
// (bytes left from the previous request), then from the socket. On success
// `buffer` keeps what follows the header. The errors are the library's:
// end_of_stream when the peer went away before sending anything,
// partial_message when it went away in the middle, header_limit, or a
// parse error for a request that is not HTTP.
boost::asio::awaitable<boost::system::error_code> readRequestHeader(boost::asio::ip::tcp::socket& socket,
                                                                   boost::beast::flat_buffer& buffer,
                                                                   RequestParser& parser);

} // namespace skarnveld
