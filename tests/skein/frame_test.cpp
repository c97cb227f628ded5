// The frame header, the error values, the address type and the config check.
#include <regex>
#include <string>
#include <vector>

#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include "skein/config.h"
#include "skein/errors.h"
#include "skein/header.h"
#include "skein/log.h"

namespace skein {
namespace {

using boost::system::error_code;

// Builds the text two hex digits per byte, high nibble first, with one space between bytes and
// none at either end. The space goes in only once out already holds a byte, so the bytes 0x00 0x02
// 0x2A come out as "00 02 2a".
std::string hex(const header& h) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : h.bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// One row of the golden table: the arguments given to header::encode, the spaced hex the twelve
// encoded bytes must match, and the text String() must print.
struct EncodeCase {
    const char* name;
    std::uint8_t type;
    std::uint16_t flags;
    std::uint32_t id;
    std::uint32_t length;
    const char* bytes;
    const char* text;
};

// The rows fix a twelve-byte big-endian layout: version, type, two flag bytes, four stream-id
// bytes, four length bytes. In the last row, flags 0x1234 encode as "12 34" and print as 4660. The
// id 0x01020304 encodes as "01 02 03 04" and prints as 16909060. The go-away row carries its code
// in the length field.
TEST(Header, EncodesGoldenBytesAndText) {
    const EncodeCase cases[] = {
        {"ping request 7", framePing, SYN, 0, 7, "00 02 00 01 00 00 00 00 00 00 00 07",
         "Vsn:0 Type:2 Flags:1 StreamID:0 Length:7"},
        {"go-away protocol error", frameGoAway, 0, 0, goAwayCodeProtocolError,
         "00 03 00 00 00 00 00 00 00 00 00 01", "Vsn:0 Type:3 Flags:0 StreamID:0 Length:1"},
        {"refusal of stream 5", frameWindowUpdate, RST, 5, 0, "00 01 00 08 00 00 00 05 00 00 00 00",
         "Vsn:0 Type:1 Flags:8 StreamID:5 Length:0"},
        {"ACK with FIN", frameWindowUpdate, ACK | FIN, 3, 0, "00 01 00 06 00 00 00 03 00 00 00 00",
         "Vsn:0 Type:1 Flags:6 StreamID:3 Length:0"},
        {"largest id and length", frameData, 0, 0xFFFFFFFF, 0xFFFFFFFF, "00 00 00 00 ff ff ff ff ff ff ff ff",
         "Vsn:0 Type:0 Flags:0 StreamID:4294967295 Length:4294967295"},
        {"multi-byte fields keep their order", frameData, 0x1234, 0x01020304, 0x0A0B0C0D,
         "00 00 12 34 01 02 03 04 0a 0b 0c 0d", "Vsn:0 Type:0 Flags:4660 StreamID:16909060 Length:168496141"},
    };
    for (const auto& c : cases) {
        header h;
        // Every byte starts as 0xEE, so any byte that encode left untouched would show up as "ee"
        // in the hex. Matching the golden bytes therefore proves encode writes all twelve bytes,
        // the leading version 0 included.
        h.bytes.fill(0xEE);
        h.encode(c.type, c.flags, c.id, c.length);
        EXPECT_EQ(hex(h), c.bytes) << c.name;
        EXPECT_EQ(h.String(), c.text) << c.name;
        EXPECT_EQ(h.Version(), 0) << c.name;
        // Each getter reads back the value it was encoded from. At the maximum, 0xFFFFFFFF,
        // neither the id nor the length loses bits.
        EXPECT_EQ(h.MsgType(), c.type) << c.name;
        EXPECT_EQ(h.Flags(), c.flags) << c.name;
        EXPECT_EQ(h.StreamID(), c.id) << c.name;
        EXPECT_EQ(h.Length(), c.length) << c.name;
    }
}

// The header is decoded straight from its bytes without encode, and a version byte of 1 is read
// back as it is rather than refused. The length bytes 00 00 01 00 read big-endian as 256.
TEST(Header, DecodesAReceivedVersion) {
    header h;
    h.bytes = {1, 4, 0, 0, 0, 0, 0, 9, 0, 0, 1, 0};
    EXPECT_EQ(h.Version(), 1);
    EXPECT_EQ(h.MsgType(), 4);
    EXPECT_EQ(h.StreamID(), 9u);
    EXPECT_EQ(h.Length(), 256u);
    EXPECT_EQ(h.String(), "Vsn:1 Type:4 Flags:0 StreamID:9 Length:256");
}

// Each errc turns into an error_code whose message() is the fixed text in the table, and that
// error_code compares equal to the errc it was made from.
TEST(Errors, TextsAndIdentity) {
    const std::pair<errc, const char*> texts[] = {
        {errc::invalid_protocol_version, "invalid protocol version"},
        {errc::invalid_msg_type, "invalid msg type"},
        {errc::session_shutdown, "session shutdown"},
        {errc::streams_exhausted, "streams exhausted"},
        {errc::duplicate_stream, "duplicate stream initiated"},
        {errc::recv_window_exceeded, "recv window exceeded"},
        {errc::timeout, "i/o deadline reached"},
        {errc::stream_closed, "stream closed"},
        {errc::unexpected_flag, "unexpected flag"},
        {errc::remote_go_away, "remote end is not accepting connections"},
        {errc::connection_reset, "connection reset"},
        {errc::connection_write_timeout, "connection write timeout"},
        {errc::keepalive_timeout, "keepalive timeout"},
        {errc::go_away_protocol_error, "skein protocol error"},
        {errc::go_away_internal_error, "remote skein internal error"},
        {errc::go_away_unexpected, "unexpected go away received"},
    };
    // The structured binding takes each pair apart. Converting e to an error_code checks both the
    // category's text and its equality with the enum.
    for (const auto& [e, text] : texts) {
        error_code ec = e;
        EXPECT_EQ(ec.message(), text);
        EXPECT_EQ(ec, e);
    }
    // Same text, different value: identity is not the text.
    EXPECT_NE(error_code(errc::timeout), error_code(errc::stream_open_timeout));
}

// Of the four timeout-like values, only errc::timeout makes Timeout() true, and none of the
// checked values makes Temporary() true. Only errc::timeout is equivalent to the portable
// timed_out condition, so code that tests for that condition catches the deadline but not the
// write or keep-alive timeouts.
TEST(Errors, OnlyTheDeadlineAnswersAsATimeout) {
    EXPECT_TRUE(Timeout(errc::timeout));
    EXPECT_FALSE(Temporary(errc::timeout));
    EXPECT_TRUE(error_code(errc::timeout) == boost::system::errc::timed_out);

    EXPECT_FALSE(Timeout(errc::connection_write_timeout));
    EXPECT_FALSE(Temporary(errc::connection_write_timeout));
    EXPECT_FALSE(error_code(errc::connection_write_timeout) == boost::system::errc::timed_out);
    EXPECT_FALSE(Timeout(errc::keepalive_timeout));
    EXPECT_FALSE(Timeout(errc::stream_open_timeout));
}

// An address built from only a name reports the network "skein", and String() joins the network
// and the name with a colon.
TEST(Address, FallbackAddress) {
    skeinAddr addr{"remote"};
    EXPECT_EQ(addr.Network(), "skein");
    EXPECT_EQ(addr.String(), "skein:remote");
}

// Each case starts from DefaultConfig, applies one change, and compares VerifyConfig's message. An
// error converts to its text and no error converts to an empty string, so "" means the config was
// accepted.
TEST(Config, VerifyConfigRulesInOrder) {
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        const char* error;  // "" = accepted
    };
    // The window rule accepts a size equal to 262144 and rejects 262143, so a size exactly at
    // 262144 passes.
    const Case cases[] = {
        {"defaults", [](Config&) {}, ""},
        {"window at the initial size", [](Config& c) { c.MaxStreamWindowSize = 262144; }, ""},
        {"window one below", [](Config& c) { c.MaxStreamWindowSize = 262143; },
         "MaxStreamWindowSize must be larger than 262144"},
        {"backlog zero", [](Config& c) { c.AcceptBacklog = 0; }, "backlog must be positive"},
        {"backlog negative", [](Config& c) { c.AcceptBacklog = -1; }, "backlog must be positive"},
        {"keep-alive zero", [](Config& c) { c.KeepAliveInterval = std::chrono::nanoseconds(0); },
         "keep-alive interval must be positive"},
        {"keep-alive negative even when off",
         [](Config& c) {
             // Switching keep-alive off does not skip the interval check, so a negative interval
             // still fails.
             c.EnableKeepAlive = false;
             c.KeepAliveInterval = -std::chrono::seconds(1);
         },
         "keep-alive interval must be positive"},
        {"backlog is checked first",
         [](Config& c) {
             // Both rules are broken here, yet only the backlog message comes back, so the backlog
             // is checked before the interval.
             c.AcceptBacklog = 0;
             c.KeepAliveInterval = std::chrono::nanoseconds(0);
         },
         "backlog must be positive"},
        {"both loggers",
         [](Config& c) {
             // DefaultConfig already sets LogOutput, so installing any Logger, even one that drops
             // every line, leaves both set.
             struct Quiet : Logger {
                 void Printf(std::string_view) override {}
             };
             c.Logger = std::make_shared<Quiet>();
         },
         "both Logger and LogOutput may not be set, select one"},
        {"no logger", [](Config& c) { c.LogOutput = nullptr; },
         "one of Logger or LogOutput must be set, select one"},
    };
    for (const auto& c : cases) {
        Config config = DefaultConfig();
        c.change(config);
        auto err = VerifyConfig(config);
        EXPECT_EQ(err ? err.message() : std::string(), c.error) << c.name;
    }
}

// The defaults set LogOutput and leave Logger empty, the one logger combination VerifyConfig
// accepts, which is why the "defaults" case above passes.
TEST(Config, DefaultsAreTheDocumentedOnes) {
    Config c = DefaultConfig();
    EXPECT_EQ(c.AcceptBacklog, 256);
    EXPECT_TRUE(c.EnableKeepAlive);
    EXPECT_EQ(c.KeepAliveInterval, std::chrono::seconds(30));
    EXPECT_EQ(c.ConnectionWriteTimeout, std::chrono::seconds(10));
    EXPECT_EQ(c.MaxStreamWindowSize, 262144u);
    EXPECT_EQ(c.StreamOpenTimeout, std::chrono::seconds(75));
    EXPECT_EQ(c.StreamCloseTimeout, std::chrono::seconds(300));
    EXPECT_TRUE(c.LogOutput);
    EXPECT_FALSE(c.Logger);
}

// Each Printf makes exactly one call to LogOutput. The stamp is year/month/day hour:minute:second
// followed by a space, and a newline is added only when the message lacks one.
TEST(Logger, DefaultLoggerStampsLocalTimeAndEndsTheLine) {
    std::vector<std::string> writes;
    Config c;
    c.LogOutput = [&](std::string_view bytes) { writes.emplace_back(bytes); };
    auto logger = newLogger(c);
    logger->Printf("[WARN] skein: backlog exceeded, forcing connection reset");
    logger->Printf("already ended\n");
    ASSERT_EQ(writes.size(), 2u) << "one write per line";
    const std::regex stamped(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[WARN\] skein: backlog exceeded, forcing connection reset\n$)");
    EXPECT_TRUE(std::regex_match(writes[0], stamped)) << writes[0];
    EXPECT_TRUE(writes[1].ends_with(" already ended\n")) << writes[1];
    // The first '\n' found is the last character, so the message that already ended in a newline
    // did not get a second one.
    EXPECT_EQ(writes[1].find('\n'), writes[1].size() - 1);
}

// std::mktime reads these fields as local time. With tm_isdst set to -1 it works out daylight
// saving itself, and logTimestamp turns the result back into the same fields. The year is stored
// as its offset from 1900 and the month counts from zero, so tm_mon 0 prints as "01". The expected
// text ends in the space that separates the stamp from the message.
TEST(Logger, TimestampFields) {
    std::tm t{};
    t.tm_year = 2006 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 15;
    t.tm_min = 4;
    t.tm_sec = 5;
    t.tm_isdst = -1;
    EXPECT_EQ(logTimestamp(std::mktime(&t)), "2006/01/02 15:04:05 ");
}

}  // namespace
}  // namespace skein
