#pragma once
// How many connections wait, completed by the system, in the accept queues
// of the listeners on a local TCP port. Asked of the kernel's socket
// diagnostics for listeners only (a listener's receive queue is its accept
// queue), which costs the same however many other sockets the machine has.
// Linux only.

#include <cstddef>
#include <cstdint>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace skarnveld::testing {

// Summed over every listener on `port`, IPv4 and IPv6 (one per worker
// where they share it); nothing when none listens there or the kernel
// could not be asked.
inline std::optional<std::size_t> acceptQueueLength(int port) {
    int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0) return std::nullopt;
    std::size_t waiting = 0;
    bool listening = false, answered = true;
    for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        struct {
            nlmsghdr head;
            inet_diag_req_v2 request;
        } ask{};
        ask.head.nlmsg_len = sizeof ask;
        ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        ask.request.sdiag_family = family;
        ask.request.sdiag_protocol = IPPROTO_TCP;
        ask.request.idiag_states = 1u << TCP_LISTEN;
        if (::send(diag, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
            answered = false;
            break;
        }
        alignas(nlmsghdr) char reply[16384];
        bool done = false;
        // Bounded: a dump of the machine's listeners ends with NLMSG_DONE.
        for (int reads = 0; !done && reads < 1000; ++reads) {
            ssize_t n = ::recv(diag, reply, sizeof reply, 0);
            if (n <= 0) {
                answered = false;
                break;
            }
            int left = static_cast<int>(n);
            for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(message, left);
                 message = NLMSG_NEXT(message, left)) {
                if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    answered = answered && message->nlmsg_type == NLMSG_DONE;
                    break;
                }
                const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
                if (ntohs(socket->id.idiag_sport) != port) continue;
                listening = true;
                waiting += socket->idiag_rqueue;
            }
        }
        if (!done) answered = false;
    }
    ::close(diag);
    if (!answered || !listening) return std::nullopt;
    return waiting;
}

} // namespace skarnveld::testing
