#include "platform/service_notify.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#ifdef __linux__
#include "support/temp_folder.hpp"

#include <cstdlib>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace skarnveld {
namespace {

using namespace std::string_literals;

// `lead` followed by `count` times 'x'.
std::string led(char lead, std::size_t count) {
    std::string text(count + 1, 'x');
    text[0] = lead;
    return text;
}

TEST(NotifySocketPath, TakesAPathOrAnAbstractNameThatFits) {
    const std::string longest = led('/', 106);  // with its zero, the 108 bytes of sun_path
    struct Case {
        std::string value;
        std::optional<std::string> path;
    } cases[] = {
        {"/run/systemd/notify", "/run/systemd/notify"s},
        {"@/org/freedesktop/systemd1/notify/42", "\0/org/freedesktop/systemd1/notify/42"s},
        {longest, longest},
        {led('/', 107), std::nullopt},
        {led('@', 107), led('\0', 107)},
        {led('@', 108), std::nullopt},
        {"", std::nullopt},
        {"@", std::nullopt},
        {"run/relative", std::nullopt},
        {"vsock:2:1234", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(notifySocketPath(c.value), c.path) << c.value;
}

#ifdef __linux__
// A datagram socket bound to `path` (its bytes as notifySocketPath gives them).
int boundDatagramSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '\0' ? 0 : 1));
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(ServiceNotifier, SendsOneDatagramPerMessageToAPathOrAnAbstractName) {
    testing::TempFolder folder;
    const std::string abstractName = "@skarnveld-notify-test-" + std::to_string(::getpid());
    const std::vector<std::string> names = {(folder.path() / "notify").string(), abstractName};
    for (const auto& name : names) {
        int receiver = boundDatagramSocket(*notifySocketPath(name));
        ASSERT_GE(receiver, 0) << name;
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        ServiceNotifier notifier;
        ::unsetenv("NOTIFY_SOCKET");
        ASSERT_TRUE(notifier.active());
        EXPECT_FALSE(notifier.send("READY=1")) << name;
        EXPECT_FALSE(notifier.send("STATUS=0 bridges open")) << name;
        char buffer[256];
        for (const char* expected : {"READY=1", "STATUS=0 bridges open"}) {
            const auto got = ::recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT);
            ASSERT_GT(got, 0) << name << ": nothing arrived";
            EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), expected) << name;
        }
        ::close(receiver);
    }
}

TEST(ServiceNotifier, WithoutTheVariableItIsInactiveAndABadAddressFails) {
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(ServiceNotifier().active());
    ::setenv("NOTIFY_SOCKET", "relative", 1);
    ServiceNotifier notifier;
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_TRUE(notifier.active());
    EXPECT_EQ(notifier.send("READY=1"), std::errc::invalid_argument);
}
#endif

} // namespace
} // namespace skarnveld
