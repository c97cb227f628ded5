// The frame layer on its own: header encoding at each length boundary,
// decoding of partial input, the peer-frame rules of each role, masking
// across chunk boundaries and close payloads.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "lanbeam/ws_frames.h"

namespace lanbeam::ws {
namespace {

// The buffer starts at maxHeaderSize, and encodeHeader returns the byte count it wrote, which the
// vector is then shrunk to.
std::vector<std::uint8_t> encode(const FrameHeader& h) {
    std::vector<std::uint8_t> out(maxHeaderSize);
    out.resize(encodeHeader(h, out.data()));
    return out;
}

TEST(FrameHeader, UsesShortestLengthFormAndDecodesBack) {
    struct Case {
        std::uint64_t length;
        std::vector<std::uint8_t> lengthBytes;  // second byte onwards, mask bit clear
    };
    // Lengths up to 125 fit in seven bits; 126 to 65535 use marker 0x7E and a 2-byte big-endian
    // length; larger values use 0x7F and 8 bytes. For 126 that gives 0x7E 0x00 0x7E.
    const Case cases[] = {
        {0, {0x00}},
        {125, {0x7D}},
        {126, {0x7E, 0x00, 0x7E}},
        {65535, {0x7E, 0xFF, 0xFF}},
        {65536, {0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
        {0x0123456789ULL, {0x7F, 0, 0, 0, 0x01, 0x23, 0x45, 0x67, 0x89}},
    };
    for (const auto& c : cases) {
        for (bool masked : {false, true}) {
            FrameHeader h;
            h.opcode = 2;
            h.length = c.length;
            h.masked = masked;
            h.mask = {1, 2, 3, 4};
            auto bytes = encode(h);
            // 0x82 is the FIN bit (0x80) set together with opcode 2, since a default header is
            // final.
            std::vector<std::uint8_t> expected{0x82};
            expected.insert(expected.end(), c.lengthBytes.begin(), c.lengthBytes.end());
            if (masked) {
                // When masked, the second byte gets the 0x80 mask bit and the four key bytes
                // follow the length bytes.
                expected[1] |= 0x80;
                expected.insert(expected.end(), {1, 2, 3, 4});
            }
            EXPECT_EQ(bytes, expected) << "length " << c.length << " masked " << masked;

            auto decoded = decodeHeader(bytes);
            ASSERT_EQ(decoded.status, HeaderDecode::ok);
            EXPECT_EQ(decoded.size, bytes.size());
            EXPECT_EQ(decoded.header.length, c.length);
            EXPECT_EQ(decoded.header.masked, masked);
            if (masked) {
                EXPECT_EQ(decoded.header.mask, h.mask);
            }
            EXPECT_TRUE(decoded.header.fin);
            EXPECT_EQ(decoded.header.opcode, 2);
            // Every strict prefix asks for more.
            for (std::size_t n = 0; n < bytes.size(); ++n) {
                EXPECT_EQ(decodeHeader({bytes.data(), n}).status, HeaderDecode::needMore) << n;
            }
        }
    }
}

TEST(FrameHeader, ReservedBitsAndFinSurviveEncoding) {
    FrameHeader h;
    h.fin = false;
    h.rsv = 0x5;
    h.opcode = 0x9;
    auto decoded = decodeHeader(encode(h));
    ASSERT_EQ(decoded.status, HeaderDecode::ok);
    EXPECT_FALSE(decoded.header.fin);
    EXPECT_EQ(decoded.header.rsv, 0x5);
    EXPECT_EQ(decoded.header.opcode, 0x9);
}

TEST(FrameHeader, LengthWithTopBitSetIsInvalid) {
    // An 8-byte length with its top bit set, here from the 0x80 in the first length byte, must be
    // rejected, not read as a huge size.
    const std::uint8_t bytes[] = {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(decodeHeader(bytes).status, HeaderDecode::invalid);
}

TEST(CheckFrame, JudgesPeerFramesByRole) {
    // Builds a header from the few fields these cases vary; by default it is final, unmasked,
    // empty and has no reserved bits.
    auto header = [](std::uint8_t opcode, bool fin = true, std::uint64_t length = 0, bool masked = false,
                     std::uint8_t rsv = 0) {
        FrameHeader h;
        h.opcode = opcode;
        h.fin = fin;
        h.length = length;
        h.masked = masked;
        h.rsv = rsv;
        return h;
    };
    struct Case {
        const char* name;
        FrameHeader h;
        // messageOpen says whether a fragmented data message is in progress. Control frames may
        // arrive inside it, while a continuation frame is valid only inside it.
        bool messageOpen;
        bool valid;
    };
    const Case client[] = {
        {"binary", header(2), false, true},
        {"first fragment", header(2, false), false, true},
        {"continuation", header(0), true, true},
        {"ping inside a message", header(9, true, 125), true, true},
        {"pong", header(10), false, true},
        {"close", header(8, true, 2), false, true},
        {"reserved bits", header(2, true, 0, false, 4), false, false},
        {"unknown data opcode", header(3), false, false},
        {"unknown control opcode", header(0xB), false, false},
        {"control longer than 125", header(9, true, 126), false, false},
        {"fragmented control", header(9, false), false, false},
        {"continuation without message", header(0), false, false},
        {"new message inside a message", header(2), true, false},
        {"masked frame from server", header(2, true, 0, true), false, false},
    };
    for (const auto& c : client) {
        // checkFrame returns a value only on a violation, so valid means the optional is empty.
        EXPECT_EQ(!checkFrame(c.h, Role::client, c.messageOpen).has_value(), c.valid) << c.name;
    }
    // A server wants the opposite masking.
    EXPECT_FALSE(checkFrame(header(2, true, 0, true), Role::server, false).has_value());
    EXPECT_TRUE(checkFrame(header(2), Role::server, false).has_value());
}

TEST(Masking, PiecewiseEqualsWholeAndUndoesItself) {
    // The fixed seed makes the data and piece sizes the same on every run.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> original(1000);
    for (auto& b : original) {
        b = static_cast<std::uint8_t>(rng());
    }
    const std::array<std::uint8_t, 4> key{0xA1, 0xB2, 0xC3, 0xD4};
    auto whole = original;
    // Masking XORs byte i with key[i % 4], as the loop below checks.
    applyMask(whole, key, 0);
    for (std::size_t i = 0; i < whole.size(); ++i) {
        ASSERT_EQ(whole[i], original[i] ^ key[i % 4]) << i;
    }
    // Pieces of odd sizes, each masked with its offset into the payload.
    auto pieces = original;
    for (std::size_t at = 0; at < pieces.size();) {
        // Piece sizes run from 1 to 37 bytes and are clipped at the end. Passing the offset keeps
        // the key in phase across pieces, so the result must match the one-pass mask.
        std::size_t n = std::min<std::size_t>(1 + rng() % 37, pieces.size() - at);
        applyMask({pieces.data() + at, n}, key, at);
        at += n;
    }
    EXPECT_EQ(pieces, whole);
    // XOR is its own inverse, so masking again restores the original.
    applyMask(whole, key, 0);
    EXPECT_EQ(whole, original);
}

TEST(ClosePayload, ParsesCodesAndRejectsWhatMayNotBeSent) {
    struct Case {
        std::vector<std::uint8_t> payload;
        bool valid;
        std::optional<std::uint16_t> code;
        std::string reason;
    };
    // The code is the first two bytes, big-endian: {0x03, 0xE8} is 1000. An empty payload is valid
    // with no code, and a lone byte is invalid. Codes 3000 and 4000 are accepted, while 999, 2000,
    // 5000 and 1004 to 1006 are not.
    const Case cases[] = {
        {{}, true, std::nullopt, ""},
        {{0x03}, false, std::nullopt, ""},
        {{0x03, 0xE8}, true, 1000, ""},
        {{0x03, 0xE9, 'b', 'y', 'e'}, true, 1001, "bye"},
        {{0x0F, 0xA0, 'x'}, true, 4000, "x"},
        {{0x0B, 0xB8}, true, 3000, ""},
        {{0x03, 0xEC}, false, std::nullopt, ""},  // 1004 reserved
        {{0x03, 0xED}, false, std::nullopt, ""},  // 1005 no status
        {{0x03, 0xEE}, false, std::nullopt, ""},  // 1006 abnormal
        {{0x03, 0xE7}, false, std::nullopt, ""},  // 999
        {{0x13, 0x88}, false, std::nullopt, ""},  // 5000
        {{0x07, 0xD0}, false, std::nullopt, ""},  // 2000
    };
    for (const auto& c : cases) {
        auto parsed = parseClosePayload(c.payload);
        // On failure there is no payload and the error text must be set.
        ASSERT_EQ(parsed.payload.has_value(), c.valid) << testing::PrintToString(c.payload);
        if (c.valid) {
            EXPECT_EQ(parsed.payload->code, c.code);
            EXPECT_EQ(parsed.payload->reason, c.reason);
        } else {
            EXPECT_FALSE(parsed.error.empty());
        }
    }
}

TEST(ClosePayload, ReasonIsCutToFitAControlFrame) {
    // The payload is the big-endian code followed by the reason bytes.
    EXPECT_EQ(closePayload(1000, ""), std::string("\x03\xE8", 2));
    EXPECT_EQ(closePayload(1003, "why"), std::string("\x03\xEBwhy", 5));
    // A 300-byte reason plus the 2-byte code would exceed a control frame's limit, so the reason
    // is cut until the whole payload is exactly maxControlPayload.
    EXPECT_EQ(closePayload(1002, std::string(300, 'r')).size(), maxControlPayload);
}

}  // namespace
}  // namespace lanbeam::ws
