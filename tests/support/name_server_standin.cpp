#include "support/name_server_standin.hpp"

#include "base/ascii.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace skarnveld::testing {

namespace {

// The question's name, lower case and dotted, and where the question ends
// (after its type and class); nothing for a message that is no query.
std::optional<std::pair<std::string, std::size_t>> questionOf(const std::uint8_t* message, std::size_t size) {
    // The header is 12 bytes long. The top bit of byte 2 marks a response, and bytes 4 and 5 hold
    // the number of questions, which must be exactly one.
    if (size < 12 || (message[2] & 0x80) || message[4] != 0 || message[5] != 1) return std::nullopt;
    std::string name;
    std::size_t at = 12;
    while (at < size && message[at] != 0) {
        std::size_t length = message[at];
        // Labels hold at most 63 bytes; larger values include compression pointers, which are
        // refused here. The labels 3 "www" 4 "test" 0 start at byte 12 and put the closing zero at
        // byte 21, so the question ends at 26.
        if (length > 63 || at + 1 + length > size) return std::nullopt;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(message + at + 1), length);
        at += 1 + length;
    }
    at += 1 + 4;  // the root label, the type and the class
    if (at > size) return std::nullopt;
    return std::pair{asciiLower(name), at};
}

} // namespace

NameServerStandIn::NameServerStandIn(std::string address, std::string quietPrefix)
    : address_(std::move(address)), quietPrefix_(std::move(quietPrefix)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(53);
    if (fd_ < 0 || ::inet_pton(AF_INET, address_.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // The message is built before close(), which could change errno.
        failure_ = "cannot serve UDP on " + address_ + ":53: " + std::strerror(errno);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

NameServerStandIn::~NameServerStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

// Counts are kept under the lower-case name without a final dot, so `name` must be given in that
// form.
int NameServerStandIn::queriesFor(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto found = queries_.find(name);
    return found == queries_.end() ? 0 : found->second;
}

void NameServerStandIn::serve() {
    std::uint8_t message[1500];
    while (!stop_) {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;  // looks at stop_ every 50 ms
        sockaddr_in peer{};
        socklen_t peerSize = sizeof peer;
        ssize_t n = ::recvfrom(fd_, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&peer), &peerSize);
        if (n <= 0) continue;
        auto question = questionOf(message, static_cast<std::size_t>(n));
        if (!question) continue;
        auto& [name, end] = *question;
        {
            // Counting comes before the quiet check, so unanswered queries are counted too.
            std::lock_guard lock(mutex_);
            ++queries_[name];
        }
        if (name.starts_with(quietPrefix_)) continue;  // never answered
        std::uint16_t type = static_cast<std::uint16_t>(message[end - 4] << 8 | message[end - 3]);
        // The header (the query's id; a response, recursion available, no
        // error), the question as asked, and for A one answer: 127.0.0.1.
        std::string reply(reinterpret_cast<const char*>(message), end);
        reply[2] = static_cast<char>(0x80 | (message[2] & 0x01));
        reply[3] = static_cast<char>(0x80);
        reply[6] = 0;
        // Other types, such as AAAA, get a reply without error and without answers.
        reply[7] = type == 1 ? 1 : 0;
        // The reply was cut at the end of the question, so the counts of the later sections must
        // be zero, even if the query carried an additional record.
        for (int i = 8; i < 12; ++i) reply[i] = 0;
        if (type == 1) {
            // C0 0C points back to the name at byte 12. Type 1, class 1, a lifetime of 0 and a
            // length of 4 precede the address.
            const unsigned char answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
            reply.append(reinterpret_cast<const char*>(answer), sizeof answer);
        }
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerSize);
    }
}

} // namespace skarnveld::testing
