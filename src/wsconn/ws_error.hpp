#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

namespace skarnveld {

// Why a WebSocket operation failed.
struct WsError {
    enum class Kind {
        closed,       // the peer closed (closeCode, reason), or the stream ended (1006)
        protocol,     // a frame broke the protocol; reason is what the peer was told
        timeout,      // a control frame could not get the write lock in time
        closeSent,    // a close frame has been written; no more sends
        readLimit,    // a length beyond the largest signed 64-bit count
        outOfMemory,  // a message larger than the memory the process can get
        network,      // the connection failed; reason is the system's text
    };
    Kind kind = Kind::network;
    std::uint16_t closeCode = 0;
    std::string reason;
    boost::system::error_code error;  // network: the system's own, which tells a reset from a peer gone quiet

    static WsError closed(std::uint16_t code, std::string reason) { return {Kind::closed, code, std::move(reason), {}}; }
    static WsError protocol(std::string reason) { return {Kind::protocol, 0, std::move(reason), {}}; }
    static WsError network(boost::system::error_code ec) { return {Kind::network, 0, ec.message(), ec}; }
    static WsError of(Kind kind) { return {kind, 0, {}, {}}; }

    // The failure text: "websocket: close sent", "websocket: RSV1 set", ...
    std::string message() const;
};

} // namespace skarnveld
