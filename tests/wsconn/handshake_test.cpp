#include "wsconn/handshake.hpp"

#include "http/server.hpp"
#include "support/live_server.hpp"
#include "support/raw_client.hpp"
#include "support/ws_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace skarnveld {
namespace {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::RawClient;
using testing::sampleAccept;
using testing::sampleKey;

// The beginning shared by three of the texts below. Namespace-scope strings in one file are built
// from top to bottom, so this one has to stay above those that add to it.
const std::string notWebSocket = "websocket: the client is not using the websocket protocol: ";
const std::string noConnectionToken = notWebSocket + "'upgrade' token not found in 'Connection' header";
const std::string noUpgradeToken = notWebSocket + "'websocket' token not found in 'Upgrade' header";
const std::string notGet = notWebSocket + "request method is not GET";
const std::string badVersion = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
const std::string badKey =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in "
    "length";

const std::string key15 = "AAAAAAAAAAAAAAAAAAAA";      // 15 zero bytes
const std::string key17 = "AAAAAAAAAAAAAAAAAAAAAAA=";  // 17 zero bytes

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields of a valid upgrade request, in the order they are sent.
Fields validFields() {
    return {{"Host", "127.0.0.1"},
            {"Connection", "Upgrade"},
            {"Upgrade", "websocket"},
            {"Sec-WebSocket-Version", "13"},
            {"Sec-WebSocket-Key", std::string(sampleKey)}};
}

// The valid fields without the lines named in `drop`, then `extra`.
Fields edited(const std::vector<std::string>& drop, const Fields& extra = {}) {
    Fields out;
    // Names are compared exactly, capitals included, and a name that matches nothing drops
    // nothing. A field replaced by way of `drop` and `extra` moves to the end of the request.
    for (auto& field : validFields())
        if (std::find(drop.begin(), drop.end(), field.first) == drop.end()) out.push_back(field);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

std::optional<HandshakeRefusal> check(const std::string& method, const Fields& fields) {
    RequestHead head;
    head.setRequestLine(method, "/to/example.com:80", 11);
    for (const auto& [name, value] : fields) head.addField(name, value);
    Request request{head, "/to/example.com:80", ""};
    return checkHandshakeRequest(request);
}

// A request with several faults is refused for the first one only. The order is the Connection
// token, the Upgrade token, the method, the version and last the key. Rows with more than one
// fault hold that order in place.
TEST(CheckHandshakeRequest, RefusesInTheOrderOfTheTests) {
    struct Case {
        std::string name;
        std::string method;
        Fields fields;
        unsigned status;  // 0: accepted
        std::string failure;
    };
    // The method must be GET in capitals and is the one fault that gives 405; the others give 400.
    // Version 13 may stand in a list or on a later line, but for the key just the first line
    // counts, so a good second key does not help. The key must decode to exactly 16 bytes, and
    // leaving off its padding is enough to refuse it.
    const std::vector<Case> cases = {
        {"valid", "GET", validFields(), 0, ""},
        {"no Connection token", "GET", edited({"Connection"}, {{"Connection", "keep-alive"}}), 400, noConnectionToken},
        {"no Upgrade token", "GET", edited({"Upgrade"}, {{"Upgrade", "h2c"}}), 400, noUpgradeToken},
        {"neither token, POST, no version", "POST",
         edited({"Connection", "Upgrade", "Sec-WebSocket-Version"}, {{"Connection", "close"}}), 400,
         noConnectionToken},
        {"tokens among others", "GET",
         edited({"Connection"}, {{"connection", "keep-alive, UPGRADE"}, {"Upgrade", "WebSocket"}}), 0, ""},
        {"POST", "POST", validFields(), 405, notGet},
        {"get in lower case", "get", validFields(), 405, notGet},
        {"POST before the version", "POST", edited({"Sec-WebSocket-Version"}, {{"Sec-WebSocket-Version", "8"}}), 405,
         notGet},
        {"version 8", "GET", edited({"Sec-WebSocket-Version"}, {{"Sec-WebSocket-Version", "8"}}), 400, badVersion},
        {"no version", "GET", edited({"Sec-WebSocket-Version"}), 400, badVersion},
        {"version before the key", "GET", edited({"Sec-WebSocket-Version"}, {{"Sec-WebSocket-Version", "12"}}),
         400, badVersion},
        {"8, 13", "GET", edited({"Sec-WebSocket-Version"}, {{"Sec-WebSocket-Version", "8, 13"}}), 0, ""},
        {"13 on a second line", "GET",
         edited({"Sec-WebSocket-Version"}, {{"Sec-WebSocket-Version", "8"}, {"Sec-WebSocket-Version", "13"}}), 0, ""},
        {"no key", "GET", edited({"Sec-WebSocket-Key"}), 400, badKey},
        {"empty key", "GET", edited({"Sec-WebSocket-Key"}, {{"Sec-WebSocket-Key", ""}}), 400, badKey},
        {"key not Base64", "GET", edited({"Sec-WebSocket-Key"}, {{"Sec-WebSocket-Key", "not base64 at all!!!!!!"}}),
         400, badKey},
        {"key of 15 bytes", "GET", edited({"Sec-WebSocket-Key"}, {{"Sec-WebSocket-Key", key15}}), 400, badKey},
        {"key of 17 bytes", "GET", edited({"Sec-WebSocket-Key"}, {{"Sec-WebSocket-Key", key17}}), 400, badKey},
        {"key without padding", "GET", edited({"Sec-WebSocket-Key"}, {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ"}}),
         400, badKey},
        {"only the first key counts", "GET",
         edited({"Sec-WebSocket-Key"}, {{"Sec-WebSocket-Key", key15}, {"Sec-WebSocket-Key", std::string(sampleKey)}}),
         400, badKey},
        {"any origin", "GET", edited({}, {{"Origin", "https://elsewhere.example"}}), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refusal = check(c.method, c.fields);
        if (c.status == 0) {
            // The text after << is evaluated only when the expectation fails, that is when there
            // is a refusal, so reading refusal->failure does not touch an empty optional.
            EXPECT_FALSE(refusal) << refusal->failure;
            continue;
        }
        // ASSERT rather than EXPECT, as the next lines read through the optional.
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->status, c.status);
        EXPECT_EQ(refusal->failure, c.failure);
    }
}

TEST(ChooseSubprotocol, FirstLineOnlyExactNameTrimmed) {
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> chosen;
    };
    const std::optional<std::string> binary = "binary";
    // The names in the first line are split at commas and trimmed of spaces and tabs, and empty
    // items are passed over. The match is exact: "Binary" and "binaryx" choose nothing. No match
    // is not an error; it gives an empty optional.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{""}, std::nullopt},
        {{"  "}, std::nullopt},
        {{"binary"}, binary},
        {{"x, binary"}, binary},
        {{"x,binary"}, binary},
        {{" binary "}, binary},
        {{"\tbinary\t, x"}, binary},
        {{" , binary"}, binary},
        {{"binary, x"}, binary},
        {{"Binary"}, std::nullopt},
        {{"BINARY, chat"}, std::nullopt},
        {{"chat, superchat"}, std::nullopt},
        {{"binaryx"}, std::nullopt},
        {{"bin ary"}, std::nullopt},
        {{"chat", "binary"}, std::nullopt},  // a second line is not read
        {{"binary", "chat"}, binary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.lines));
        RequestHead head;
        // With no lines the head has no such field at all, which must give the same answer as an
        // empty one.
        for (const auto& line : c.lines) head.addField("Sec-WebSocket-Protocol", line);
        EXPECT_EQ(chooseSubprotocol(upgradeSettings(), head), c.chosen);
    }
}

TEST(AcceptValue, SampleKeyGivesTheSampleAccept) {
    EXPECT_EQ(acceptValue(sampleKey), sampleAccept);
    // The key is taken exactly as received.
    const std::string_view spaced = " dGhlIHNhbXBsZSBub25jZQ==";
    // One leading space changes the hash, so acceptValue must not be relied on to trim. A caller
    // has to pass the field value without surrounding space.
    EXPECT_NE(acceptValue(spaced), sampleAccept);
}

TEST(SwitchingProtocolsResponse, ByteForByte) {
    // Without a subprotocol the line for it is left out entirely; with one it comes last, before
    // the blank line.
    EXPECT_EQ(switchingProtocolsResponse(sampleAccept, std::nullopt),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    EXPECT_EQ(switchingProtocolsResponse(sampleAccept, std::string("binary")),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: binary\r\n\r\n");
}

// The failure texts that the handler saw, shared with the server's threads.
struct Failures {
    // Guards texts, which server threads write while the test thread reads.
    std::mutex mutex;
    std::vector<std::string> texts;

    void add(std::string text) {
        std::lock_guard lock(mutex);
        texts.push_back(std::move(text));
    }
    // Waits a bounded time for `count` texts; a copy of them.
    std::vector<std::string> waitFor(std::size_t count) {
        // At most 200 rounds of 10 ms, so about two seconds.
        for (int i = 0; i < 200; ++i) {
            {
                // The inner block gives up the lock before the sleep. Holding it would keep add()
                // waiting, and the text waited for could not arrive.
                std::lock_guard lock(mutex);
                if (texts.size() >= count) return texts;
            }
            std::this_thread::sleep_for(10ms);
        }
        // On a timeout the caller gets whatever is there and must check the size itself.
        std::lock_guard lock(mutex);
        return texts;
    }
};

// The front door's part: the cross-origin field, then the handshake. An
// open connection echoes one message as binary and ends.
asio::awaitable<void> upgradeAndEcho(std::shared_ptr<Failures> failures, Response& response,
                                     const Request& request) {
    // Set before the handshake so that a refusal carries it. The 101 reply does not include it, as
    // the exact comparison further down shows.
    response.set("Access-Control-Allow-Origin", "*");
    auto result = co_await acceptWebSocket(upgradeSettings(), response, request);
    // No connection means the handshake did not succeed. The handler sends nothing of its own and
    // only records why.
    if (!result.connection) {
        failures->add(std::move(result.failure));
        co_return;
    }
    MessageType type;
    MessageBuffer message;
    auto received = co_await result.connection->receiveMessage(type, message);
    // `received` is true when receiving failed, so the handler then ends without an echo.
    if (received) co_return;
    // The view points into `message`, which lives in the coroutine and so lasts until the send has
    // finished.
    std::string_view echo = message.view();
    // Sent as binary whatever type came in. The coroutine ends after it, and the client then sees
    // the connection close, which the tests use to know that nothing more will come.
    co_await result.connection->sendBinaryMessage(echo);
}

using testing::LiveServer;

// Each test gets a new fixture, hence its own server and an empty failure list.
class HandshakeLive : public ::testing::Test {
protected:
    // Must be declared before `live`, because members are built in this order and the handler
    // copies this pointer. The copy keeps the list alive for handlers on the server's side.
    std::shared_ptr<Failures> failures = std::make_shared<Failures>();
    LiveServer live{[failures = failures](Response& response, const Request& request) {
        return upgradeAndEcho(failures, response, request);
    }};
};

std::string rawRequest(const std::string& method, const Fields& fields) {
    std::string out = method + " /to/example.com:80 HTTP/1.1\r\n";
    for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
    return out + "\r\n";
}

// Splits the part before the blank line into lines without their line ends. The last line has no
// "\r\n" left, so its end is the end of the head. For "a\r\nb" the loop starts at 0 and 3, then 6
// is past the size of 4 and it stops.
std::vector<std::string> headLines(std::string_view response) {
    std::vector<std::string> lines;
    std::string_view head = response.substr(0, response.find("\r\n\r\n"));
    for (std::size_t at = 0; at <= head.size();) {
        auto end = head.find("\r\n", at);
        if (end == std::string_view::npos) end = head.size();
        lines.emplace_back(head.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

TEST_F(HandshakeLive, RefusalsAreHttpErrorRepliesWithTheVersionField) {
    struct Case {
        std::string name;
        std::string method;
        Fields fields;
        std::string statusLine;
        std::string reason;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"POST", "POST", validFields(), "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed", notGet},
        {"version 8", "GET", edited({"Sec-WebSocket-Version"}, {{"Sec-WebSocket-Version", "8"}}),
         "HTTP/1.1 400 Bad Request", "Bad Request", badVersion},
        {"no key", "GET", edited({"Sec-WebSocket-Key"}), "HTTP/1.1 400 Bad Request", "Bad Request", badKey},
        {"key not Base64", "GET", edited({"Sec-WebSocket-Key"}, {{"Sec-WebSocket-Key", "%%%%%%%%%%%%%%%%%%%%%%%%"}}),
         "HTTP/1.1 400 Bad Request", "Bad Request", badKey},
        {"key of 15 bytes", "GET", edited({"Sec-WebSocket-Key"}, {{"Sec-WebSocket-Key", key15}}),
         "HTTP/1.1 400 Bad Request", "Bad Request", badKey},
        {"key of 17 bytes", "GET", edited({"Sec-WebSocket-Key"}, {{"Sec-WebSocket-Key", key17}}),
         "HTTP/1.1 400 Bad Request", "Bad Request", badKey},
    };
    // The index is needed because the failure list grows across the cases: after case i it must
    // hold i + 1 texts.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        RawClient client("127.0.0.1", live.port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(rawRequest(c.method, c.fields)));
        auto reply = client.readResponse();
        ASSERT_TRUE(reply);
        auto lines = headLines(*reply);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], c.statusLine);
        // Looks for whole lines anywhere in the head, so their order is free but their spelling is
        // not, including the small s in "Websocket".
        for (std::string expected : {"Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
                                     "Sec-Websocket-Version: 13", "Access-Control-Allow-Origin: *"})
            EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << "no line " << expected;
        // The client sees just the reason phrase. The detailed text goes to the handler and is
        // checked below.
        EXPECT_EQ(testing::bodyOf(*reply), c.reason + "\n");
        // The handler may record its text after the client has read the reply, so the test waits
        // for it.
        auto seen = failures->waitFor(i + 1);
        ASSERT_EQ(seen.size(), i + 1);
        EXPECT_EQ(seen.back(), c.failure);
    }
}

TEST_F(HandshakeLive, AcceptedUpgradeGetsExactly101AndAWorkingConnection) {
    const std::string plain = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    const std::string withBinary = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                                   "Sec-WebSocket-Protocol: binary\r\n\r\n";
    struct Case {
        std::string name;
        Fields fields;
        std::string response;
    };
    // An offered extension is not answered, and the Origin plays no part. "binary" on a second
    // protocol line is not seen, so the reply is the plain one, yet the upgrade still succeeds.
    const std::vector<Case> cases = {
        {"plain", validFields(), plain},
        {"8, 13", edited({"Sec-WebSocket-Version"}, {{"Sec-WebSocket-Version", "8, 13"}}), plain},
        {"13 on a second line",
         edited({"Sec-WebSocket-Version"}, {{"Sec-WebSocket-Version", "8"}, {"Sec-WebSocket-Version", "13"}}), plain},
        {"foreign origin and compression offered",
         edited({}, {{"Origin", "https://elsewhere.example"},
                     {"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"}}),
         plain},
        {"binary offered", edited({}, {{"Sec-WebSocket-Protocol", "chat, binary"}}), withBinary},
        {"Binary offered", edited({}, {{"Sec-WebSocket-Protocol", "Binary"}}), plain},
        {"binary on a second line",
         edited({}, {{"Sec-WebSocket-Protocol", "chat"}, {"Sec-WebSocket-Protocol", "binary"}}),
         plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client("127.0.0.1", live.port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(rawRequest("GET", c.fields)));
        auto reply = client.readResponse();
        ASSERT_TRUE(reply);
        // Comparing the whole reply also proves that no other field got in.
        EXPECT_EQ(*reply, c.response);
        // The connection now speaks WebSocket: one message comes back as binary.
        ASSERT_TRUE(client.send(testing::clientFrame(1, "round trip")));
        // The handler echoes one message and ends, so this returns the complete rest of the
        // stream.
        std::string rest = client.readUntilClose();
        std::size_t used = 0;
        auto frame = testing::parseServerFrame(rest, used);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, 2);
        EXPECT_EQ(frame->payload, "round trip");
        // The echo frame is the last thing sent: no close frame or other bytes follow it.
        EXPECT_EQ(used, rest.size());
    }
    // Handlers write to this list under the same lock. An accepted upgrade must not leave a
    // failure text.
    std::lock_guard lock(failures->mutex);
    EXPECT_TRUE(failures->texts.empty());
}

TEST_F(HandshakeLive, DataBeforeThe101DropsTheConnectionWithoutAReply) {
    RawClient client("127.0.0.1", live.port());
    ASSERT_TRUE(client.connected());
    // Request and frame go out in one send, so the frame's bytes are on their way before the
    // client could have seen a 101.
    ASSERT_TRUE(client.send(rawRequest("GET", validFields()) + testing::clientFrame(1, "too early")));
    // Neither a 101 nor an HTTP error is written, so the client reads nothing before the close.
    // The reason is visible only in the handler's failure text.
    EXPECT_EQ(client.readUntilClose(3s), "");
    auto seen = failures->waitFor(1);
    EXPECT_EQ(seen, std::vector<std::string>{"websocket: client sent data before handshake is complete"});
}

} // namespace
} // namespace skarnveld
