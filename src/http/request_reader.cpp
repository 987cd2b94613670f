#include "http/request_reader.hpp"

#include "ascii.hpp"
#include "net/as_tuple.hpp"

#include <algorithm>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace skarnveld {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Stands for the first byte of a hidden field name: a token character, so the
// line still parses, and the name is then none the library knows.
constexpr char hiddenNameMark = '~';

bool isHiddenName(std::string_view name) {
    return equalsIgnoringAsciiCase(name, "connection") || equalsIgnoringAsciiCase(name, "proxy-connection");
}

// Walks the complete lines of a request header as they arrive, in the
// buffer the parser reads from, and hides the names of the Connection
// lines before the parser sees them.
class ConnectionNameHider {
public:
    // `bytes` starts where the parser will read next; the lines before
    // `scanned_` have been seen already. Lines are seen whole or not at all.
    void hide(std::span<char> bytes, RequestParser& parser) {
        while (!headerEnded_) {
            std::string_view rest(bytes.data() + scanned_, bytes.size() - scanned_);
            auto end = rest.find("\r\n");
            if (end == std::string_view::npos) return;
            std::string_view line = rest.substr(0, end);
            if (!startLineSeen_) {
                startLineSeen_ = true;
            } else if (line.empty()) {
                headerEnded_ = true;
            } else if (line.front() != ' ' && line.front() != '\t') {  // not a folded continuation
                auto colon = line.find(':');
                if (colon != std::string_view::npos && isHiddenName(line.substr(0, colon))) {
                    parser.hidFieldName(fieldLines_, line.front());
                    bytes[scanned_] = hiddenNameMark;
                }
                ++fieldLines_;
            }
            scanned_ += end + 2;
        }
    }

    // The parser took `count` bytes from the front of the buffer.
    void consumed(std::size_t count) { scanned_ -= std::min(count, scanned_); }

private:
    std::size_t scanned_ = 0;
    std::size_t fieldLines_ = 0;
    bool startLineSeen_ = false;
    bool headerEnded_ = false;
};

} // namespace

void RequestParser::on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                                  boost::system::error_code& ec) {
    std::size_t index = fieldsSeen_++;
    std::string restored;
    auto hidden = std::find_if(hidden_.begin(), hidden_.end(), [&](const HiddenName& h) { return h.index == index; });
    if (hidden != hidden_.end()) {
        restored.assign(nameString.data(), nameString.size());
        restored.front() = hidden->original;
        nameString = restored;
        name = http::string_to_field(nameString);
    }
    try {
        get().insert(name, nameString, value);
    } catch (const std::length_error&) {
        ec = http::error::header_limit;
    }
}

asio::awaitable<boost::system::error_code> readRequestHeader(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                                            RequestParser& parser) {
    ConnectionNameHider hider;
    for (;;) {
        boost::system::error_code ec;
        if (buffer.size() > 0) {
            auto data = buffer.data();
            hider.hide({static_cast<char*>(data.data()), data.size()}, parser);
            std::size_t used = parser.put(data, ec);
            buffer.consume(used);
            hider.consumed(used);
            if (!ec && parser.is_header_done()) co_return ec;
            if (ec && ec != http::error::need_more) co_return ec;
        }
        auto [readError, n] =
            co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), asTuple);
        if (readError == asio::error::eof)
            co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
        if (readError) co_return readError;
        buffer.commit(n);
    }
}

} // namespace skarnveld
