/*
 * Feeds client frames to FrameDecoder and compares what it reports with expected logs. Most tests
 * build a byte stream with clientFrame or by hand and run it through decode(), which turns the
 * events into short strings, so one vector comparison covers kinds, contents and order. The same
 * streams are then cut at many places, since the result must not depend on how bytes arrive. Other
 * tests call next() directly to look at idle(), dataBytesDue() and dataFrameLength() between
 * calls, and unmask() is compared with a plain byte loop.
 */
#include "wsconn/frame_decoder.hpp"

#include "support/ws_frames.hpp"

#include <gtest/gtest.h>

#include "support/test_bytes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace skarnveld {
namespace {
using testing::bytesOf;
using testing::patternBytes;

using testing::clientFrame;
using Kind = FrameDecoder::Event::Kind;

// Long payloads are named by size and hash so that a mismatch stays readable.
std::string describePayload(std::string_view payload) {
    // Up to 64 bytes the text itself is shown. The hash is enough for the rest because expected
    // and actual strings are made in the same run; std::hash values must not be written into the
    // tests as constants.
    if (payload.size() <= 64) return std::string(payload);
    return "<" + std::to_string(payload.size()) + " bytes #" +
           std::to_string(std::hash<std::string_view>{}(payload)) + ">";
}

std::string describeMessage(MessageType type, std::string_view payload) {
    return (type == MessageType::text ? "text:" : "binary:") + describePayload(payload);
}

// Feeds `stream` in the pieces that `cuts` (ascending positions) make, each
// piece in a buffer of its own, and writes down what the decoder reports.
// Payload events are joined into their message. Checks on the way that the
// decoder never takes more than it was given, reports needMore only with
// everything taken, and hands out payload only from the bytes just given.
std::vector<std::string> decode(std::string_view stream, const std::vector<std::size_t>& cuts) {
    std::vector<std::string> log;
    // One decoder and one message string serve all the pieces, so a head, mask or payload split by
    // a cut has to be carried over inside the decoder.
    FrameDecoder decoder;
    std::string message;
    std::size_t from = 0;
    // The loop runs once more than there are cuts; that last round takes everything from the last
    // cut to the end. With no cuts it is the whole stream in one piece.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
        // The buffer dies at the end of the round, so the decoder must not keep pointers into it.
        // It is also writable, as next() takes a span of non-const bytes.
        std::vector<std::uint8_t> piece(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                        stream.begin() + static_cast<std::ptrdiff_t>(to));
        from = to;
        std::size_t at = 0;
        bool askedForMore = false;
        // Each call takes bytes or reports an event; the bound only guards the test.
        for (std::size_t calls = 0; calls < 4 * piece.size() + 16 && !askedForMore; ++calls) {
            std::span<std::uint8_t> input(piece.data() + at, piece.size() - at);
            // A value no short piece can reach: if next() left it unwritten, the bound check below
            // would fail.
            std::size_t consumed = 12345;
            auto event = decoder.next(input, consumed);
            EXPECT_LE(consumed, input.size());
            // Going on would push `at` past the end of the piece, and the size computed for the
            // next span would wrap around.
            if (consumed > input.size()) return log;
            if (event.kind == Kind::payload) {
                EXPECT_GE(event.data.data(), input.data());
                EXPECT_LE(event.data.data() + event.data.size(), input.data() + consumed);
            }
            at += consumed;
            switch (event.kind) {
            case Kind::needMore:
                EXPECT_EQ(at, piece.size()) << "needMore with input left";
                askedForMore = true;
                // This continue belongs to the for loop, whose condition then sees askedForMore
                // and moves on to the next piece.
                continue;
            case Kind::payload:
                // Copied out now, because event.data points into the piece.
                message.append(reinterpret_cast<const char*>(event.data.data()), event.data.size());
                continue;
            case Kind::messageEnd:
                // The type is taken from the event that ends the message. A text message continued
                // by frames with opcode 0 must therefore still be reported as text.
                log.push_back(describeMessage(event.type, message));
                message.clear();
                continue;
            case Kind::ping:
                // Logged at once, while the payload of an open message is still being gathered. A
                // ping between two fragments thus stands before the message it interrupts.
                log.push_back("ping:" + std::string(event.data.begin(), event.data.end()));
                continue;
            case Kind::pong:
                // The payload of a pong is left out of the log, so these tests say nothing about
                // it.
                log.push_back("pong");
                continue;
            case Kind::close:
                // A close does not end the loop: the decoder must still ask for more before the
                // piece counts as done. With no status in the frame the code shown is 1005.
                log.push_back("close:" + std::to_string(event.closeCode) + ":" +
                              std::string(event.data.begin(), event.data.end()));
                continue;
            case Kind::protocolError:
            case Kind::readLimit: {
                log.push_back(event.kind == Kind::readLimit ? "readLimit" : "error:" + event.reason);
                // Finished: the same report again, nothing more taken.
                std::vector<std::uint8_t> more{0x81, 0x80, 1, 2, 3, 4};
                // The bytes in `more` form a complete empty text frame, 0x81 0x80 and a mask. A
                // decoder that had started afresh would take them, and `again` would not be 0.
                std::size_t again = 99;
                auto repeat = decoder.next(more, again);
                EXPECT_EQ(repeat.kind, event.kind);
                EXPECT_EQ(repeat.reason, event.reason);
                EXPECT_EQ(again, 0u);
                return log;
            }
            }
        }
        // Reached when the call bound ran out first, which means a decoder that keeps reporting
        // events without finishing its input.
        if (!askedForMore) {
            ADD_FAILURE() << "the decoder went on without asking for more";
            return log;
        }
    }
    // Shows payload that was handed out for a message whose end did not come. An unfinished
    // message with no payload bytes leaves no entry, and after an error the early return above
    // skips this line.
    if (!message.empty()) log.push_back("partial:" + describePayload(message));
    return log;
}

