// The command table, usage text, version line and exit statuses, seen from
// outside the built program.
#include "cli_fixture.h"

namespace clitest {
namespace {

// One row of the command table: the arguments after the program name, the exact standard output
// and standard error, and the exit status.
struct CommandCase {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

TEST_F(CliTest, DispatchesCommandsWithExactOutputAndStatus) {
    const std::string version = "lanbeam 0.2.0\n";
    const std::string notDefined5 = "flag provided but not defined: -5\n";
    // The statuses fall into three groups. Help and version requests give 0 and ignore extra
    // arguments. Unknown commands and flag or argument-count errors give 2 and add the usage text.
    // A bad port or name gives 1 with only its one line. Matching is case-sensitive, so "HTTP",
    // "Version" and "-help" are unknown. "3000 ", "1_000" and a 20-digit number are unknown
    // commands, not ports, while "99999" reaches the port check.
    const CommandCase cases[] = {
        {{}, "", usage(), 2},
        {{"help"}, "", usage(), 0},
        {{"-h"}, "", usage(), 0},
        {{"--help", "extra"}, "", usage(), 0},
        {{"version"}, version, "", 0},
        {{"-v"}, version, "", 0},
        {{"--version"}, version, "", 0},
        {{"version", "extra"}, version, "", 0},
        {{"HTTP", "3000"}, "", "unknown command \"HTTP\"\n\n" + usage(), 2},
        {{"-help"}, "", "unknown command \"-help\"\n\n" + usage(), 2},
        {{"Version"}, "", "unknown command \"Version\"\n\n" + usage(), 2},
        {{""}, "", "unknown command \"\"\n\n" + usage(), 2},
        {{"\x1b[2J\xc3\xa9"}, "", "unknown command \"\\x1b[2J\xc3\xa9\"\n\n" + usage(), 2},
        {{"3000 "}, "", "unknown command \"3000 \"\n\n" + usage(), 2},
        {{"1_000"}, "", "unknown command \"1_000\"\n\n" + usage(), 2},
        {{"99999999999999999999"}, "", "unknown command \"99999999999999999999\"\n\n" + usage(), 2},
        // The bare-port shortcut passes every argument to the http command.
        {{"-5"}, "", notDefined5 + usage(), 2},
        {{"99999"}, "", "invalid port \"99999\"\n", 1},
        {{"+3000", "my_app"}, "", "invalid name \"my_app\": use a-z, 0-9 and '-' (it becomes part of the URL)\n", 1},
        {{"3000", "a", "b"}, "", usage(), 2},
        {{"3000", "--help"}, "", usage(), 0},
        // The http command's own refusals.
        {{"http"}, "", usage(), 2},
        {{"http", "3000", "a", "b"}, "", usage(), 2},
        {{"http", "-5"}, "", notDefined5 + usage(), 2},
        {{"http", "--", "-5"}, "", "invalid port \"-5\"\n", 1},
        {{"http", "0"}, "", "invalid port \"0\"\n", 1},
        {{"http", "65536"}, "", "invalid port \"65536\"\n", 1},
        {{"http", "abc", "My_App"}, "", "invalid port \"abc\"\n", 1},
        {{"http", "3000", "api"}, "", "invalid name \"api\": use a-z, 0-9 and '-' (it becomes part of the URL)\n", 1},
        {{"http", "3000", "--host"}, "", "flag needs an argument: -host\n" + usage(), 2},
        {{"http", "3000", "--port=1"}, "", "flag provided but not defined: -port\n" + usage(), 2},
        {{"http", "---host"}, "", "bad flag syntax: ---host\n" + usage(), 2},
        {{"http", "--h"}, "", usage(), 0},
        {{"http", "3000", "-help"}, "", usage(), 0},
    };
    // All rows run in the one settings directory that SetUp made for this test.
    for (const auto& c : cases) {
        ProcessResult r = run(c.args);
        // A failure is labelled by the row's first argument, or "(none)" for the empty row.
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
        EXPECT_EQ(r.exitCode, c.status) << shown;
    }
}

TEST_F(CliTest, UsageShowsTheHostOfTheResolvedServer) {
    struct Case {
        Env env;
        std::string savedServer;  // "" for no settings file
        std::string host;
    };
    const Case cases[] = {
        {{}, "", "lanbeam.example"},
        {{{"LANBEAM_SERVER", "http://localhost:8080/"}}, "", "localhost:8080"},
        {{}, "wss://saved.example:444/base//", "saved.example:444/base"},
        {{{"LANBEAM_SERVER", "env.example"}}, "saved.example", "env.example"},
        {{{"LANBEAM_SERVER", ""}}, "saved.example", "saved.example"},   // empty counts as absent
    };
    for (const auto& c : cases) {
        // The directory is wiped before each case, so a settings file from the previous case
        // cannot change this one. A file is written only when savedServer is non-empty.
        fs::remove_all(configHome);
        if (!c.savedServer.empty()) {
            // savedServer is pasted into the JSON unescaped, so a case value must not contain a
            // double quote or backslash.
            writeFile(settingsFile(), R"({"server":")" + c.savedServer + R"(","token":"T"})");
        }
        ProcessResult r = run({"help"}, c.env);
        EXPECT_EQ(r.err, usage(c.host)) << c.host;
        EXPECT_EQ(r.exitCode, 0);
    }
}

// The host in the usage text still comes from LANBEAM_SERVER, even though "--server" was read
// before the unknown "--nope" stopped parsing.
TEST_F(CliTest, ServerFlagDoesNotChangeTheUsageText) {
    ProcessResult r = run({"http", "3000", "--server", "other.example", "--nope"},
                          {{"LANBEAM_SERVER", "resolved.example"}});
    EXPECT_EQ(r.err, "flag provided but not defined: -nope\n" + usage("resolved.example"));
    EXPECT_EQ(r.exitCode, 2);
}

TEST_F(CliTest, GuestSeesTheNoticesBeforeTheTunnelStarts) {
    // Nothing listens on port 1: the tunnel, if it gets that far, only retries.
    testsupport::ChildProcess child(options({"http", "3000", "MyApp"}, {{"LANBEAM_SERVER", "http://127.0.0.1:1"}}));
    // The fixture unsets LANBEAM_TOKEN and writes no settings file, so the program runs as a
    // guest. The notice names the site taken from LANBEAM_SERVER and the lower-cased name "myapp".
    const std::string notice =
        "\n  Guest mode: you get a random link that works for 10 minutes.\n"
        "  For a permanent name, log in at http://127.0.0.1:1 and run: lanbeam auth <token>\n"
        "  (custom names like \"myapp\" need an account, so a random name is used)\n";
    // waitForOut waits for the notice on standard output. The interrupt then ends a program that
    // would otherwise keep retrying port 1.
    EXPECT_TRUE(child.waitForOut(notice));
    child.interrupt();
    ProcessResult r = child.waitExit();
    // Comparing the prefix proves the notice is the very first output, not just present somewhere.
    EXPECT_EQ(r.out.substr(0, notice.size()), notice);
}

}  // namespace
}  // namespace clitest
