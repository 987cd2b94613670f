#include "http/accept_loop.hpp"

#include <cerrno>
#include <gtest/gtest.h>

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

TEST(AcceptRetry, TemporaryErrors) {
    namespace errc = boost::system::errc;
    for (auto e : {errc::too_many_files_open, errc::too_many_files_open_in_system, errc::no_buffer_space,
                   errc::not_enough_memory, errc::connection_aborted, errc::connection_reset, errc::interrupted})
        EXPECT_TRUE(isTemporaryAcceptError(errc::make_error_code(e))) << e;
    for (auto e : {errc::bad_file_descriptor, errc::invalid_argument, errc::operation_canceled})
        EXPECT_FALSE(isTemporaryAcceptError(errc::make_error_code(e))) << e;
}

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