std::vector<std::string> decodeWhole(std::string_view stream) { return decode(stream, {}); }

// Cut positions that leave one byte in each piece: size 3 gives 1 and 2, so the pieces are 0-1,
// 1-2 and 2-3. Sizes 0 and 1 give no cuts.
std::vector<std::size_t> everyByte(std::size_t size) {
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < size; ++i) cuts.push_back(i);
    return cuts;
}

// A frame head with no payload behind it yet, for the cases where only the
// head matters.
std::string head(unsigned first, unsigned second) { return bytesOf({first, second}); }

// Checks frameHeadProblems on the two head bytes, then that the decoder reports the same text. The
// problems are listed in a fixed order: RSV bits, then opcode, length and FIN trouble, then the
// mask. inMessage decides whether a continuation or a new data frame is out of place.
TEST(FrameHeadProblems, EveryProblemAndTheirOrder) {
    struct Case {
        unsigned first, second;
        bool inMessage;
        std::string problems;
    };
    // Example: 0xF3 is binary 1111 0011, so FIN and the three RSV bits are set and the opcode is
    // 3; 0x05 has no mask bit. That makes five problems in one string. In the second byte 0xFD
    // means masked with length 125, the most a control frame may have, while 0xFE and 0xFF
    // announce the longer length forms.
    std::vector<Case> cases = {
        {0xC1, 0x85, false, "RSV1 set"},
        {0xA1, 0x85, false, "RSV2 set"},
        {0x91, 0x85, false, "RSV3 set"},
        {0x81, 0x05, false, "bad MASK"},
        {0x89, 0xFE, false, "len > 125 for control"},
        {0x8A, 0xFF, false, "len > 125 for control"},
        {0x09, 0x80, false, "FIN not set on control"},
        {0x08, 0xFE, false, "len > 125 for control, FIN not set on control"},
        {0x80, 0x80, false, "continuation after FIN"},
        {0x00, 0x80, false, "continuation after FIN"},
        {0x81, 0x80, true, "data before FIN"},
        {0x02, 0x80, true, "data before FIN"},
        {0xA1, 0x05, false, "RSV2 set, bad MASK"},
        {0xF3, 0x05, false, "RSV1 set, RSV2 set, RSV3 set, bad opcode 3, bad MASK"},
        {0x70, 0x7F, false, "RSV1 set, RSV2 set, RSV3 set, continuation after FIN, bad MASK"},
        {0x79, 0x7E, true,
         "RSV1 set, RSV2 set, RSV3 set, len > 125 for control, FIN not set on control, bad MASK"},
        {0xC1, 0x05, true, "RSV1 set, data before FIN, bad MASK"},
        // Fine heads.
        {0x81, 0x80, false, ""},
        {0x01, 0xFD, false, ""},
        {0x82, 0xFE, false, ""},
        {0x82, 0xFF, false, ""},
        {0x80, 0x80, true, ""},
        {0x00, 0x80, true, ""},
        {0x89, 0xFD, false, ""},
        {0x89, 0x80, true, ""},  // control frames may come inside a message
        {0x8A, 0x80, true, ""},
        {0x88, 0x80, true, ""},
    };
    // The opcodes with no meaning are refused with the same text inside and outside a message; the
    // message state adds nothing to it.
    for (unsigned opcode : {3u, 4u, 5u, 6u, 7u, 11u, 12u, 13u, 14u, 15u}) {
        cases.push_back({0x80 | opcode, 0x80, false, "bad opcode " + std::to_string(opcode)});
        cases.push_back({0x80 | opcode, 0x80, true, "bad opcode " + std::to_string(opcode)});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "head " << c.first << " " << c.second
                                        << (c.inMessage ? " in a message" : ""));
        EXPECT_EQ(frameHeadProblems(static_cast<std::uint8_t>(c.first), static_cast<std::uint8_t>(c.second),
                                    c.inMessage),
                  c.problems);
        // Fine heads stop here, since the decoder would go on to read lengths and payload that
        // this table does not supply.
        if (c.problems.empty()) continue;
        // The decoder refuses the same head with the same reason, whatever follows it.
        std::string stream = c.inMessage ? clientFrame(1, "par", false) : "";
        // For the cases inside a message the stream opens with an unfinished text frame. Its "par"
        // is handed out but not logged, because decode() returns at the error.
        stream += head(c.first, c.second) + patternBytes(20);
        EXPECT_EQ(decodeWhole(stream), std::vector<std::string>{"error:" + c.problems});
    }
}

