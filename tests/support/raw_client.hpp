#pragma once
// A plain TCP client on loopback that sends exact bytes and reads what comes
// back, with time limits, for tests of what goes over the wire.

#include "support/sockets.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace skarnveld::testing {

class RawClient {
public:
    // Connects to `host` (an IP literal) and `port`; check connected().
    // A `receiveBuffer` of more than 0 bytes bounds the system's receive
    // queue, so that a client that stops reading stalls the sender soon.
    RawClient(const std::string& host, int port, int receiveBuffer = 0);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const;
    bool send(std::string_view bytes);
    // Reads until the peer closes or the time is up; all bytes received.
    std::string readUntilClose(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Reads one HTTP response whose body length is given by Content-Length
    // (or none for a HEAD request / bodiless status); nothing on time-out.
    std::optional<std::string> readResponse(bool headRequest = false,
                                             std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Reads up to the blank line that ends a response head and returns the
    // head (blank line included); body bytes already read stay pending for
    // the next read. Nothing on time-out.
    std::optional<std::string> readHead(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // The next `size` bytes; nothing on time-out or end of stream.
    std::optional<std::string> readExactly(std::size_t size,
                                           std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Whether the peer has closed (a read gives end of stream or an error)
    // within `limit`; unread data before the close is skipped.
    bool closedWithin(std::chrono::milliseconds limit);
    // Whether anything has arrived (bytes or the end of the stream) that was
    // not read yet, without waiting.
    bool anythingArrived();
    void shutdownSend();

private:
    bool readMore(std::chrono::steady_clock::time_point deadline);
    NativeSocket socket_ = invalidSocket;
    std::string pending_;
};

// One request on a new connection; the whole response, or "" on failure.
std::string exchange(int port, std::string_view request, bool headRequest = false);

// The value of a header field in a raw response (first match, name
// case-insensitive), or nothing.
std::optional<std::string> headerValue(std::string_view response, std::string_view name);
// The body of a raw response: everything after the blank line.
std::string bodyOf(std::string_view response);
// The status code from the status line, or 0.
int statusOf(std::string_view response);

} // namespace skarnveld::testing
