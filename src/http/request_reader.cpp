#include "http/request_reader.hpp"

#include "base/ascii.hpp"
#include "net/as_tuple.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <span>
#include <string_view>

namespace skarnveld {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Stands for the first byte of a hidden field name: a token character, so the
// line still parses, and the name is then none the library knows.
constexpr char hiddenNameMark = '~';
constexpr std::string_view hiddenNames[] = {"connection", "proxy-connection"};

bool isHiddenName(std::string_view name) {
    return std::any_of(std::begin(hiddenNames), std::end(hiddenNames),
                       [name](std::string_view hidden) { return equalsIgnoringAsciiCase(name, hidden); });
}

// Walks the complete lines of a request header as they arrive, in the
// buffer the parser reads from, and hides the names of the Connection
// lines before the parser sees them. A line is searched for its end only
// in the bytes that arrived since the last search, so a long line that
// comes in many pieces is still read once.
class ConnectionNameHider {
public:
    // `bytes` starts where the parser will read next; the lines before
    // `lineStart_` have been seen already. Lines are seen whole or not at all.
    void hide(std::span<char> bytes, RequestParser& parser) {
        while (!headerEnded_) {
            std::string_view rest(bytes.data() + lineStart_, bytes.size() - lineStart_);
            // The line's end ("\r\n") may straddle the bytes searched last time.
            std::size_t from = searched_ > 0 ? searched_ - 1 : 0;
            auto end = rest.find("\r\n", from);
            if (end == std::string_view::npos) {
                searched_ = rest.size();
                return;
            }
            std::string_view line = rest.substr(0, end);
            if (!startLineSeen_) {
                startLineSeen_ = true;
            } else if (line.empty()) {
                headerEnded_ = true;
            } else if (line.front() != ' ' && line.front() != '\t') {  // not a folded continuation
                auto colon = line.find(':');
                if (colon != std::string_view::npos && isHiddenName(line.substr(0, colon))) {
                    parser.hidFieldName(fieldLines_, line.front());
                    bytes[lineStart_] = hiddenNameMark;
                }
                ++fieldLines_;
            }
            lineStart_ += end + 2;
            searched_ = 0;
        }
    }

    // The parser took `count` bytes from the front of the buffer (never
    // more than the complete lines seen).
    void consumed(std::size_t count) { lineStart_ -= std::min(count, lineStart_); }

private:
    std::size_t lineStart_ = 0;  // where the first line not yet seen whole starts
    std::size_t searched_ = 0;   // how much of that line holds no line end
    std::size_t fieldLines_ = 0;
    bool startLineSeen_ = false;
    bool headerEnded_ = false;
};

// The library's reads take at least this much room.
constexpr std::size_t smallestRead = 512;

} // namespace

void RequestParser::on_request_impl(http::verb, beast::string_view methodString, beast::string_view target,
                                    int version, boost::system::error_code&) {
    head_.setRequestLine(methodString, target, static_cast<unsigned>(version));
}

void RequestParser::on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) {
    ec = http::error::bad_version;  // a request parser never reads a status line
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                                  boost::system::error_code& ec) {
    if (nameString.size() > maxFieldPartBytes || value.size() > maxFieldPartBytes) {
        ec = http::error::header_limit;
        return;
    }
    std::size_t index = fieldsSeen_++;
    if (nextHidden_ < hidden_.size() && hidden_[nextHidden_].index == index) {
        // A hidden name is one of two short ones; put its first byte back.
        std::array<char, 16> restored{};
        std::size_t size = std::min(nameString.size(), restored.size());
        std::copy_n(nameString.data(), size, restored.data());
        restored[0] = hidden_[nextHidden_++].original;
        std::string_view restoredName(restored.data(), size);
        head_.addField(http::string_to_field(restoredName), restoredName, value);
        return;
    }
    head_.addField(name, nameString, value);
}

std::size_t RequestParser::on_body_impl(beast::string_view body, boost::system::error_code&) {
    bodyBytes_ += body.size();
    return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code&) {
    bodyBytes_ += body.size();
    return body.size();
}

asio::awaitable<boost::system::error_code> readRequestHeader(asio::ip::tcp::socket& socket, RequestBuffer& buffer,
                                                            RequestParser& parser, WorkerHeads& heads) {
    ConnectionNameHider hider;
    // A shed comes on this thread: at once when this head grows past the
    // budget as the largest, or while the read below waits (the only time
    // this coroutine is suspended), or just after that read has completed.
    HeadHold hold(heads, [&socket] {
        boost::system::error_code ignored;
        socket.cancel(ignored);
    });
    giveBackLargeRoom(buffer);  // room left large by a body or by pipelined requests
    std::size_t parsed = 0;     // of this head
    for (;;) {
        boost::system::error_code ec;
        if (buffer.size() > 0) {
            auto data = buffer.data();
            hider.hide({static_cast<char*>(data.data()), data.size()}, parser);
            std::size_t used = parser.put(data, ec);
            buffer.consume(used);
            hider.consumed(used);
            parsed += used;
            bool done = !ec && parser.is_header_done();
            if ((done ? parsed : parsed + buffer.size()) > parser.headLimit()) co_return http::error::header_limit;
            if (done) {
                giveBackLargeRoom(buffer);
                co_return ec;
            }
            if (ec && ec != http::error::need_more) co_return ec;
        }
        // Grown by doubling its room, not the library's way of doubling what
        // it holds: what a head holds is then a power of two, and the room
        // never more than twice the head.
        if (buffer.capacity() - buffer.size() < smallestRead)
            buffer.reserve(std::max(2 * buffer.capacity(), smallestRead));
        auto room = buffer.prepare(beast::read_size(buffer, 65536));
        hold.holds(buffer.capacity());
        if (hold.shed()) co_return headShed;  // it was the largest
        auto [readError, n] = co_await socket.async_read_some(room, asTuple);
        if (hold.shed()) co_return headShed;
        if (readError == asio::error::eof)
            co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
        if (readError) co_return readError;
        buffer.commit(n);
    }
}

} // namespace skarnveld
