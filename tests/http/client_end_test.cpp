// A request's wait for slow work, raced with its client's end over a
// loopback pair: which ends of the client end the wait, and which leave the
// work to finish and be answered.

#include "http/response.hpp"

#include "net/as_tuple.hpp"
#include "support/loopback_pair.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace skarnveld {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Work that ends when the test releases it (7), or gives nothing when
// cancelled.
struct HeldWork {
    explicit HeldWork(asio::io_context& context) : timer(context, std::chrono::steady_clock::time_point::max()) {}
    asio::steady_timer timer;
    bool released = false;

    void release() {
        released = true;
        timer.cancel();
    }
};

asio::awaitable<std::optional<int>> held(HeldWork& work) {
    co_await work.timer.async_wait(asTuple);
    if (!work.released) co_return std::nullopt;
    co_return 7;
}

TEST(ClientEnd, TheClientsEndOrResetEndsTheWaitAndTheReply) {
    struct Case {
        const char* client;
        std::function<void(tcp::socket&)> act;
    } cases[] = {
        {"shuts its sending side", [](tcp::socket& peer) { peer.shutdown(tcp::socket::shutdown_send); }},
        {"closes", [](tcp::socket& peer) { peer.close(); }},
        {"resets",
         [](tcp::socket& peer) {
             peer.set_option(asio::socket_base::linger(true, 0));
             peer.close();
         }},
#ifdef __linux__
        // Linux tells the end behind bytes not read yet.
        {"sends more, then closes",
         [](tcp::socket& peer) {
             asio::write(peer, asio::buffer(std::string("GET /next HTTP/1.1\r\n")));
             peer.close();
         }},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        asio::io_context context;
        auto [server, peer] = testing::loopbackPair(context);
        RequestBuffer buffer;
        Response response(server, buffer);
        HeldWork work(context);
        std::optional<std::optional<int>> outcome;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> { outcome = co_await response.unlessClientEnds(held(work)); },
            asio::detached);
        context.poll();  // waiting for both now
        c.act(peer);
        context.run_for(20s);  // ends when both sides have: the work only once cancelled
        ASSERT_TRUE(outcome) << "the wait went on after the client had ended";
        EXPECT_FALSE(*outcome);
        EXPECT_FALSE(work.released);
        EXPECT_TRUE(response.endsWithoutReply());
    }
}

TEST(ClientEnd, AClientThatStaysOrSendsMoreGetsTheWorksResult) {
    for (bool sendsMore : {false, true}) {
        SCOPED_TRACE(sendsMore ? "sends more" : "sends nothing");
        asio::io_context context;
        auto [server, peer] = testing::loopbackPair(context);
        RequestBuffer buffer;
        Response response(server, buffer);
        HeldWork work(context);
        std::optional<std::optional<int>> outcome;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> { outcome = co_await response.unlessClientEnds(held(work)); },
            asio::detached);
        context.poll();
        if (sendsMore) asio::write(peer, asio::buffer(std::string("GET /next HTTP/1.1\r\n")));
        // Time for the bytes to be seen, and taken for an end if they were
        // to be; then the work ends.
        context.run_for(100ms);
        EXPECT_FALSE(outcome) << "the wait ended before the work";
        work.release();
        context.run_for(20s);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, 7);
        EXPECT_FALSE(response.endsWithoutReply());
    }
}

} // namespace
} // namespace skarnveld
