#include "churned_bridge.hpp"

namespace skarnveld::soak {

void ChurnedBridge::fail(const std::string& kind, const std::string& detail) {
    if (failed) return;
    failed = true;
    report_->fail(kind, detail);
    error_code ignored;
    browser.socket.close(ignored);
    if (dest) dest->close(ignored);
    poke();
}

asio::awaitable<bool> ChurnedBridge::reach(int port, Peer& peer, const Peer::Handler& attach,
                                           Clock::time_point deadline) {
    std::string name = peer.expect(attach);
    auto error = co_await browser.open(port, peer.port(), deadline);
    if (!error.empty()) {
        fail("upgrade failed", "bridge " + std::to_string(number) + ": " + error);
        co_return false;
    }
    if (auto sent = co_await browser.sendBytes(name, deadline)) {
        fail("upgrade failed", "bridge " + std::to_string(number) + ": first message: " + sent.message());
        co_return false;
    }
    co_return true;
}

bool ChurnedBridge::attach(tcp::socket socket) {
    if (failed) return false;
    dest.emplace(std::move(socket));
    attached = true;
    poke();
    return true;
}

void ChurnedBridge::destPartDone() {
    if (!destReaderDone || !destWriterDone || destDone) return;
    error_code ignored;
    dest->close(ignored);
    destDone = true;
    poke();
}

asio::awaitable<void> ChurnedBridge::answerClose(std::span<std::uint8_t> buffer, error_code& ec) {
    if (!closeSent && !finSent && !writing && browser.socket.is_open()) {
        closeSent = true;
        co_await browser.sendRaw(closeFrame());
    }
    for (int i = 0; i < 1000; ++i) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await readSome(browser.socket, buffer);
        if (ec || n == 0) break;
    }
}

} // namespace skarnveld::soak
