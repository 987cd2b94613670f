#include "front/destination.hpp"

#include "http/request_target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {
namespace {

using namespace std::string_literals;

struct AcceptCase {
    std::string path;
    std::string host;
    std::uint16_t port;
};

TEST(DestFromPath, AcceptsHostAndPort)
{
    // 253 characters is the longest host accepted; RefusesBadHosts holds the other side of the
    // limit with 254.
    const std::string longestHost(253, 'a');
    // The host keeps its case, while the port may carry one plus sign and leading zeros, so
    // "+065535" gives 65535. Escapes are decoded in host and port alike: "%67ame%48ost:3%30" reads
    // as gameHost and port 30.
    const AcceptCase cases[] = {
        {"/to/gamehost:3000", "gamehost", 3000},
        {"/to/GameHost:03000", "GameHost", 3000},
        {"/to/gamehost:+3000", "gamehost", 3000},
        {"/to/10.0.0.5:3000", "10.0.0.5", 3000},
        {"/to/h:1", "h", 1},
        {"/to/h:65535", "h", 65535},
        {"/to/h:000000000000000080", "h", 80},
        {"/to/h:+065535", "h", 65535},
        {"/to/.:80", ".", 80},
        {"/to/-:80", "-", 80},
        {"/to/a..b:80", "a..b", 80},
        {"/to/-a-.9.:80", "-a-.9.", 80},
        {"/to/" + longestHost + ":80", longestHost, 80},
        // A second decoding: "%253A" in the target arrives here as "%3A".
        {"/to/h%3A80", "h", 80},
        {"/to/h%3a80", "h", 80},
        {"/to/%67ame%48ost:3%30", "gameHost", 30},
    };
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(c.path);
        std::optional<Destination> dest = destFromPath(c.path);
        // Must be an ASSERT, since the lines below dereference the optional.
        ASSERT_TRUE(dest.has_value());
        EXPECT_EQ(dest->host, c.host);
        EXPECT_EQ(dest->port, c.port);
    }
}

TEST(DestFromPath, RefusesMissingOrMalformedParts)
{
    // The prefix has to match in case and stand at the very start, and neither host nor port may
    // be empty. In "/to/h%3A" the colon appears only by decoding, which leaves a port of no
    // characters.
    const std::vector<std::string> cases = {
        "",
        "/",
        "/to",
        "/to/",
        "to/gamehost:3000",
        "/TO/gamehost:3000",
        "/To/gamehost:3000",
        "/tox/gamehost:3000",
        "/x/to/gamehost:3000",
        "/to/gamehost:",
        "/to/:80",
        "/to/:",
        "/to/gamehost",
        "/to/h%3A",
        "/to/%3A80",
    };
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(destFromPath(path).has_value());
    }
}

TEST(DestFromPath, RefusesBadPorts)
{
    // The host in front is a valid one, so the port alone causes each refusal. Zero is refused in
    // every spelling here, and 65536 is one past the largest port.
    const std::vector<std::string> ports = {
        "0", "00000", "+0", "-0", "65536", "065536", "99999", "-1", "-80", "+", "-", "++80",
        "+-80", " 80", "80 ", "8 0", "80/", "80/x", "0x50", "1e3", "80.0", "1_000",
        "99999999999",  // eleven digits
        "4294967377",   // 2^32 + 81: must not wrap around to 81
        "18446744073709551697",  // 2^64 + 81
        "\xEF\xBC\x98\xEF\xBC\x90",  // full-width "80"
    };
    for (const std::string& port : ports) {
        SCOPED_TRACE(testing::PrintToString(port));
        EXPECT_FALSE(destFromPath("/to/gamehost:" + port).has_value());
    }
}

TEST(DestFromPath, RefusesBadHosts)
{
    // The s suffix on "a\0b" keeps all three bytes; a plain literal would end at the null byte and
    // test the valid host "a". In "a%4" the colon that follows cannot complete the escape.
    const std::vector<std::string> hosts = {
        "a_b",
        "[::1]",
        "::1",
        "a:b",
        "a b",
        "a/b",
        "a%2Fb",  // "%252F" in the target: a slash after the second decoding
        "a%00b",
        "a\0b"s,
        "a%b",
        "a%4",
        "caf\xC3\xA9",
        "caf%C3%A9",
        "\xFF",
        "a*b",
        "a+b",
        std::string(254, 'a'),
    };
    for (const std::string& host : hosts) {
        // Prints the host quoted and escaped, so null and non-ASCII bytes can be read in a failure
        // message.
        SCOPED_TRACE(testing::PrintToString(host));
        EXPECT_FALSE(destFromPath("/to/" + host + ":80").has_value());
    }
}

// From the raw request target through the server's decoding to the
// destination, as a client's URL actually arrives.
TEST(DestFromPath, AfterRequestTargetDecoding)
{
    struct Case {
        std::string_view target;
        bool accepted;
    };
    // "%253A" becomes "%3A" in parseRequestTarget and ":" in destFromPath. "%25253A" still holds
    // "%3A" after both, so no colon separates host and port. A final slash ends up in the port as
    // "3000/", which is no number.
    const Case cases[] = {
        {"/to/gamehost:3000?x=1", true},
        {"/to/gamehost%3A3000", true},
        {"/to/gamehost%253A3000", true},
        {"/to/gamehost%25253A3000", false},  // a third decoding never happens
        {"/to/game%2Fhost:3000", false},
        {"/to/game%252Fhost:3000", false},
        {"/to/game%25host:3000", false},
        {"/to/gamehost:3000/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target));
        std::optional<RequestTarget> target = parseRequestTarget(c.target);
        // The refused cases must parse too, so that the refusal comes from destFromPath and not
        // from the target parser.
        ASSERT_TRUE(target.has_value());
        std::optional<Destination> dest = destFromPath(target->path);
        ASSERT_EQ(dest.has_value(), c.accepted);
        if (dest) {
            EXPECT_EQ(dest->host, "gamehost");
            EXPECT_EQ(dest->port, 3000);
        }
    }
}

} // namespace
} // namespace skarnveld
