#include "net/shut_window_watch.hpp"

namespace skarnveld {

bool unacknowledgedLimitShouldHold(const SendState& state) {
    const bool windowShut = state.unacknowledgedSegments == 0 && state.notSentBytes > 0;
    // An answered probe counts until its answer is in: one may be out.
    const bool peerAnswers = state.unansweredProbes <= 1;
    return !(windowShut && peerAnswers);
}

bool ShutWindowWatch::start(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
    // A limit nobody can take off would end peers that only stopped reading.
    if (!sendState(socket) || limitUnacknowledgedTime(socket, limit)) return false;
    limit_ = limit;
    on_ = true;
    return true;
}

bool ShutWindowWatch::follow(boost::asio::ip::tcp::socket& socket) {
    if (limit_.count() == 0) return false;
    auto state = sendState(socket);
    if (!state) return false;
    const bool hold = unacknowledgedLimitShouldHold(*state);
    // Zero takes the limit off: the system's own retransmission limit holds.
    if (hold != on_ && !limitUnacknowledgedTime(socket, hold ? limit_ : std::chrono::milliseconds(0))) on_ = hold;
    return state->notSentBytes > 0;
}

} // namespace skarnveld