TEST(FrameDecoder, CloseCodesOutsideTheAcceptedSetAreRefused) {
    for (unsigned code : {0u, 999u, 1004u, 1005u, 1006u, 1014u, 1015u, 1016u, 2000u, 2999u, 5000u, 65535u}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(closeCodeAccepted(static_cast<std::uint16_t>(code)));
        // The code goes in with its high byte first: 1004 is 0x03EC, sent as 03 EC. The reason
        // "why" is valid text, so a refusal can come from the code alone.
        std::string payload = bytesOf({code >> 8, code & 0xff}) + "why";
        EXPECT_EQ(decodeWhole(clientFrame(8, payload)),
                  std::vector<std::string>{"error:bad close code " + std::to_string(code)});
    }
    // Together with the refused list this pins the edges of the upper range: 2999 and 5000 are
    // out, 3000 and 4999 are in.
    for (unsigned code : {1000u, 1001u, 1002u, 1003u, 1007u, 1008u, 1011u, 1013u, 3000u, 3999u, 4000u, 4999u}) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(closeCodeAccepted(static_cast<std::uint16_t>(code)));
        std::string payload = bytesOf({code >> 8, code & 0xff}) + "why";
        EXPECT_EQ(decodeWhole(clientFrame(8, payload)),
                  std::vector<std::string>{"close:" + std::to_string(code) + ":why"});
    }
}

