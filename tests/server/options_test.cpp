/*
 * Checks parseDuration and formatDuration, and parseOptions, which returns either Options or an
 * OptionsExit holding the exit status and the text to print.
 */
#include "server/options.h"

#include <gtest/gtest.h>

#include "server/duration.h"

namespace server {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParsesAndFormats) {
    struct Case {
        const char* text;
        std::optional<std::chrono::nanoseconds> value;
    };
    // A number needs a unit except for a bare "0", and units can be combined only in full, so
    // "1m30" fails. Values that overflow nanoseconds give nullopt: 9999999h is about 3.6e25 ns,
    // far above the 64-bit limit of about 9.2e18.
    const Case cases[] = {
        {"10m", 10min}, {"3s", 3s}, {"1m30s", 90s}, {"250ms", 250ms}, {"1h", 1h}, {"0", 0s},
        {"", std::nullopt}, {"5", std::nullopt}, {"-3s", std::nullopt}, {"3x", std::nullopt},
        {"s", std::nullopt}, {"1m30", std::nullopt}, {"99999999999999999999h", std::nullopt},
        {"9999999h", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDuration(c.text), c.value) << c.text;
    }
    EXPECT_EQ(formatDuration(10min), "10m");
    EXPECT_EQ(formatDuration(90s), "1m30s");
    EXPECT_EQ(formatDuration(250ms), "250ms");
    EXPECT_EQ(formatDuration(0s), "0s");
}

// If parsing fails, the failed expectation is reported and default Options are returned, so later
// checks fail instead of crashing.
Options parsed(std::vector<std::string> args) {
    auto result = parseOptions(args);
    EXPECT_TRUE(std::holds_alternative<Options>(result)) << std::get<OptionsExit>(result).text;
    return std::holds_alternative<Options>(result) ? std::get<Options>(result) : Options{};
}

TEST(Options, Defaults) {
    auto o = parsed({});
    EXPECT_EQ(o.listenHost, "127.0.0.1");
    EXPECT_EQ(o.listenPort, 8080);
    EXPECT_EQ(o.domain, "");
    EXPECT_EQ(o.guestTTL, 10min);
    EXPECT_FALSE(o.tls());
}

TEST(Options, EveryFlagInBothForms) {
    // Flags are given both as "--flag value" and as "--flag=value". The brackets around an IPv6
    // host are stripped, and the empty item in "ns1,,billing" is dropped.
    auto o = parsed({"--listen", "[::1]:8443", "--domain=t.example.com", "--tls-cert", "c.pem",
                     "--tls-key", "k.pem", "--tokens", "tokens.txt", "--guest-ttl", "3s",
                     "--grace=1m", "--max-tunnels-per-ip", "0", "--notice", "be nice", "--reserve", "ns1,,billing",
                     "--handshake-timeout", "500ms"});
    EXPECT_EQ(o.listenHost, "::1");
    EXPECT_EQ(o.listenPort, 8443);
    EXPECT_EQ(o.domain, "t.example.com");
    EXPECT_TRUE(o.tls());
    EXPECT_EQ(o.tokensFile, "tokens.txt");
    EXPECT_EQ(o.guestTTL, 3s);
    EXPECT_EQ(o.grace, 1min);
    // A per-address limit of 0 is accepted here.
    EXPECT_EQ(o.maxTunnelsPerIP, 0);
    EXPECT_EQ(o.notice, "be nice");
    EXPECT_EQ(o.reserved, (std::vector<std::string>{"ns1", "billing"}));
    EXPECT_EQ(o.handshakeTimeout, 500ms);
}

TEST(Options, ErrorsExitWith2AndHelpWith0) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* firstLine;
    };
    // --guest-ttl rejects "0" even though parseDuration accepts it. A notice with CRLF is rejected
    // as a whole. A port above 65535 fails the same way as a missing host.
    const Case cases[] = {
        {{"--help"}, 0, "usage: lanbeam-server [flags]"},
        {{"--bogus", "1"}, 2, "unknown flag: --bogus"},
        {{"--listen"}, 2, "flag needs a value: --listen"},
        {{"--listen", "8080"}, 2, "invalid value for --listen: expected HOST:PORT"},
        {{"--listen", "h:70000"}, 2, "invalid value for --listen: expected HOST:PORT"},
        {{"--guest-ttl", "0"}, 2, "invalid value for --guest-ttl: expected a duration such as 10m, 30s or 1m30s"},
        {{"--notice", "a\r\nX-Evil: 1"}, 2, "invalid value for --notice: must be one line without control characters"},
        {{"--max-tunnels-per-ip", "-1"}, 2, "invalid value for --max-tunnels-per-ip: expected a count"},
        {{"--tls-cert", "c.pem"}, 2, "--tls-cert and --tls-key go together"},
        {{"stray"}, 2, "unexpected argument: stray"},
    };
    for (const auto& c : cases) {
        auto result = parseOptions(c.args);
        ASSERT_TRUE(std::holds_alternative<OptionsExit>(result)) << c.args[0];
        const auto& exit = std::get<OptionsExit>(result);
        EXPECT_EQ(exit.status, c.status) << c.args[0];
        // Usage text runs over several lines, so only the first line is compared.
        EXPECT_EQ(exit.text.substr(0, exit.text.find('\n')), c.firstLine);
    }
}

}  // namespace
}  // namespace server
