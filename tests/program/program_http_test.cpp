// The running program over HTTP on loopback: the health check, the 426
// refusal, the bridge route's refusals, and how the server itself treats
// connections and requests it cannot read.

#include "support/child_process.hpp"
#include "support/log_lines.hpp"
#include "support/raw_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace skarnveld::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view plainText = "text/plain; charset=utf-8";
const std::string upgradeRequiredBody =
    "skarnveld: WebSocket endpoint — connect with the game client, or GET /ping\n";
const std::string noDestinationBody = "skarnveld: no destination — the client must dial /to/<host>:<port>\n";
const std::string notAllowedBody = "skarnveld: destination host not allowed\n";

// The fields that make a request an upgrade request. There is deliberately no
// Sec-WebSocket-Key: a handshake refuses such a request before any
// destination is dialled, so these tests never reach out beyond loopback.
constexpr std::string_view upgradeFields = "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n";

std::string request(std::string_view method, std::string_view target, std::string_view fields = "") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           std::string(fields) + "\r\n";
}

std::string pingBody(int port, std::string_view allowDesc) {
    return "skarnveld 1.4.0 pong (relay :" + std::to_string(port) + " — " + std::string(allowDesc) + ")\n";
}

void expectDate(const std::string& reply) {
    static const std::regex imfFixdate(
        R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT$)");
    auto date = headerValue(reply, "Date");
    ASSERT_TRUE(date.has_value()) << reply;
    EXPECT_TRUE(std::regex_match(*date, imfFixdate)) << *date;
}

