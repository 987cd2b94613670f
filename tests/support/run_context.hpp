#pragma once
// Driving an io_context from a test's own thread, for tests whose results
// are posted to it from threads of their own.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace skarnveld::testing {

// Runs what is ready on `context` now.
inline void runReady(boost::asio::io_context& context) {
    context.restart();  // a context that ran out of work stays stopped
    context.poll();
}

// Runs `context` until `done()`, or 20 s pass.
template <typename Condition>
void runUntil(boost::asio::io_context& context, Condition done) {
    using namespace std::chrono_literals;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < until) {
        context.restart();
        context.run_for(10ms);
    }
}

// Runs `context` until every slot holds a result, or 20 s pass.
template <typename Result>
void runUntilFilled(boost::asio::io_context& context,
                    const std::vector<std::shared_ptr<std::optional<Result>>>& slots) {
    runUntil(context, [&] {
        for (auto& slot : slots)
            if (!*slot) return false;
        return true;
    });
}

} // namespace skarnveld::testing
