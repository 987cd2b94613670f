#include "http/accept_loop.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include "support/no_more_descriptors.hpp"
#endif

namespace skarnveld {
namespace {

TEST(AcceptRetry, DelayStartsAt5msDoublesAndStopsAtOneSecond) {
    using std::chrono::milliseconds;
    std::vector<long> seen;
    milliseconds delay{0};
    for (int i = 0; i < 10; ++i) {
        delay = nextAcceptDelay(delay);
        seen.push_back(static_cast<long>(delay.count()));
    }
    EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

// Out of descriptors while idle connections are being shed, the loop
// tries again at once, then a millisecond apart; other failures back off.
TEST(AcceptRetry, ShortOfDescriptorsWhileSheddingItTriesAgainAtOnce) {
    struct Step {
        enum { fail, shedFail, accepted } what;
        long pauseMs;  // after a failure
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    } cases[] = {
        {"other failures back off",
         {{Step::fail, 5}, {Step::fail, 10}, {Step::fail, 20}, {Step::accepted, 0}, {Step::fail, 5}}},
        {"shedding: at once, then a millisecond apart",
         {{Step::shedFail, 0}, {Step::shedFail, 1}, {Step::shedFail, 1}, {Step::accepted, 0}, {Step::shedFail, 0}}},
        {"the kinds mixed: each goes on with its own",
         {{Step::fail, 5}, {Step::shedFail, 0}, {Step::shedFail, 1}, {Step::fail, 10}, {Step::shedFail, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcceptRetries retries;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            if (c.steps[i].what == Step::accepted)
                retries.accepted();
            else
                EXPECT_EQ(retries.failed(c.steps[i].what == Step::shedFail).count(), c.steps[i].pauseMs);
        }
    }
}

// The lines about a lasting shortage come no more often than the back-off
// would have made them, however many loops see it how often.
TEST(SpacedLines, ALineAtOnceThen5msThenDoublingToOneSecondAfreshAfterAQuietSecond) {
    struct Case {
        std::string name;
        std::vector<std::pair<int, bool>> seenAtMs;  // when the shortage is seen, and whether a line is due
    } cases[] = {
        {"lines 5 ms, 10 ms, 20 ms ... apart",
         {{0, true}, {0, false}, {3, false}, {5, true}, {14, false}, {15, true}, {34, false}, {35, true}}},
        {"never more than a second apart",
         {{0, true}, {5, true}, {15, true}, {35, true}, {75, true}, {155, true}, {315, true}, {635, true},
          {1275, true}, {2000, false}, {2275, true}, {3000, false}, {3275, true}}},
        {"a shortage not seen for a second starts afresh",
         {{0, true}, {5, true}, {8, false}, {2000, true}, {2001, false}, {2005, true}}},
    };
    const auto start = SpacedLines::Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpacedLines lines;
        for (const auto& [at, due] : c.seenAtMs)
            EXPECT_EQ(lines.due(start + std::chrono::milliseconds(at)), due) << "at " << at << " ms";
    }
}

TEST(AcceptRetry, LackOfDescriptorsAsTheSystemReportsIt) {
    struct Case {
        int code;
        const char* name;
        bool lacks;
    } cases[] = {
#ifdef _WIN32
        {WSAEMFILE, "WSAEMFILE", true},
        {ERROR_TOO_MANY_OPEN_FILES, "ERROR_TOO_MANY_OPEN_FILES", true},
        {WSAENOBUFS, "WSAENOBUFS", false},
        {ERROR_NO_SYSTEM_RESOURCES, "ERROR_NO_SYSTEM_RESOURCES", false},
        {WSAECONNRESET, "WSAECONNRESET", false},
#else
        {EMFILE, "EMFILE", true},
        {ENFILE, "ENFILE", true},
        {ENOBUFS, "ENOBUFS", false},
        {ENOMEM, "ENOMEM", false},
        {ECONNABORTED, "ECONNABORTED", false},
#endif
    };
    for (const auto& c : cases)
        EXPECT_EQ(lacksDescriptors({c.code, boost::system::system_category()}), c.lacks) << c.name;
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Out of descriptors, a connection waiting to be accepted cannot be taken:
// the loop pauses and tries again instead of ending, takes the connection
// once descriptors are back, and ends only when it is stopped. (Not with the
// sanitizers, whose runtime needs descriptors of its own.)
TEST(AcceptRetry, OutOfDescriptorsTheLoopWaitsAndAcceptsOnceTheyAreBack) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    using namespace std::chrono_literals;
    asio::io_context context{1};
    tcp::acceptor listener(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto address = listener.local_endpoint();
    auto accepted = std::make_shared<int>(0);
    auto ended = std::make_shared<std::optional<boost::system::error_code>>();
    AcceptLoop loop(
        std::move(listener), [&context]() -> asio::io_context& { return context; },
        [accepted](tcp::socket) { ++*accepted; });
    loop.run([ended](std::exception_ptr, boost::system::error_code ec) { *ended = ec; });
    tcp::socket client(context);
    client.open(tcp::v4());  // its descriptor before there are none

    testing::NoMoreDescriptors noneLeft;
    ASSERT_TRUE(noneLeft.lowered());
    client.connect(address);  // completed by the system, waiting to be accepted
    context.run_for(200ms);
    EXPECT_EQ(*accepted, 0);
    EXPECT_FALSE(ended->has_value()) << "the loop ended: " << ended->value().message();

    noneLeft.restore();
    for (int i = 0; i < 300 && *accepted == 0; ++i) context.run_for(10ms);
    EXPECT_EQ(*accepted, 1) << "the waiting connection was not taken once descriptors were back";
    EXPECT_FALSE(ended->has_value());

    loop.stop();
    for (int i = 0; i < 300 && !ended->has_value(); ++i) context.run_for(10ms);
    ASSERT_TRUE(ended->has_value()) << "stop() did not end the loop";
    EXPECT_FALSE(isTemporaryAcceptError(**ended)) << ended->value().message();
}

// A loop that can shed holds a spare descriptor: out of descriptors, the
// connection waiting is accepted in the spare's place, kept when room is
// coming, closed at once when none is, never left waiting in the queue.
TEST(AcceptRetry, OutOfDescriptorsTheWaitingConnectionIsTakenInTheSparesPlace) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    using namespace std::chrono_literals;
    for (bool roomComing : {true, false}) {
        SCOPED_TRACE(roomComing ? "room is coming" : "no room is coming");
        asio::io_context context{1};
        tcp::acceptor listener(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto address = listener.local_endpoint();
        auto started = std::make_shared<std::vector<tcp::socket>>();
        auto asked = std::make_shared<int>(0);
        auto ended = std::make_shared<std::optional<boost::system::error_code>>();
        AcceptLoop loop(
            std::move(listener), [&context]() -> asio::io_context& { return context; },
            [started](tcp::socket socket) { started->push_back(std::move(socket)); },
            [asked, roomComing] {
                ++*asked;
                return AcceptLoop::Shedding{roomComing, true};
            });
        loop.run([ended](std::exception_ptr, boost::system::error_code ec) { *ended = ec; });
        tcp::socket client(context);
        client.open(tcp::v4());  // its descriptor before there are none

        bool closed = false;
        {
            testing::NoMoreDescriptors noneLeft;
            ASSERT_TRUE(noneLeft.lowered());
            client.connect(address);  // completed by the system, waiting to be accepted
            client.non_blocking(true);
            for (int i = 0; i < 300 && started->empty() && !closed; ++i) {
                context.run_for(10ms);
                char byte;
                boost::system::error_code ec;
                client.read_some(asio::buffer(&byte, 1), ec);
                closed = ec && ec != asio::error::would_block;
            }
        }
        EXPECT_GE(*asked, 1) << "no shed was asked for";
        if (roomComing) {
            ASSERT_EQ(started->size(), 1u) << "the waiting connection was not taken";
            EXPECT_EQ(started->front().remote_endpoint(), client.local_endpoint());
            EXPECT_FALSE(closed);
        } else {
            EXPECT_TRUE(started->empty());
            EXPECT_TRUE(closed) << "the waiting connection was neither taken nor closed";
        }
        EXPECT_FALSE(ended->has_value()) << "the loop ended: " << ended->value().message();
        loop.stop();
        for (int i = 0; i < 300 && !ended->has_value(); ++i) context.run_for(10ms);
        EXPECT_TRUE(ended->has_value()) << "stop() did not end the loop";
    }
}
#endif

// The errors as the networking library hands them over: the system's own
// codes in the system category.
TEST(AcceptRetry, TemporaryErrorsAsTheSystemReportsThem) {
    struct Case {
        int code;
        const char* name;
        bool temporary;
    } cases[] = {
#ifdef _WIN32
        // Winsock, from creating the socket to accept into or from AcceptEx.
        {WSAEMFILE, "WSAEMFILE", true},
        {WSAENOBUFS, "WSAENOBUFS", true},
        {WSAECONNRESET, "WSAECONNRESET", true},
        {WSAECONNABORTED, "WSAECONNABORTED", true},
        {WSAEINTR, "WSAEINTR", true},
        // The completion port: NT status codes as Win32 codes.
        {ERROR_CONNECTION_ABORTED, "ERROR_CONNECTION_ABORTED", true},
        {ERROR_TOO_MANY_OPEN_FILES, "ERROR_TOO_MANY_OPEN_FILES", true},
        {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY", true},
        {ERROR_OUTOFMEMORY, "ERROR_OUTOFMEMORY", true},
        {ERROR_NO_SYSTEM_RESOURCES, "ERROR_NO_SYSTEM_RESOURCES", true},
        {ERROR_NONPAGED_SYSTEM_RESOURCES, "ERROR_NONPAGED_SYSTEM_RESOURCES", true},
        {ERROR_PAGED_SYSTEM_RESOURCES, "ERROR_PAGED_SYSTEM_RESOURCES", true},
        {ERROR_COMMITMENT_LIMIT, "ERROR_COMMITMENT_LIMIT", true},
        {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED (the listener closed)", false},
        {WSAENOTSOCK, "WSAENOTSOCK", false},
        {WSAEINVAL, "WSAEINVAL", false},
        {WSAEOPNOTSUPP, "WSAEOPNOTSUPP", false},
#else
        {EMFILE, "EMFILE", true},
        {ENFILE, "ENFILE", true},
        {ENOBUFS, "ENOBUFS", true},
        {ENOMEM, "ENOMEM", true},
        {ECONNABORTED, "ECONNABORTED", true},
        {ECONNRESET, "ECONNRESET", true},
        {EINTR, "EINTR", true},
        {EBADF, "EBADF", false},
        {EINVAL, "EINVAL", false},
        {ENOTSOCK, "ENOTSOCK", false},
        {ECANCELED, "ECANCELED", false},
#endif
    };
    for (const auto& c : cases)
        EXPECT_EQ(isTemporaryAcceptError({c.code, boost::system::system_category()}), c.temporary) << c.name;
}

} // namespace
} // namespace skarnveld
