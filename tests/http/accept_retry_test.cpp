#include "http/accept_loop.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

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