// Status, content type, framing and body of a reply the front door wrote;
// all of those carry the cross-origin field. A HEAD reply has no body.
void expectFrontDoorReply(const std::string& reply, int status, const std::string& body, bool head = false) {
    EXPECT_EQ(statusOf(reply), status) << reply;
    EXPECT_EQ(headerValue(reply, "Content-Type"), plainText);
    EXPECT_EQ(headerValue(reply, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(headerValue(reply, "Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(bodyOf(reply), head ? "" : body);
    expectDate(reply);
}

// A refusal of the front door: the above, plus no sniffing of the text.
void expectRefusal(const std::string& reply, int status, const std::string& body) {
    expectFrontDoorReply(reply, status, body);
    EXPECT_EQ(headerValue(reply, "X-Content-Type-Options"), "nosniff");
}

// A reply the server writes itself for a request it will not hand on; the
// connection ends after it.
void expectServerRefusalAndClose(RawClient& client, int status, const std::string& body) {
    auto reply = client.readResponse();
    ASSERT_TRUE(reply.has_value()) << "no reply";
    EXPECT_EQ(statusOf(*reply), status) << *reply;
    EXPECT_EQ(headerValue(*reply, "Content-Type"), plainText);
    EXPECT_EQ(bodyOf(*reply), body);
    EXPECT_EQ(headerValue(*reply, "Connection"), "close");
    EXPECT_EQ(headerValue(*reply, "Access-Control-Allow-Origin"), std::nullopt);
    EXPECT_TRUE(client.closedWithin(seconds(3))) << "the connection stayed open";
}

// Two programs serve the whole suite: one without an allow list and one
// with the list alpha,beta.
class ProgramHttpTest : public ::testing::Test {
protected:
    enum class Which { open, guarded };

    static void SetUpTestSuite() {
        open_ = startProgram({"-listen", "127.0.0.1", "-port", "0", "-www", "off"});
        guarded_ = startProgram({"-listen", "127.0.0.1", "-port", "0", "-www", "off", "-allow", "alpha,beta"});
    }
    static void TearDownTestSuite() {
        open_.reset();
        guarded_.reset();
    }

    void SetUp() override {
        ASSERT_NE(open_, nullptr) << "the program without an allow list did not start";
        ASSERT_NE(guarded_, nullptr) << "the program with an allow list did not start";
        ASSERT_TRUE(open_->relayPort().has_value());
        ASSERT_TRUE(guarded_->relayPort().has_value());
    }

    // Whatever a test sent, both programs go on serving.
    void TearDown() override {
        if (!open_ || !guarded_) return;
        for (Which which : {Which::open, Which::guarded}) {
            std::string reply = exchange(port(which), request("GET", "/ping"));
            EXPECT_EQ(bodyOf(reply), pingBody(port(which), desc(which))) << "no longer serving: " << reply;
        }
    }

    static int port(Which which) { return *(which == Which::open ? open_ : guarded_)->relayPort(); }
    static std::string desc(Which which) { return which == Which::open ? "any host" : "allow alpha,beta"; }
    static ChildProcess& guarded() { return *guarded_; }

private:
    static inline std::unique_ptr<ChildProcess> open_;
    static inline std::unique_ptr<ChildProcess> guarded_;
};

// ---------------------------------------------------------------------------
// Health check.

TEST_F(ProgramHttpTest, PingAnswersWhateverTheMethodQueryOrSpelling) {
    struct Case {
        Which which;
        std::string request;
    } cases[] = {
        {Which::open, request("GET", "/ping")},
        {Which::guarded, request("GET", "/ping")},
        {Which::open, request("OPTIONS", "/ping")},
        {Which::open, request("DELETE", "/ping")},
        {Which::open, request("GET", "/ping?x=1")},
        {Which::open, request("GET", "/%70ing")},
        // An upgrade request for /ping is a health check, not an upgrade.
        {Which::guarded, request("GET", "/ping", upgradeFields)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        std::string reply = exchange(port(c.which), c.request);
        expectFrontDoorReply(reply, 200, pingBody(port(c.which), desc(c.which)));
        EXPECT_EQ(headerValue(reply, "Upgrade"), std::nullopt);
    }
}

TEST_F(ProgramHttpTest, PingBodyOfPostIsDroppedAndTheConnectionGoesOn) {
    RawClient client("127.0.0.1", port(Which::open));
    ASSERT_TRUE(client.connected());
    const std::string expected = pingBody(port(Which::open), "any host");
    ASSERT_TRUE(client.send(request("POST", "/ping", "Content-Type: text/plain\r\nContent-Length: 11\r\n") +
                            "hello world"));
    auto first = client.readResponse();
    ASSERT_TRUE(first.has_value());
    expectFrontDoorReply(*first, 200, expected);

    // Body bytes left unread would spoil this request.
    ASSERT_TRUE(client.send(request("GET", "/ping")));
    auto second = client.readResponse();
    ASSERT_TRUE(second.has_value());
    expectFrontDoorReply(*second, 200, expected);
}

TEST_F(ProgramHttpTest, PingHeadHasTheFieldsOfGetAndNoBody) {
    RawClient client("127.0.0.1", port(Which::open));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(request("HEAD", "/ping")));
    auto head = client.readResponse(/*headRequest=*/true);
    ASSERT_TRUE(head.has_value());
    expectFrontDoorReply(*head, 200, pingBody(port(Which::open), "any host"), /*head=*/true);

    // Any body bytes after the HEAD reply would show up in front of this one.
    ASSERT_TRUE(client.send(request("GET", "/ping")));
    auto next = client.readResponse();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->substr(0, 15), "HTTP/1.1 200 OK") << *next;
}

// ---------------------------------------------------------------------------
// Everything else without a game page: 426.

TEST_F(ProgramHttpTest, NonUpgradeRequestsGetUpgradeRequired) {
    const std::string cases[] = {
        request("GET", "/"),
        request("GET", "/ping/"),
        request("GET", "/PING"),
        request("POST", "/index.html", "Content-Length: 0\r\n"),
        // Under /to/ but not an upgrade request: half the fields, or none.
        request("GET", "/to/alpha:80"),
        request("GET", "/to/alpha:80", "Connection: Upgrade\r\n"),
        request("GET", "/to/alpha:80", "Upgrade: websocket\r\n"),
        // A token list that starts with a comma holds no token at all.
        request("GET", "/to/alpha:80", "Connection: , Upgrade\r\nUpgrade: websocket\r\n"),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        std::string reply = exchange(port(Which::guarded), c);
        expectRefusal(reply, 426, upgradeRequiredBody);
        EXPECT_EQ(headerValue(reply, "Upgrade"), std::nullopt);
    }
    EXPECT_EQ(upgradeRequiredBody.size(), 77u);
}

// ---------------------------------------------------------------------------
// Upgrade requests: destination and allow list.

TEST_F(ProgramHttpTest, UpgradeRequestsAreCheckedForDestinationAndAllowList) {
    // An acceptable destination goes on to the WebSocket handshake; these
    // requests carry no key, so the handshake refuses them and nothing is
    // ever dialled.
    const std::string handshakeRefusal = "Bad Request\n";
    struct Case {
        Which which;
        std::string method;
        std::string target;
        int status;
        std::optional<std::string> body;
    } cases[] = {
        {Which::open, "GET", "/", 400, noDestinationBody},
        {Which::open, "GET", "/to/h", 400, noDestinationBody},
        // The destination is checked before anything of the handshake.
        {Which::guarded, "POST", "/to/h", 400, noDestinationBody},
        {Which::guarded, "GET", "/to/alpha%25zz:80", 400, noDestinationBody},
        {Which::guarded, "GET", "/to/zeta:80", 403, notAllowedBody},
        {Which::guarded, "GET", "/to/alphabet:80", 403, notAllowedBody},
        {Which::guarded, "GET", "/to/ALPHA:80", 400, handshakeRefusal},
        {Which::guarded, "GET", "/to/beta%3A80", 400, handshakeRefusal},
        // Decoded once by the server and once more as a destination.
        {Which::guarded, "GET", "/to/alpha%253A80", 400, handshakeRefusal},
        {Which::open, "GET", "/to/127.0.0.1:9", 400, handshakeRefusal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        std::string reply = exchange(port(c.which), request(c.method, c.target, upgradeFields));
        expectRefusal(reply, c.status, *c.body);
        bool fromHandshake = c.body == handshakeRefusal;
        EXPECT_EQ(headerValue(reply, "Sec-Websocket-Version").has_value(), fromHandshake) << reply;
    }
    EXPECT_EQ(noDestinationBody.size(), 69u);
    EXPECT_EQ(notAllowedBody.size(), 40u);
}

TEST_F(ProgramHttpTest, RefusedHostIsLoggedOncePerSpelling) {
    RawClient client("127.0.0.1", port(Which::guarded));
    ASSERT_TRUE(client.connected());
    for (std::string_view host : {"delta", "delta", "delta", "Delta"}) {
        ASSERT_TRUE(client.send(request("GET", "/to/" + std::string(host) + ":80", upgradeFields)));
        auto reply = client.readResponse();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(statusOf(*reply), 403);
    }
    // Each line is queued before its reply and the log writes in order, so
    // once the last is in the pipe every one before it is too.
    const std::string lastLine = "refused disallowed host \"Delta\" (see -allow)\n";
    ASSERT_TRUE(guarded().waitForStderr(lastLine, seconds(5))) << guarded().stderrText();
    const std::string& log = guarded().stderrText();
    const auto messages = messagesAfterStartUp(log);
    auto count = [&messages](const std::string& message) { return std::count(messages.begin(), messages.end(), message); };
    EXPECT_EQ(count("refused disallowed host \"delta\" (see -allow)"), 1) << log;
    EXPECT_EQ(count("refused disallowed host \"Delta\" (see -allow)"), 1) << log;
}

// ---------------------------------------------------------------------------
// The server itself.

TEST_F(ProgramHttpTest, ServerWideOptionsIsAnsweredWithoutTheHandler) {
    std::string reply = exchange(port(Which::open), "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(statusOf(reply), 200) << reply;
    EXPECT_EQ(headerValue(reply, "Content-Length"), "0");
    EXPECT_EQ(bodyOf(reply), "");
    EXPECT_EQ(headerValue(reply, "Access-Control-Allow-Origin"), std::nullopt);
}

TEST_F(ProgramHttpTest, PipelinedRequestsAreAnsweredInOrder) {
    RawClient client("127.0.0.1", port(Which::open));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(request("GET", "/ping") + request("GET", "/")));
    auto first = client.readResponse();
    auto second = client.readResponse();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    expectFrontDoorReply(*first, 200, pingBody(port(Which::open), "any host"));
    expectRefusal(*second, 426, upgradeRequiredBody);
}

TEST_F(ProgramHttpTest, ConnectionClosesOnlyWhenTheRequestSaysSo) {
    struct Case {
        std::string request;
        bool closes;
    } cases[] = {
        {"GET /ping HTTP/1.0\r\n\r\n", true},
        {request("GET", "/ping", "Connection: close\r\n"), true},
        {request("GET", "/ping"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RawClient client("127.0.0.1", port(Which::open));
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c.request));
        auto reply = client.readResponse();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(statusOf(*reply), 200) << *reply;
        EXPECT_EQ(bodyOf(*reply), pingBody(port(Which::open), "any host"));
        if (c.closes) {
            EXPECT_EQ(headerValue(*reply, "Connection"), "close");
            EXPECT_TRUE(client.closedWithin(seconds(3)));
        } else {
            EXPECT_EQ(headerValue(*reply, "Connection"), std::nullopt);
            EXPECT_FALSE(client.closedWithin(milliseconds(300)));
        }
    }
}

// A Connection field that is not a clean token list is still well-formed
// HTTP: the request reaches the front door, which reads the field line by
// line as a token list. The connection then ends after the reply, since what
// the client meant by such a line is unknown.
TEST_F(ProgramHttpTest, ConnectionFieldsThatAreNoTokenListReachTheFrontDoor) {
    const std::string handshake = "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        std::string method, target, fields;
        int status;
        std::string body;  // empty: not checked
    } cases[] = {
        {"GET", "/ping", "Connection: keep-alive;x\r\n", 200, pingBody(port(Which::open), "any host")},
        {"GET", "/ping", "Connection: upgrade;q=1\r\n" + handshake, 200, pingBody(port(Which::open), "any host")},
        {"GET", "/", "Connection: \"upgrade\"\r\n" + handshake, 426, upgradeRequiredBody},
        {"GET", "/to/127.0.0.1:1", "Connection: up grade\r\n" + handshake + key, 426, upgradeRequiredBody},
        {"GET", "/to/127.0.0.1:1", "Connection: upgrade;q=1\r\n" + handshake + key, 426, upgradeRequiredBody},
        // A spoilt first line, then a good one: an upgrade request.
        {"GET", "/to/nowhere", "Connection: keep-alive;x\r\nConnection: upgrade\r\n" + handshake + key, 400,
         noDestinationBody},
        {"GET", "/to/127.0.0.1:1", "Connection: keep-alive;x\r\nConnection: upgrade\r\n" + handshake, 400,
         "Bad Request\n"},  // the handshake's refusal: no key
        {"POST", "/to/127.0.0.1:1", "Connection: \"x\"\r\nConnection: Upgrade\r\n" + handshake + key, 405,
         "Method Not Allowed\n"},
        {"GET", "/to/127.0.0.1:1", "Connection: keep-alive;x\r\nConnection: upgrade\r\n" + handshake + key, 101, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + "\n" + c.fields);
        RawClient client("127.0.0.1", port(Which::open));
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(request(c.method, c.target, c.fields)));
        auto reply = c.status == 101 ? client.readHead() : client.readResponse();
        ASSERT_TRUE(reply.has_value()) << "no reply";
        EXPECT_EQ(statusOf(*reply), c.status) << *reply;
        if (!c.body.empty()) {
            EXPECT_EQ(bodyOf(*reply), c.body);
        }
        if (c.status != 101) {
            EXPECT_EQ(headerValue(*reply, "Access-Control-Allow-Origin"), "*");  // the front door's reply
            EXPECT_EQ(headerValue(*reply, "Connection"), "close");
        }
        EXPECT_TRUE(client.closedWithin(seconds(3)));  // after a reply, or when the dial fails
    }
}

TEST_F(ProgramHttpTest, UnreadableRequestsGetBadRequestAndClose) {
    const std::string cases[] = {
        "GARBAGE\r\n\r\n",
        request("GET", "/%zz"),
        "GET /ping HTTP/1.1\r\n\r\n",  // HTTP/1.1 without Host
        request("GET", "/ping", "no colon in this field\r\n"),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        RawClient client("127.0.0.1", port(Which::open));
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(c));
        expectServerRefusalAndClose(client, 400, "400 Bad Request");
    }
}

TEST_F(ProgramHttpTest, HeaderLimitIsOneMebibyte) {
    // A single field of 64 KiB or more is refused like an over-long header,
    // even inside the limit; it must never take the program down.
    struct Case {
        int fields;
        size_t eachBytes;
        int status;
    } cases[] = {
        {16, 60 * 1024, 200},
        {1, 100 * 1024, 431},
        {1, (size_t{1} << 20) + 100 * 1024, 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fields) + " x " + std::to_string(c.eachBytes));
        std::string fields;
        for (int i = 0; i < c.fields; ++i)
            fields += "X-Big-" + std::to_string(i) + ": " + std::string(c.eachBytes, 'a') + "\r\n";
        RawClient client("127.0.0.1", port(Which::open));
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(request("GET", "/ping", fields)));
        if (c.status == 200) {
            auto reply = client.readResponse();
            ASSERT_TRUE(reply.has_value());
            expectFrontDoorReply(*reply, 200, pingBody(port(Which::open), "any host"));
        } else {
            expectServerRefusalAndClose(client, 431, "431 Request Header Fields Too Large");
        }
    }
}

} // namespace
} // namespace skarnveld::testing
