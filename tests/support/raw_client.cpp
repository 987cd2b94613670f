#include "support/raw_client.hpp"

#include "support/sockets.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace skarnveld::testing {
namespace {
using Clock = std::chrono::steady_clock;
}

RawClient::RawClient(const std::string& host, int port, int receiveBuffer) {
    startSockets();
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        return;
    }
    socket_ = openTcpSocket(address.ss_family);
    if (socket_ == invalidSocket) return;
    if (receiveBuffer > 0)  // before the connection, which fixes the window's scale
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
    if (!connectTo(socket_, reinterpret_cast<sockaddr*>(&address), length)) {
        closeSocket(socket_);
        socket_ = invalidSocket;
    }
}

RawClient::~RawClient() {
    if (connected()) closeSocket(socket_);
}

bool RawClient::connected() const { return socket_ != invalidSocket; }

// One send may take just part of the bytes, so the rest is offered again until none is left. After
// false, some of the bytes may already have gone out.
bool RawClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        long long n = sendSome(socket_, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void RawClient::shutdownSend() { shutdownSending(socket_); }

// Appends what arrives before the deadline; false at end of stream, error or time-out.
bool RawClient::readMore(Clock::time_point deadline) {
    // Cut down to whole milliseconds: with 0.9 ms left the count is 0 and the read ends as timed
    // out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (!waitReadable(socket_, left)) return false;
    char buffer[65536];
    long long n = receiveSome(socket_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
}

bool RawClient::anythingArrived() {
    return !pending_.empty() || waitReadable(socket_, std::chrono::milliseconds(0));
}

std::string RawClient::readUntilClose(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    // Close, error and time-out all end the loop alike, so the caller gets the bytes but not the
    // reason.
    while (readMore(deadline)) {}
    return std::exchange(pending_, {});
}

std::optional<std::string> RawClient::readResponse(bool headRequest, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    size_t headerEnd;
    // Searches the whole buffer again after each receive, so a blank line split over two receives
    // is still found.
    while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!readMore(deadline)) return std::nullopt;
    // With the blank line at offset 40 the head is 44 bytes, and a Content-Length of 5 makes the
    // total 49.
    size_t total = headerEnd + 4;
    int status = statusOf(pending_);
    auto length = headerValue(std::string_view(pending_).substr(0, total), "Content-Length");
    // Without a Content-Length the response ends at its blank line and later bytes stay pending. A
    // 1xx status also gives its head alone; the final response comes with the next call.
    if (!headRequest && status >= 200 && status != 204 && status != 304 && length)
        total += std::strtoull(length->c_str(), nullptr, 10);
    while (pending_.size() < total)
        if (!readMore(deadline)) return std::nullopt;
    std::string response = pending_.substr(0, total);
    pending_.erase(0, total);
    return response;
}

std::optional<std::string> RawClient::readHead(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    size_t headerEnd;
    while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!readMore(deadline)) return std::nullopt;
    std::string head = pending_.substr(0, headerEnd + 4);
    pending_.erase(0, headerEnd + 4);
    return head;
}

std::optional<std::string> RawClient::readExactly(std::size_t size, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (pending_.size() < size)
        if (!readMore(deadline)) return std::nullopt;
    std::string bytes = pending_.substr(0, size);
    pending_.erase(0, size);
    return bytes;
}

// Looks at the socket alone, not at pending_. The time left is worked out anew on each pass, so a
// peer that keeps sending cannot hold the call past its limit.
bool RawClient::closedWithin(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (!waitReadable(socket_, left)) return false;
        char buffer[4096];
        long long n = receiveSome(socket_, buffer, sizeof buffer);
        if (n <= 0) return true;
    }
}

std::string exchange(int port, std::string_view request, bool headRequest) {
    RawClient client("127.0.0.1", port);
    if (!client.connected() || !client.send(request)) return {};
    return client.readResponse(headRequest).value_or("");
}

std::optional<std::string> headerValue(std::string_view response, std::string_view name) {
    auto end = response.find("\r\n\r\n");
    std::string_view head = response.substr(0, end);
    // Starts at the first line break, which skips the status line. Without a blank line the whole
    // text counts as head.
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos) {
        size_t lineStart = at + 2;
        size_t lineEnd = head.find("\r\n", lineStart);
        std::string_view line = head.substr(lineStart, lineEnd == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : lineEnd - lineStart);
        auto colon = line.find(':');
        auto sameLetter = [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        };
        // The length test comes first and keeps std::equal inside the line; a line without a colon
        // gives npos and does not match.
        if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), sameLetter)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            return std::string(value);
        }
        at = lineEnd;
    }
    return std::nullopt;
}

std::string bodyOf(std::string_view response) {
    auto end = response.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(response.substr(end + 4));
}

// "HTTP/1.1 200" is just 12 characters: the space is at 8 and the code is the three from 9.
// Without a space, npos + 1 wraps to 0, and "HTT" converts to 0.
int statusOf(std::string_view response) {
    if (response.size() < 12 || response.substr(0, 5) != "HTTP/") return 0;
    auto space = response.find(' ');
    return std::atoi(std::string(response.substr(space + 1, 3)).c_str());
}

} // namespace skarnveld::testing
