#pragma once
// Reading a request header off a connection.

#include "http/head_budget.hpp"
#include "http/head_memory.hpp"
#include "http/request_head.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/errc.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace skarnveld {

// The request parser of the server: the library's parser, which checks the
// syntax and finds the body's framing, with the head kept in a RequestHead
// and the body counted and dropped. Two changes to the library's checks:
// - a field name or value of 64 KiB or more ends the read as an over-long
//   header, well inside the header limit: no line of a real request is that
//   long;
// - Connection and Proxy-Connection lines reach the request whatever their
//   value. The library refuses a Connection value that is no clean token
//   list, which the grammar asks for; the front door is lenient there and
//   reads these lines itself (a line it cannot read to its end closes the
//   connection after the reply). readRequestHeader hides their names from
//   the library's check, and the parser stores them under their own names.
//   This rests on the library reporting each field line once, in order (a
//   folded line as part of the one before it), and on its checking only
//   the names it knows; tests/http/request_reader_test.cpp pins both.
class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    // Field line number `index` (counted from 0 among the field lines) had
    // its first byte replaced; `original` is that byte. Called in the order
    // of the lines.
    void hidFieldName(std::size_t index, char original) { hidden_.push_back({index, original}); }

    // A head may take at most `bytes`, however it arrives. The library's own
    // limit counts only what it has not parsed yet, and it parses complete
    // lines as they come when few bytes of a line are left over, so alone it
    // bounds a head only for some ways of arriving.
    void limitHead(std::size_t bytes) {
        header_limit(static_cast<std::uint32_t>(bytes));
        headLimit_ = bytes;
    }
    std::size_t headLimit() const { return headLimit_; }

    const RequestHead& head() const { return head_; }
    // Body bytes seen so far (and dropped).
    std::uint64_t bodyBytes() const { return bodyBytes_; }

    static constexpr std::size_t maxFieldPartBytes = RequestHead::maxFieldPartBytes;

private:
    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodString,
                         boost::beast::string_view target, int version, boost::system::error_code& ec) override;
    void on_response_impl(int status, boost::beast::string_view reason, int version,
                          boost::system::error_code& ec) override;
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                       boost::beast::string_view value, boost::system::error_code& ec) override;
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::system::error_code&) override;
    void on_finish_impl(boost::system::error_code&) override {}

    struct HiddenName {
        std::size_t index;
        char original;
    };
    RequestHead head_;
    std::size_t headLimit_ = 8192;  // the library's own default
    std::vector<HiddenName> hidden_;  // in the order of the lines
    std::size_t nextHidden_ = 0;      // the first of them not yet seen again
    std::size_t fieldsSeen_ = 0;
    std::uint64_t bodyBytes_ = 0;
};

// Reads one request header into `parser`: first from what `buffer` holds
// (bytes left from the previous request), then from the socket. On success
// `buffer` keeps what follows the header, and no more room than a small
// head needs when that is little. The errors are the library's:
// end_of_stream when the peer went away before sending anything,
// partial_message when it went away in the middle, header_limit, or a parse
// error for a request that is not HTTP; and headShed (below) when the
// budget of unfinished heads took this one's memory back. While it reads,
// the buffer is held against the budget, in the bookkeeping of the worker
// it runs on. Each byte of the header is looked at a bounded number of
// times, however it arrives.
boost::asio::awaitable<boost::system::error_code> readRequestHeader(boost::asio::ip::tcp::socket& socket,
                                                                   RequestBuffer& buffer, RequestParser& parser,
                                                                   WorkerHeads& heads);

// What readRequestHeader returns for a head that the budget shed: answered
// as one too large, but counted apart.
inline const boost::system::error_code headShed = make_error_code(boost::system::errc::not_enough_memory);

} // namespace skarnveld
