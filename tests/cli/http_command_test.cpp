// Reading the http command line: checks in order, guest notices, options.
#include <gtest/gtest.h>

#include "lanbeam/http_command.h"

namespace lanbeam {
namespace {

using Args = std::vector<std::string>;

// Passed as the resolved server to every read() call. Tests that need another server call
// readHTTPCommandLine directly.
constexpr const char* kServer = "lanbeam.example";

// By default the caller has the saved token "SAVED" and no LANBEAM_TOKEN, so cases run as a
// logged-in user unless they pass "" for saved.
HTTPRequest read(const Args& args, const std::string& saved = "SAVED",
                 std::optional<std::string> env = std::nullopt) {
    return readHTTPCommandLine(saved, kServer, env, args);
}

// The caller supplies the name already in quotes, because the program shows it lower-cased and
// escaped.
std::string invalidName(const std::string& quoted) {
    return "invalid name " + quoted + ": use a-z, 0-9 and '-' (it becomes part of the URL)";
}

// The port must be a decimal from 1 to 65535, so a leading space, an overflowing number or "-5"
// after "--" is refused. The name is lower-cased before it is checked and shown. "api" and
// "lanbeam" are refused although they use only letters. A tab is shown as \t.
TEST(HTTPCommandLine, RefusesBadPortsAndNamesInOrder) {
    const std::pair<Args, std::string> cases[] = {
        {{"0"}, R"(invalid port "0")"},
        {{"65536"}, R"(invalid port "65536")"},
        {{"abc"}, R"(invalid port "abc")"},
        {{" 80"}, R"(invalid port " 80")"},
        {{"99999999999999999999"}, R"(invalid port "99999999999999999999")"},
        {{"--", "-5"}, R"(invalid port "-5")"},
        {{"abc", "My_App"}, R"(invalid port "abc")"},          // the port is checked first
        {{"3000", "my_app"}, invalidName(R"("my_app")")},
        {{"3000", "MY_App"}, invalidName(R"("my_app")")},      // shown lower-cased
        {{"3000", "api"}, invalidName(R"("api")")},
        {{"3000", "Lanbeam"}, invalidName(R"("lanbeam")")},
        {{"3000", "a\tb"}, invalidName(R"("a\tb")")},
    };
    // Every refusal here is fatal only: neither flagError nor usageError is set.
    for (const auto& [args, message] : cases) {
        HTTPRequest r = read(args);
        EXPECT_EQ(r.fatal, message) << args[0];
        EXPECT_FALSE(r.flagError);
        EXPECT_FALSE(r.usageError);
    }
    // A guest with a bad name gets the name error, not the guest notice.
    HTTPRequest guest = read({"3000", "my_app"}, "");
    EXPECT_EQ(guest.fatal, invalidName(R"("my_app")"));
    EXPECT_EQ(guest.notice, "");
}

// Flag errors come before the argument count. "-h" "3000" is a help request, and "--help" after a
// valid port still is.
TEST(HTTPCommandLine, StopsOnFlagErrorsAndWrongArgumentCounts) {
    const std::pair<Args, std::string> flagCases[] = {
        {{"-5"}, "flag provided but not defined: -5"},
        {{"3000", "--host"}, "flag needs an argument: -host"},
        {{"3000", "---x"}, "bad flag syntax: ---x"},
        {{"3000", "--help"}, ""},
        {{"-h", "3000"}, ""},
    };
    for (const auto& [args, message] : flagCases) {
        HTTPRequest r = read(args);
        ASSERT_TRUE(r.flagError) << args[0];
        EXPECT_EQ(r.flagError->message, message);
        EXPECT_EQ(r.flagError->help, message.empty());
    }
    // Zero positional arguments, a flag with its value and nothing else, or three positional
    // arguments each give usageError with no fatal text.
    const Args countCases[] = {{}, {"--host", "x"}, {"3000", "a", "b"}};
    for (const auto& args : countCases) {
        HTTPRequest r = read(args);
        EXPECT_TRUE(r.usageError) << args.size();
        EXPECT_EQ(r.fatal, "");
    }
}

struct AcceptedCase {
    Args args;
    std::string saved;
    std::optional<std::string> env;
    std::string token;
    std::string subdomain;
    std::int64_t port;
    std::string target;
};

TEST(HTTPCommandLine, BuildsTheTunnelOptions) {
    // target is the host, ":" and the port. A host with ':' is wrapped in brackets, even one that
    // already has them, so "[::1]" becomes "[[::1]]:3000". "+80" and "080" both give port 80. The
    // token comes from --token, else a non-empty LANBEAM_TOKEN, else the saved token, and is used
    // untrimmed. In the "--token" row, "--token" becomes the host and "x" the name.
    const AcceptedCase cases[] = {
        {{"3000", "myapp", "--host", "10.0.0.5"}, "S", {}, "S", "myapp", 3000, "10.0.0.5:3000"},
        {{"--host", "10.0.0.5", "3000", "myapp"}, "S", {}, "S", "myapp", 3000, "10.0.0.5:3000"},
        {{"3000", "MyApp"}, "S", {}, "S", "myapp", 3000, "localhost:3000"},
        {{"65535"}, "S", {}, "S", "", 65535, "localhost:65535"},
        {{"1"}, "S", {}, "S", "", 1, "localhost:1"},
        {{"+80"}, "S", {}, "S", "", 80, "localhost:80"},
        {{"080"}, "S", {}, "S", "", 80, "localhost:80"},
        {{"3000", "--host", "::1"}, "S", {}, "S", "", 3000, "[::1]:3000"},
        {{"3000", "--host", "[::1]"}, "S", {}, "S", "", 3000, "[[::1]]:3000"},
        {{"3000", "--host", "--token", "x"}, "S", {}, "S", "x", 3000, "--token:3000"},
        {{"3000"}, "S", "E", "E", "", 3000, "localhost:3000"},          // LANBEAM_TOKEN wins
        {{"3000"}, "S", "", "S", "", 3000, "localhost:3000"},           // set but empty: absent
        {{"3000", "myapp", "--token", "X"}, "", {}, "X", "myapp", 3000, "localhost:3000"},
        {{"3000", "--token", " X "}, "", {}, " X ", "", 3000, "localhost:3000"},  // used unchanged
    };
    for (const auto& c : cases) {
        HTTPRequest r = read(c.args, c.saved, c.env);
        ASSERT_EQ(r.fatal, "") << c.args[0];
        ASSERT_FALSE(r.flagError || r.usageError);
        EXPECT_EQ(r.notice, "");
        EXPECT_EQ(r.options.token, c.token);
        EXPECT_EQ(r.options.subdomain, c.subdomain);
        EXPECT_EQ(r.options.port, c.port);
        EXPECT_EQ(r.options.target, c.target);
        // With a bare host, connectURL uses wss and the /_tunnel/connect path, and site uses
        // https.
        EXPECT_EQ(r.options.connectURL, "wss://lanbeam.example/_tunnel/connect");
        EXPECT_EQ(r.options.site, "https://lanbeam.example");
    }
}

// An http or ws server gives ws and http, and an https server gives wss and https. Trailing
// slashes are dropped. A --server flag replaces the resolved server passed in.
TEST(HTTPCommandLine, ServerFlagChangesBothAddresses) {
    HTTPRequest r = read({"3000", "--server", "http://localhost:8080/"});
    EXPECT_EQ(r.options.connectURL, "ws://localhost:8080/_tunnel/connect");
    EXPECT_EQ(r.options.site, "http://localhost:8080");
    HTTPRequest resolved = readHTTPCommandLine("S", "https://10.0.0.2//", std::nullopt, {"3000"});
    EXPECT_EQ(resolved.options.connectURL, "wss://10.0.0.2/_tunnel/connect");
    EXPECT_EQ(resolved.options.site, "https://10.0.0.2");
}

// A guest is anyone whose final token is empty. The guest gets the notice, and any requested name
// is dropped, with one more line naming it lower-cased.
TEST(HTTPCommandLine, GuestsGetTheNoticeAndNoName) {
    const std::string notice =
        "\n  Guest mode: you get a random link that works for 10 minutes.\n"
        "  For a permanent name, log in at https://lanbeam.example and run: lanbeam auth <token>\n";
    HTTPRequest plain = read({"3000"}, "");
    EXPECT_EQ(plain.notice, notice);
    EXPECT_EQ(plain.options.token, "");

    HTTPRequest named = read({"3000", "MyApp"}, "");
    EXPECT_EQ(named.notice,
              notice + "  (custom names like \"myapp\" need an account, so a random name is used)\n");
    EXPECT_EQ(named.options.subdomain, "");

    // An empty --token makes a guest even with a saved token and LANBEAM_TOKEN.
    HTTPRequest emptied = read({"3000", "myapp", "--token="}, "SAVED", "ENV");
    EXPECT_EQ(emptied.options.token, "");
    EXPECT_EQ(emptied.options.subdomain, "");
    EXPECT_NE(emptied.notice, "");

    HTTPRequest site = read({"3000", "--server", "ws://10.0.0.2:9000"}, "");
    EXPECT_NE(site.notice.find("log in at http://10.0.0.2:9000 and run"), std::string::npos);
}

}  // namespace
}  // namespace lanbeam
