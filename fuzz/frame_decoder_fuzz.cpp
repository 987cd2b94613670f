// libFuzzer target: arbitrary client bytes through the frame decoder, cut
// into pieces in several ways. The decoder must not crash, must stay inside
// the bytes it is given, and must report the same thing however the bytes
// are cut, since TCP may cut them anywhere.

#include "wsconn/frame_decoder.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {
using skarnveld::FrameDecoder;
using Kind = FrameDecoder::Event::Kind;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "frame decoder fuzz: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) broken(what);
}

// What the decoder reported, with payload pieces joined into their message
// so that logs of differently cut inputs can be compared.
std::string decode(const std::uint8_t* data, std::size_t size, const std::vector<std::size_t>& pieceSizes) {
    FrameDecoder decoder;
    std::string log;
    std::string message;
    std::size_t from = 0;
    for (std::size_t p = 0; from < size; ++p) {
        std::size_t length = p < pieceSizes.size() ? pieceSizes[p] : size - from;
        if (length > size - from) length = size - from;
        // A buffer of its own, so that AddressSanitizer sees any read or
        // write past this piece.
        std::vector<std::uint8_t> piece(data + from, data + from + length);
        from += length;
        std::size_t at = 0;
        bool askedForMore = false;
        for (std::size_t calls = 0; !askedForMore; ++calls) {
            check(calls < 4 * piece.size() + 16, "no progress");
            std::span<std::uint8_t> input(piece.data() + at, piece.size() - at);
            std::size_t consumed = 0;
            auto event = decoder.next(input, consumed);
            check(consumed <= input.size(), "consumed more than given");
            if (event.kind == Kind::payload) {
                check(event.data.data() >= input.data() &&
                          event.data.data() + event.data.size() <= input.data() + consumed,
                      "payload outside the bytes just taken");
            }
            at += consumed;
            switch (event.kind) {
            case Kind::needMore:
                check(at == piece.size(), "needMore with input left");
                askedForMore = true;
                break;
            case Kind::payload:
                message.append(reinterpret_cast<const char*>(event.data.data()), event.data.size());
                break;
            case Kind::messageEnd:
                log += event.type == skarnveld::MessageType::text ? "T" : "B";
                log += std::to_string(message.size()) + ":" + message + ";";
                message.clear();
                break;
            case Kind::ping:
                check(event.data.size() <= 125, "ping payload over 125 bytes");
                log += "P" + std::string(event.data.begin(), event.data.end()) + ";";
                break;
            case Kind::pong:
                log += "O;";
                break;
            case Kind::close:
                check(event.closeCode == 1005 || skarnveld::closeCodeAccepted(event.closeCode),
                      "close with a refused code");
                check(event.data.size() <= 123, "close reason over 123 bytes");
                log += "C" + std::to_string(event.closeCode) + ":" +
                       std::string(event.data.begin(), event.data.end()) + ";";
                break;
            case Kind::protocolError:
            case Kind::readLimit: {
                check(event.kind == Kind::readLimit || !event.reason.empty(), "protocol error without a reason");
                log += (event.kind == Kind::readLimit ? "L" : "E" + event.reason) + ";";
                std::size_t again = 1;
                auto repeat = decoder.next(piece, again);
                check(repeat.kind == event.kind && repeat.reason == event.reason && again == 0,
                      "a finished decoder went on");
                return log;
            }
            }
        }
    }
    // An unfinished message is compared too: its bytes must not depend on the cuts.
    return log + "U" + message;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string whole = decode(data, size, {});

    std::vector<std::size_t> ones(size, 1);
    check(decode(data, size, ones) == whole, "byte-by-byte decoding differs");

    if (size > 0) {
        // Fixed pieces of 1 to 17 bytes, chosen by the last byte.
        std::vector<std::size_t> fixed(size, 1 + data[size - 1] % 17);
        check(decode(data, size, fixed) == whole, "decoding in fixed pieces differs");

        // Pieces of varying size taken from the input itself.
        std::vector<std::size_t> varying;
        for (std::size_t i = 0, total = 0; total < size; ++i) {
            std::size_t length = 1 + data[i % size] % 9;
            varying.push_back(length);
            total += length;
        }
        check(decode(data, size, varying) == whole, "decoding in varying pieces differs");

        // Two pieces, cut where the first byte says.
        std::vector<std::size_t> halves{data[0] % (size + 1)};
        check(decode(data, size, halves) == whole, "decoding in two pieces differs");
    }
    return 0;
}
