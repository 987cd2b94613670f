#include "support/burst_trial.hpp"

#include "support/tcp_peers.hpp"
#include "support/ws_frames.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace skarnveld::testing {
namespace {

// A destination that writes 60,000-byte chunks as fast as its connection
// takes them, from a thread of its own, while it records what it is sent.
TcpServer::Handler floodWhileRecording(Recorder& recorder) {
    return [record = recorder.handler()](NativeSocket fd) {
        std::thread flood([fd] {
            const std::string chunk = patternBytes(60000, 3);
            while (sendAll(fd, chunk)) {}  // until the connection is closed or shut
        });
        record(fd);
        ::shutdown(fd, SHUT_RDWR);
        flood.join();
    };
}

// A connected browser socket after a 101, or an invalid one.
Fd openBridge(int port, int destinationPort) {
    Fd browser(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (!browser.valid() || ::connect(browser.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    if (!sendAll(browser.get(), upgradeRequest("/to/127.0.0.1:" + std::to_string(destinationPort)))) return {};
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        char c;
        if (!waitReadable(browser.get(), std::chrono::seconds(5)) || receiveSome(browser.get(), &c, 1) != 1) return {};
        head += c;
    }
    if (head.rfind("HTTP/1.1 101 ", 0) != 0) return {};
    return browser;
}

} // namespace

std::string BurstOutcome::describe(std::size_t messageSize) const {
    if (!bridged) return "the upgrade was not answered with 101";
    std::string text = std::to_string(arrived) + " of the message's " + std::to_string(messageSize) +
                       " bytes reached the destination";
    if (!ended) text += ", and no end";
    if (arrived == messageSize && !intact) text += ", changed";
    return text;
}

BurstOutcome burstWhileFlooded(int port, const std::string& message, bool withCloseFrame,
                               std::chrono::milliseconds limit) {
    BurstOutcome outcome;
    Recorder recorder;
    TcpServer destination(floodWhileRecording(recorder));
    if (!destination.listening()) return outcome;
    Fd browser = openBridge(port, destination.port());
    if (!browser.valid()) return outcome;
    outcome.bridged = true;
    std::thread reads([fd = browser.get()] {
        char buffer[65536];
        while (receiveSome(fd, buffer, sizeof buffer) > 0) {}  // until the bridge ends, or we shut it
    });
    sendAll(browser.get(), clientFrame(0x2, message));
    if (withCloseFrame)
        sendAll(browser.get(), clientFrame(0x8, std::string("\x03\xe8", 2)));
    else
        shutdownSending(browser.get());
    outcome.ended = recorder.waitForEnd(limit);
    std::string got = recorder.waitForBytes(message.size(), std::chrono::milliseconds(0));
    shutdownBoth(browser.get());
    reads.join();
    outcome.arrived = got.size();
    outcome.intact = got == message;
    return outcome;
}

} // namespace skarnveld::testing