TEST(FrameDecoder, CloseReasonMustBeUtf8AndShortPayloadsMeanNoStatus) {
    struct Case {
        std::string payload;
        std::string expected;
    };
    const std::string refused = "error:invalid utf8 payload in close frame";
    // A payload of no bytes or one byte cannot hold a code and reports 1005 with no reason, even
    // when that one byte is 0x03. 03 E8 is 1000. The accepted reason has characters of two, three
    // and four bytes, and the refused ones each break UTF-8 in a different way.
    const std::vector<Case> cases = {
        {"", "close:1005:"},
        {bytesOf({0x03}), "close:1005:"},
        {bytesOf({0x03, 0xE8}), "close:1000:"},
        {bytesOf({0x03, 0xE8}) + "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
         "close:1000:caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        {bytesOf({0x03, 0xE8}) + "\xFF", refused},
        {bytesOf({0x03, 0xE8}) + "ok\xC3", refused},          // cut short
        {bytesOf({0x03, 0xE8}) + "\xC0\xAF", refused},        // overlong
        {bytesOf({0x03, 0xE8}) + "\xED\xA0\x80", refused},    // surrogate
        {bytesOf({0x03, 0xE8}) + "\xF4\x90\x80\x80", refused},  // above U+10FFFF
        // The code is looked at before the reason.
        {bytesOf({0x13, 0x88}) + "\xFF", "error:bad close code 5000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.payload));
        EXPECT_EQ(decodeWhole(clientFrame(8, c.payload)), std::vector<std::string>{c.expected});
    }
}

TEST(FrameDecoder, LengthWithTheTopBitSetIsAReadLimit) {
    std::string tooLong = bytesOf({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4});
    EXPECT_EQ(decodeWhole(tooLong), std::vector<std::string>{"readLimit"});
    // The stream stops right after the eight length bytes, with no mask key. The limit must be
    // reported from the length itself; a decoder that waited for the mask would leave the log
    // empty.
    std::string hugeFirst = bytesOf({0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(decodeWhole(hugeFirst), std::vector<std::string>{"readLimit"});

    // The largest signed count itself is fine: the decoder waits for the payload.
    std::string largest = bytesOf({0x82, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}) + "abc";
    // The mask key is four zero bytes, so "abc" comes out as it went in. It also shows that
    // payload is handed out as it arrives, long before the frame is complete.
    EXPECT_EQ(decodeWhole(largest), std::vector<std::string>{"partial:abc"});
}

TEST(FrameDecoder, MessageTotalPastTheLargestSignedCountIsAReadLimit) {
    // Three bytes already in the message, then a continuation claiming the
    // rest of the signed range and one more.
    auto continuation = [](std::uint64_t length) {
        std::string frame = bytesOf({0x80, 0xFF});
        // The 64-bit length is written with its highest byte first.
        for (int i = 7; i >= 0; --i) frame += static_cast<char>((length >> (8 * i)) & 0xff);
        // Only the mask key follows and no payload, so the outcome depends on the claimed length.
        return frame + bytesOf({9, 8, 7, 6});
    };
    const std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    std::string start = clientFrame(2, "abc", false);
    // 3 + (largest - 2) is largest + 1 and goes over. The next line's 3 + (largest - 3) is exactly
    // largest and is still accepted. The sum itself must not be done in a way that overflows
    // before it is compared.
    EXPECT_EQ(decodeWhole(start + continuation(largest - 2)), std::vector<std::string>{"readLimit"});
    EXPECT_EQ(decodeWhole(start + continuation(largest - 3)), std::vector<std::string>{"partial:abc"});

    // The total starts again with each message.
    std::string twoMessages = clientFrame(2, "abc") + clientFrame(2, "x", false) + continuation(largest - 1);
    // Here 1 + (largest - 1) just fits. Had the three bytes of "abc" still been counted, the
    // result would be readLimit.
    EXPECT_EQ(decodeWhole(twoMessages), (std::vector<std::string>{"binary:abc", "partial:x"}));
}

TEST(FrameDecoder, AfterAFailureTheDecoderStaysFinished) {
    FrameDecoder decoder;
    std::string stream = head(0xC1, 0x80);
    std::vector<std::uint8_t> input(stream.begin(), stream.end());
    std::size_t consumed = 0;
    auto first = decoder.next(input, consumed);
    ASSERT_EQ(first.kind, Kind::protocolError);
    EXPECT_EQ(first.reason, "RSV1 set");
    // A complete valid frame is offered after the failure, and offered again in each round. The
    // decoder has to repeat the first error with its reason and report 0 bytes consumed.
    std::string valid = clientFrame(1, "hello");
    std::vector<std::uint8_t> more(valid.begin(), valid.end());
    for (int i = 0; i < 3; ++i) {
        auto again = decoder.next(more, consumed);
        EXPECT_EQ(again.kind, Kind::protocolError);
        EXPECT_EQ(again.reason, "RSV1 set");
        EXPECT_EQ(consumed, 0u);
    }
    // A failed decoder is not idle, although no message was open when the bad head came.
    EXPECT_FALSE(decoder.idle());
}

TEST(FrameDecoder, IdleOnlyBetweenMessages) {
    FrameDecoder decoder;
    EXPECT_TRUE(decoder.idle());
    std::string stream = clientFrame(1, "ab", false) + clientFrame(0, "cd");
    std::vector<std::uint8_t> input(stream.begin(), stream.end());
    std::size_t at = 0, consumed = 0;
    for (int calls = 0; calls < 20; ++calls) {
        // Offers the rest of the stream on each call. idle() is read after each event before
        // messageEnd, so the gap between the two fragments must count as inside the message too.
        auto event = decoder.next(std::span<std::uint8_t>(input).subspan(at), consumed);
        at += consumed;
        if (event.kind == Kind::messageEnd) break;
        EXPECT_FALSE(decoder.idle()) << "inside the message after " << at << " bytes";
    }
    // Makes sure the loop ended with the whole stream taken rather than by running out of calls
    // early.
    EXPECT_EQ(at, input.size());
    EXPECT_TRUE(decoder.idle());
}

TEST(FrameDecoder, DataBytesDueCountsOnlyDataPayloadStillToCome) {
    // Offered one byte at a time: inside a data frame's payload the count is
    // what is left of it, and the frame length is known; in heads, masks and
    // control frames both are zero.
    std::string payload = patternBytes(300, 1);
    std::string stream = clientFrame(2, payload, false) + clientFrame(9, "abc") + clientFrame(0, "xy");
    std::vector<std::uint8_t> input(stream.begin(), stream.end());
    std::vector<std::uint64_t> due, lengths;
    FrameDecoder decoder;
    std::size_t at = 0;
    for (int calls = 0; at < input.size() && calls < 2000; ++calls) {
        // Some calls report an event without taking a byte. Sampling only when `at` has moved on
        // keeps one entry per stream byte, namely the counts just before that byte is taken.
        if (due.size() == at) {
            due.push_back(decoder.dataBytesDue());
            lengths.push_back(decoder.dataFrameLength());
        }
        std::size_t consumed = 0;
        decoder.next(std::span<std::uint8_t>(input).subspan(at, 1), consumed);
        at += consumed;
    }
    ASSERT_EQ(at, input.size());
    // 300 does not fit the short length form, so two more length bytes come before the mask: 2 + 2
    // + 4 = 8 entries of zero.
    std::vector<std::uint64_t> expected(8, 0);  // 2-byte head, 2-byte length, mask
    for (std::uint64_t left = 300; left > 0; --left) expected.push_back(left);
    // Two head bytes, four of mask and three of "abc". Control payload is not counted as data, so
    // these nine are zero.
    expected.insert(expected.end(), 2 + 4 + 3, 0);  // the ping
    expected.insert(expected.end(), 2 + 4, 0);
    expected.push_back(2);
    expected.push_back(1);
    EXPECT_EQ(due, expected);
    EXPECT_EQ(decoder.dataBytesDue(), 0u);
    std::vector<std::uint64_t> expectedLengths(8, 0);
    expectedLengths.insert(expectedLengths.end(), 300, 300);
    // The arguments are count and value: 300 entries of 300, one for each payload byte. The length
    // stays the same while the count due runs down from 300 to 1.
    expectedLengths.insert(expectedLengths.end(), 2 + 4 + 3 + 2 + 4, 0);
    // The length is that of the frame, not of the message: the last fragment gives 2, not 302.
    expectedLengths.insert(expectedLengths.end(), 2, 2);
    EXPECT_EQ(lengths, expectedLengths);
}

TEST(FrameDecoder, InputOfTheBytesDueIsOnePayloadEvent) {
    // What the connection relies on when it reads the rest of a payload
    // straight into the message.
    std::string payload = patternBytes(1000, 2);
    std::string stream = clientFrame(2, payload, true, 0x0BADF00D);
    std::vector<std::uint8_t> input(stream.begin(), stream.end());
    FrameDecoder decoder;
    std::size_t consumed = 0;
    // One call runs through the head, the 16-bit length and the mask without an event of their own
    // and returns the first 10 payload bytes, so 18 bytes are consumed and 990 are due.
    auto first = decoder.next(std::span<std::uint8_t>(input).first(8 + 10), consumed);  // head, mask, 10 bytes
    ASSERT_EQ(first.kind, Kind::payload);
    ASSERT_EQ(consumed, 18u);
    ASSERT_EQ(decoder.dataBytesDue(), 990u);
    auto rest = decoder.next(std::span<std::uint8_t>(input).subspan(18), consumed);
    ASSERT_EQ(rest.kind, Kind::payload);
    EXPECT_EQ(consumed, 990u);
    // The second part starts at payload byte 10, so the mask goes on at key byte 10 % 4 = 2. The
    // key has four different bytes, so starting again at byte 0 would show as wrong data.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest.data.data()), rest.data.size()), payload.substr(10));
    EXPECT_EQ(decoder.dataBytesDue(), 0u);
    // The end of the message needs no further input: it is pending after the last payload byte and
    // comes out on a call with an empty span. A caller that reads exactly the bytes due has to
    // make this extra call.
    EXPECT_EQ(decoder.next({}, consumed).kind, Kind::messageEnd);
}

// Streams that must decode the same however they are cut.
struct Stream {
    std::string name;
    // Kept apart rather than joined so that the cut tests can find where each frame starts.
    std::vector<std::string> frames;
    // What decode() must log, in the same notation.
    std::vector<std::string> expected;
};

std::vector<Stream> streams() {
    std::vector<Stream> out;
    out.push_back({"short text", {clientFrame(1, "hello")}, {"text:hello"}});
    out.push_back({"empty binary", {clientFrame(2, "")}, {"binary:"}});
    // Each frame has its own mask key, and "Hel" stops in the middle of one. The next data frame
    // must use its own key from the first byte, also when a ping has come between.
    out.push_back({"fragments with a ping between",
                   {clientFrame(1, "Hel", false, 0x01020304), clientFrame(0, "lo, ", false, 0xA1B2C3D4),
                    clientFrame(9, "abc", true, 0xFFEEDDCC), clientFrame(0, "world", true, 0x5A5A0F0F)},
                   {"ping:abc", "text:Hello, world"}});
    // A message may have no payload at all, and even then messageEnd comes with the right type.
    // The text message after it shows that the first was closed.
    out.push_back({"empty fragments", {clientFrame(2, "", false), clientFrame(0, ""), clientFrame(1, "x")},
                   {"binary:", "text:x"}});
    out.push_back({"controls between messages",
                   {clientFrame(10, "p"), clientFrame(9, ""), clientFrame(2, "one", true, 0x11223344),
                    clientFrame(9, patternBytes(125), true, 0x99887766), clientFrame(1, "two"),
                    clientFrame(8, bytesOf({0x03, 0xE8}) + "bye")},
                   {"pong", "ping:", "binary:one", "ping:" + patternBytes(125), "text:two", "close:1000:bye"}});
    // The finished message is reported before the error, so a bad head does not take back what
    // came earlier in the same input.
    out.push_back({"bad head after a message", {clientFrame(1, "ok"), head(0xC2, 0x83) + "xyz1234"},
                   {"text:ok", "error:RSV1 set"}});
    out.push_back({"close with no status", {clientFrame(8, "\x03")}, {"close:1005:"}});
    // The length alone decides here too; no mask key follows it.
    out.push_back({"read limit after a ping", {clientFrame(9, "hi"), bytesOf({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0})},
                   {"ping:hi", "readLimit"}});
    // Every length form, at its edges.
    std::vector<std::string> sized;
    std::vector<std::string> sizedExpected;
    unsigned seed = 1;
    // The short form ends at 125, the 16-bit form covers 126 to 65535, and 65536 is the first size
    // to need the 64-bit form.
    for (std::size_t size : {0u, 1u, 125u, 126u, 127u, 65535u, 65536u, 70000u}) {
        std::string payload = patternBytes(size, seed);
        // The product wraps in unsigned arithmetic, which is harmless; it just gives each size its
        // own key.
        sized.push_back(clientFrame(2, payload, true, 0x9E3779B9u * seed));
        sizedExpected.push_back(describeMessage(MessageType::binary, payload));
        ++seed;
    }
    out.push_back({"all length forms", sized, sizedExpected});
    // A long message in fragments of each length form.
    std::string whole = patternBytes(126 + 65536 + 7, 9);
    // The pieces of 126, 65536 and 7 bytes use the 16-bit, the 64-bit and the short length form in
    // that order. The expected text is named by the size and hash of the joined payload, so a
    // lost, repeated or wrongly unmasked byte changes it.
    out.push_back({"long fragments",
                   {clientFrame(1, std::string_view(whole).substr(0, 126), false, 0xDEADBEEF),
                    clientFrame(9, "mid", true, 0x0BADF00D),
                    clientFrame(0, std::string_view(whole).substr(126, 65536), false, 0xCAFEBABE),
                    clientFrame(0, std::string_view(whole).substr(126 + 65536), true, 0x12345678)},
                   {"ping:mid", describeMessage(MessageType::text, whole)}});
    return out;
}

std::string joined(const std::vector<std::string>& frames) {
    std::string all;
    for (const auto& f : frames) all += f;
    return all;
}

TEST(FrameDecoder, StreamsDecodeAsExpectedWholeAndByteByByte) {
    for (const auto& s : streams()) {
        SCOPED_TRACE(s.name);
        std::string all = joined(s.frames);
        EXPECT_EQ(decodeWhole(all), s.expected);
        EXPECT_EQ(decode(all, everyByte(all.size())), s.expected);
    }
}

TEST(FrameDecoder, StreamsDecodeTheSameCutAtAnyPoint) {
    for (const auto& s : streams()) {
        SCOPED_TRACE(s.name);
        std::string all = joined(s.frames);
        // Short streams: every cut, and every pair of cuts. Long ones: every
        // cut around each frame's head and mask, and a few inside payloads.
        std::vector<std::size_t> points;
        // Trying each cut decodes the stream once per position, so the work grows with the square
        // of the size. That is why streams over 600 bytes get chosen points instead.
        if (all.size() <= 600) {
            points = everyByte(all.size());
        } else {
            std::size_t start = 0;
            for (const auto& frame : s.frames) {
                // The longest head is 2 + 8 + 4 = 14 bytes, so the first 20 positions cover each
                // place within it and the start of the payload.
                for (std::size_t i = 0; i < 20 && i < frame.size(); ++i) points.push_back(start + i);
                for (std::size_t i = 1; i < 4 && i < frame.size(); ++i) points.push_back(start + frame.size() - i);
                points.push_back(start + frame.size() / 2 + 1);
                start += frame.size();
            }
            // std::unique removes only neighbours that are equal, so the sort must come first.
            // Equal points come from short frames, where the ranges from both ends overlap.
            std::sort(points.begin(), points.end());
            points.erase(std::unique(points.begin(), points.end()), points.end());
            // Position 0 is no real cut; it would only put an empty piece in front.
            points.erase(std::remove(points.begin(), points.end(), 0u), points.end());
        }
        for (std::size_t cut : points) {
            SCOPED_TRACE(cut);
            EXPECT_EQ(decode(all, {cut}), s.expected);
        }
        // A stream of 64 bytes already has 63 * 62 / 2 = 1953 pairs of cuts, each a full decode.
        if (all.size() <= 64) {
            for (std::size_t a = 1; a < all.size(); ++a)
                for (std::size_t b = a + 1; b < all.size(); ++b) {
                    SCOPED_TRACE(::testing::Message() << a << "," << b);
                    // ASSERT ends the test at the first bad pair instead of printing hundreds of
                    // the same failure.
                    ASSERT_EQ(decode(all, {a, b}), s.expected);
                }
        }
    }
}

TEST(FrameDecoder, RandomCutsOfAMixedStream) {
    std::string all;
    // Leaves out the streams whose last entry is an error, a read limit or a close. After a
    // failure the decoder takes nothing more, so the streams joined behind it would be lost. The
    // rfind calls with position 0 test for a prefix.
    for (const auto& s : streams())
        if (s.expected.back().rfind("error:", 0) != 0 && s.expected.back() != "readLimit" &&
            s.expected.back().rfind("close:", 0) != 0)
            all += joined(s.frames);
    // The uncut decode is the reference, so this test checks only that cuts make no difference;
    // the contents are checked by the tests above.
    auto expected = decodeWhole(all);
    // Guards against a filter that lets too little through. The streams kept now give 16 entries.
    ASSERT_GT(expected.size(), 10u);
    // With a fixed seed and plain remainders in place of a distribution, the cuts are the same on
    // each run, so a failing round can be repeated.
    std::mt19937 random(20240611);
    for (int round = 0; round < 30; ++round) {
        std::vector<std::size_t> cuts;
        // Each step is at least 1, which keeps the cuts ascending as decode() requires, and the
        // break keeps them inside the stream.
        for (std::size_t at = 0;;) {
            // Mostly small pieces, now and then a long one.
            at += random() % 8 == 0 ? 1 + random() % 5000 : 1 + random() % 12;
            if (at >= all.size()) break;
            cuts.push_back(at);
        }
        SCOPED_TRACE(round);
        EXPECT_EQ(decode(all, cuts), expected);
    }
}

// unmask() works in place, starts at key byte `position` and returns the key position for the next
// call. The lengths and offsets are chosen so that blocks of several bytes, their left-over tails
// and unaligned starts are all compared with the simple loop.
TEST(Unmask, MatchesAByteLoopForEveryStartAndLength) {
    const std::array<std::uint8_t, 4> key{0x37, 0xFA, 0x21, 0x3D};
    for (std::size_t position = 0; position < 4; ++position) {
        // Every length up to 40, then around the 16- and 64-byte steps.
        std::vector<std::size_t> lengths;
        for (std::size_t length = 0; length <= 40; ++length) lengths.push_back(length);
        for (std::size_t length : {47u, 48u, 49u, 63u, 64u, 65u, 71u, 72u, 79u, 80u, 81u, 127u, 128u, 129u, 200u})
            lengths.push_back(length);
        for (std::size_t length : lengths) {
            for (std::size_t offset : {0u, 1u, 3u}) {  // unaligned starts too
                SCOPED_TRACE(::testing::Message() << "position " << position << " length " << length << " offset "
                                                << offset);
                // Eight bytes more than the span needs, so that writing past its end changes
                // something the comparison can see.
                std::string original = patternBytes(length + offset + 8, static_cast<unsigned>(length));
                std::vector<std::uint8_t> buffer(original.begin(), original.end());
                std::vector<std::uint8_t> expected = buffer;
                // For position 3 and length 2 this uses key bytes 3 and 0, and the position after
                // it is (3 + 2) % 4 = 1.
                for (std::size_t i = 0; i < length; ++i) expected[offset + i] ^= key[(position + i) % 4];
                std::size_t after = unmask(std::span<std::uint8_t>(buffer.data() + offset, length), key, position);
                EXPECT_EQ(after, (position + length) % 4);
                EXPECT_EQ(buffer, expected);  // bytes around the span are untouched too
            }
        }
    }
}

TEST(Unmask, PiecewiseEqualsWhole) {
    const std::array<std::uint8_t, 4> key{0x01, 0x80, 0xFE, 0x55};
    std::string original = patternBytes(1000, 4);
    std::vector<std::uint8_t> whole(original.begin(), original.end());
    // 1000 is a multiple of 4, so the key position comes back to 0.
    EXPECT_EQ(unmask(whole, key, 0), 0u);
    std::vector<std::uint8_t> pieces(original.begin(), original.end());
    std::size_t position = 0, at = 0;
    // The sizes run 1, 2, up to 23 and then start again at 1, so pieces begin at varying key
    // positions and addresses.
    for (std::size_t step = 1; at < pieces.size(); step = step % 23 + 1) {
        std::size_t take = std::min(step, pieces.size() - at);
        // The returned position is handed to the next call; without it each piece would start at
        // key byte 0 and differ from the whole.
        position = unmask(std::span<std::uint8_t>(pieces.data() + at, take), key, position);
        at += take;
    }
    EXPECT_EQ(pieces, whole);
}

} // namespace
} // namespace skarnveld
