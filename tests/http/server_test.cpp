#include "http/server.hpp"

#include "base/ascii.hpp"
#include "http/head_memory.hpp"
#include "listener/listen_free.hpp"

#include "support/live_server.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

namespace skarnveld {
namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using testing::LiveServer;
using testing::RawClient;

// The 999 set by the handler gives way to 3, the size of "abc". A HEAD reply still states that
// length but leaves the body out, while a 304 has neither length nor body. Connection: close
// appears only when keepAlive is false.
TEST(SerializeReply, WritesStatusFieldsDateLengthAndBody) {
    http::fields fields;
    fields.set("Access-Control-Allow-Origin", "*");
    fields.set("Content-Type", "text/plain; charset=utf-8");
    fields.set("Content-Length", "999");  // the server frames the body itself
    const char* date = "Sun, 06 Nov 1994 08:49:37 GMT";
    struct Case {
        unsigned status;
        bool head;
        bool keepAlive;
        const char* expected;
    } cases[] = {
        {200, false, true,
         "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 3\r\n\r\nabc"},
        {426, true, true,
         "HTTP/1.1 426 Upgrade Required\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 3\r\n\r\n"},
        {304, false, false,
         "HTTP/1.1 304 Not Modified\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(serializeReply(c.status, fields, "abc", c.head, c.keepAlive, date), c.expected);
}

TEST(Server, TakeoverHandsOverTheSocketWithBytesReadPastTheRequest) {
    LiveServer live([](Response& response, const Request& request) -> asio::awaitable<void> {
        if (request.path != "/take") {
            response.write("plain");
            co_return;
        }
        auto taken = response.takeOver();
        std::string reply = "got:" + taken->bytesRead;
        // as_tuple returns a write error as a value, so a client that has gone does not make the
        // handler throw. The local reply string stays alive in the coroutine frame until the write
        // is done.
        co_await asio::async_write(taken->socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    });
    RawClient client("127.0.0.1", live.port());
    // Head and extra bytes go out in one send, so that the server's read can run past the end of
    // the request.
    ASSERT_TRUE(client.send("GET /take HTTP/1.1\r\nHost: x\r\n\r\nEXTRA bytes"));
    EXPECT_EQ(client.readUntilClose(), "got:EXTRA bytes");  // no HTTP reply after the takeover
}

// Every worker takes connections, whether each accepts on a listener of its
// own or one listener hands them out in turn.
TEST(Server, ConnectionsAreSpreadOverTheWorkers) {
    // The handler uses both objects by reference from the server's threads. They are declared
    // before the server so that they are destroyed after it.
    std::mutex mutex;
    std::set<std::thread::id> threads;
    LiveServer live([&](Response& response, const Request&) -> asio::awaitable<void> {
        {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        response.write("ok");
        co_return;
    });
    for (int i = 0; i < 64; ++i) {
        RawClient client("127.0.0.1", live.port());
        // Connection: close makes the server end the connection, without which readUntilClose
        // would keep waiting.
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        EXPECT_NE(client.readUntilClose().find("\r\n\r\nok"), std::string::npos);
    }
    // The server is still running here, so the set is read under the lock as well.
    std::lock_guard lock(mutex);
    // If each connection picked one of two threads at random, all 64 would land on the same one
    // with a chance of 1 in 2^63.
    EXPECT_EQ(threads.size(), 2u);
}

// A listener that cannot share its port is served by this thread alone,
// and stop() ends serving either way.
TEST(Server, AListenerThatSharesNothingIsServedAndStopped) {
    asio::io_context acceptContext{1};
    // Port 0 lets the system choose a free port, which the next line reads back. The acceptor
    // listens from its construction on, so clients can connect before serve() has started.
    tcp::acceptor listener(acceptContext, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int port = listener.local_endpoint().port();
    Server server([](Response& response, const Request&) -> asio::awaitable<void> {
        response.write("plain");
        co_return;
    }, 2);
    // Starts as an error, so the check at the end passes only if serve() has returned and reported
    // success.
    boost::system::error_code result = asio::error::fault;
    // serve() blocks until the server is stopped, hence the separate thread.
    std::thread serving([&] { result = server.serve(listener); });
    for (int i = 0; i < 4; ++i) {
        RawClient client("127.0.0.1", port);
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        EXPECT_NE(client.readUntilClose().find("plain"), std::string::npos);
    }
    // Posted so that stop() runs on the thread that runs the listener's context, not on this one.
    asio::post(acceptContext, [&] { server.stop(); });
    // The join also makes it valid to read result, which the other thread writes.
    serving.join();
    EXPECT_FALSE(result) << result.message();
}

// The hook that says serving has begun runs once, on serve()'s thread,
// whether each worker accepts on a listener of its own or this thread
// accepts for all; when it runs, requests are answered.
TEST(Server, TheServingHookRunsOnceOnTheServingThreadEitherWay) {
    for (bool sharedPort : {true, false}) {
        asio::io_context acceptContext{1};
        const auto loopback = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        tcp::acceptor listener = sharedPort ? std::move(*listenTcp(acceptContext, "127.0.0.1:0").listener)
                                            : tcp::acceptor(acceptContext, loopback);
        const int port = listener.local_endpoint().port();
        Server server([](Response& response, const Request&) -> asio::awaitable<void> {
            response.write("served");
            co_return;
        }, 3);
        std::atomic<int> calls{0};
        std::thread::id hookThread;
        std::promise<void> called;
        std::thread serving([&] {
            server.serve(listener, [&] {
                hookThread = std::this_thread::get_id();
                if (++calls == 1) called.set_value();
            });
        });
        const bool ran = called.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(ran) << "shared port " << sharedPort;
        if (ran) {
            EXPECT_EQ(hookThread, serving.get_id());
            auto reply = testing::exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_EQ(testing::bodyOf(reply), "served") << "shared port " << sharedPort;
        }
        asio::post(acceptContext, [&] { server.stop(); });
        serving.join();
        EXPECT_EQ(calls.load(), ran ? 1 : 0);
    }
}

TEST(Server, AFailingHandlerClosesOnlyItsConnection) {
    LiveServer live([](Response& response, const Request& request) -> asio::awaitable<void> {
        if (request.path == "/throw") throw std::runtime_error("boom");
        response.write("fine");
        co_return;
    });
    RawClient bad("127.0.0.1", live.port());
    ASSERT_TRUE(bad.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The exception yields no error reply: the connection closes without a single byte.
    EXPECT_EQ(bad.readUntilClose(), "");
    // A new connection shows that the server outlived the exception.
    auto reply = testing::exchange(live.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(testing::bodyOf(reply), "fine");
}

TEST(Server, FieldsAreFrozenOnceTheStatusIsWritten) {
    LiveServer live([](Response& response, const Request&) -> asio::awaitable<void> {
        response.set("X-One", "1");
        response.set("X-One", "2");  // replaces
        response.writeStatus(404);
        response.writeStatus(500);   // ignored: the first status stands
        response.set("X-Late", "no");
        // Only status and fields are frozen; the body can still be written after them.
        response.write("gone");
        co_return;
    });
    auto reply = testing::exchange(live.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(testing::statusOf(reply), 404);
    EXPECT_EQ(testing::headerValue(reply, "X-One"), "2");
    EXPECT_FALSE(testing::headerValue(reply, "X-Late"));
    EXPECT_EQ(testing::bodyOf(reply), "gone");
}

TEST(Server, BodiesAreDiscardedSmallOnesKeepTheConnectionHugeOnesCloseIt) {
    LiveServer live([](Response& response, const Request& request) -> asio::awaitable<void> {
        response.write(request.path);
        co_return;
    });
    // A small body, framed either way, is read past: the request behind it
    // on the same connection is answered.
    const struct {
        const char* framing;
        std::string fieldsAndBody;
    } smallBodies[] = {
        {"length", "Content-Length: 1000\r\n\r\n" + std::string(1000, 'b')},
        {"chunked", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
    };
    for (const auto& c : smallBodies) {
        SCOPED_TRACE(c.framing);
        RawClient client("127.0.0.1", live.port());
        ASSERT_TRUE(client.send("POST /a HTTP/1.1\r\nHost: x\r\n" + c.fieldsAndBody +
                                "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto first = client.readResponse();
        auto second = client.readResponse();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(testing::bodyOf(*first), "/a");
        EXPECT_EQ(testing::bodyOf(*second), "/b");
    }

    RawClient huge("127.0.0.1", live.port());
    std::string big(1 << 20, 'h');
    ASSERT_TRUE(huge.send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
                          "\r\n\r\n"));
    std::thread sender([&] { huge.send(big); });
    auto reply = huge.readResponse();
    sender.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(testing::bodyOf(*reply), "/big");
    EXPECT_EQ(testing::headerValue(*reply, "Connection"), "close");
    EXPECT_TRUE(huge.closedWithin(std::chrono::seconds(5)));
}

// A request head of about `bytes` bytes for `path`, without its blank line.
std::string unfinishedHead(const std::string& path, std::size_t bytes) {
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: x\r\n";
    while (head.size() < bytes) head += "X-Fill: " + std::string(990, 'f') + "\r\n";
    return head;
}

// Waits (within a generous bound) until `done` holds.
template <class Condition>
bool waitFor(Condition done) {
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// A head's buffer doubles as it grows, so the heads below hold 32 KiB (the
// small ones), 512 KiB (the large one) and 128 KiB (the one that takes the
// budget over): the large one is the only one of its size class.
TEST(Server, TheBudgetOfUnfinishedHeadsShedsTheLargestAndAnswersTheOthers) {
    std::mutex mutex;
    std::set<std::string> handled;
    constexpr std::size_t budget = 600 * 1024;
    LiveServer live([&](Response& response, const Request& request) -> asio::awaitable<void> {
        {
            std::lock_guard lock(mutex);
            handled.insert(request.path);
        }
        response.write(request.path);
        co_return;
    }, 2, budget);
    const auto& heads = live.server().headBudget();

    RawClient small1("127.0.0.1", live.port()), small2("127.0.0.1", live.port()), large("127.0.0.1", live.port());
    ASSERT_TRUE(small1.send(unfinishedHead("/small1", 20'000)));
    ASSERT_TRUE(small2.send(unfinishedHead("/small2", 20'000)));
    ASSERT_TRUE(large.send(unfinishedHead("/large", 400'000)));
    ASSERT_TRUE(waitFor([&] { return heads.held() > 512 * 1024; })) << heads.held();
    EXPECT_LE(heads.held(), budget);
    RawClient medium("127.0.0.1", live.port());
    ASSERT_TRUE(medium.send(unfinishedHead("/medium", 100'000)));

    auto refused = large.readResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(testing::statusOf(*refused), 431);
    EXPECT_TRUE(large.closedWithin(std::chrono::seconds(5)));
    for (auto* client : {&small1, &small2, &medium}) {
        ASSERT_TRUE(client->send("\r\n"));
        auto reply = client->readResponse();
        ASSERT_TRUE(reply);
        EXPECT_EQ(testing::statusOf(*reply), 200);
    }
    EXPECT_LE(heads.held(), budget);
    std::lock_guard lock(mutex);
    EXPECT_EQ(handled, (std::set<std::string>{"/small1", "/small2", "/medium"}));
}

// Kept open after a large head, a connection waits for its next request
// with no more room than after a small one.
TEST(Server, AKeptConnectionGivesBackTheRoomOfALargeHead) {
    LiveServer live([](Response& response, const Request& request) -> asio::awaitable<void> {
        response.write(request.path);
        co_return;
    });
    const auto& heads = live.server().headBudget();
    RawClient client("127.0.0.1", live.port());
    ASSERT_TRUE(client.send(unfinishedHead("/large", 600'000) + "\r\n"));
    auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(testing::bodyOf(*reply), "/large");
    // Held again once the connection waits for its next head.
    ASSERT_TRUE(waitFor([&] { return heads.held() > 0; }));
    EXPECT_LE(heads.held(), heapHeadBytes);
    ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(testing::bodyOf(*reply), "/next");
}

// Connection lines whose values are no token list reach the handler as
// sent, names and order kept, however the header is split across reads; a
// field that merely looks like a hidden one stays what it is.
TEST(Server, ConnectionLinesReachTheHandlerWhateverTheirValue) {
    LiveServer live([](Response& response, const Request& request) -> asio::awaitable<void> {
        std::string seen;
        // The outer loop goes by name, so the text groups the lines by name and keeps their sent
        // order within each group. That is why "connection=upgrade" comes before the tilde line,
        // although it was sent after it.
        for (std::string_view name : {"Connection", "~onnection", "Proxy-Connection", "Content-Length"}) {
            for (const auto field : request.header)
                if (equalsIgnoringAsciiCase(field.nameText, name))
                    seen += std::string(field.nameText) + "=" + std::string(field.value) + "\n";
        }
        response.write(seen);
        co_return;
    });
    const std::string header = "GET /f HTTP/1.1\r\nHost: x\r\nConnection: keep-alive;x\r\n~onnection: tilde\r\n"
                               "Proxy-Connection: \"a\" b\r\nconnection: upgrade\r\nContent-Length: 3\r\n\r\nabc";
    // The header goes out whole, byte by byte and in sevens, so names and values are cut at many
    // different places.
    for (std::size_t piece : {header.size(), std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(piece);
        RawClient client("127.0.0.1", live.port());
        for (std::size_t at = 0; at < header.size(); at += piece) {
            ASSERT_TRUE(client.send(std::string_view(header).substr(at, piece)));
            // The pause gives the server time to read each piece separately instead of several
            // merged into one.
            if (piece < header.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto reply = client.readResponse();
        ASSERT_TRUE(reply);
        EXPECT_EQ(testing::statusOf(*reply), 200) << *reply;
        EXPECT_EQ(testing::bodyOf(*reply), "Connection=keep-alive;x\nconnection=upgrade\n~onnection=tilde\n"
                                           "Proxy-Connection=\"a\" b\nContent-Length=3\n");
        EXPECT_EQ(testing::headerValue(*reply, "Connection"), "close");  // the first line cannot be read
    }
}

} // namespace
} // namespace skarnveld
