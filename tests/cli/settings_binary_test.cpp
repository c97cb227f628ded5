// auth, logout and the settings file as the built program leaves them.
#include "cli_fixture.h"

namespace clitest {
namespace {

TEST_F(CliTest, AuthSavesTheTokenAndTheServer) {
    struct Case {
        std::vector<std::string> args;
        std::string savedBefore;  // "" for no settings file
        std::string file;
    };
    const Case cases[] = {
        {{"auth", "  tok-1 \t\n"}, "", fileWith("", "tok-1")},
        {{"auth", "\xc2\xa0tok\xe3\x80\x80"}, "", fileWith("", "tok")},  // Unicode white space
        {{"auth", "--server", "10.0.0.2", "TOKEN"}, "", fileWith("10.0.0.2", "TOKEN")},
        {{"auth", "TOKEN", "--server", "10.0.0.2"}, "", fileWith("10.0.0.2", "TOKEN")},
        {{"auth", "TOKEN", "-server=new.example"}, R"({"server":"old.example"})", fileWith("new.example", "TOKEN")},
        {{"auth", "TOKEN"}, R"({"server":"old.example","token":"x"})", fileWith("old.example", "TOKEN")},
        {{"auth", ""}, R"({"token":"x"})", fileWith("", "")},
        {{"auth", "a<b>&\"c\\"}, "", fileWith("", "a\\u003cb\\u003e\\u0026\\\"c\\\\")},
    };
    for (const auto& c : cases) {
        // Removing configHome keeps each case free of the file the previous case wrote.
        fs::remove_all(configHome);
        if (!c.savedBefore.empty()) {
            writeFile(settingsFile(), c.savedBefore);
        }
        ProcessResult r = run(c.args);
        // The message is the same in every case, whatever server ends up saved.
        EXPECT_EQ(r.out, "token saved to " + settingsFile().string() + "\nnow run: lanbeam http 3000 my-app\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(readFile(settingsFile()), c.file) << c.args[1];
    }
}

// The second auth replaces the file rather than merging into it. Listing the directory shows
// nothing else left beside the settings file.
TEST_F(CliTest, SettingsFileIsReplacedWhole) {
    ASSERT_EQ(run({"auth", "first"}).exitCode, 0);
    ASSERT_EQ(run({"auth", "second"}).exitCode, 0);
    EXPECT_EQ(readFile(settingsFile()), fileWith("", "second"));
    std::vector<fs::path> entries(fs::directory_iterator(settingsFile().parent_path()), {});
    EXPECT_EQ(entries, std::vector<fs::path>{settingsFile()});  // no temporary file left
}

// A server from LANBEAM_SERVER is not written, so the saved server stays empty.
TEST_F(CliTest, AuthDoesNotSaveTheEnvironmentServer) {
    ProcessResult r = run({"auth", "T"}, {{"LANBEAM_SERVER", "env.example"}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(readFile(settingsFile()), fileWith("", "T"));
}

// A wrong count of positional arguments gives the short usage and status 1. A bad flag gives the
// flag error plus the flag usage and status 2. -h and --help print the flag usage to standard
// error with status 0. No case creates a settings file.
TEST_F(CliTest, AuthRefusesWrongArgumentsWithoutWriting) {
    const std::string usageMessage = "usage: lanbeam auth <token>\nlog in at https://lanbeam.example to get your token\n";
    const std::string authUsage =
        "Usage of lanbeam auth:\n  -server string\n    \tserver (advanced; default lanbeam.example)\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
        int status;
    } cases[] = {
        {{"auth"}, usageMessage, 1},
        {{"auth", "a", "b"}, usageMessage, 1},
        {{"auth", "--server", "x"}, usageMessage, 1},
        {{"auth", "T", "--token", "x"}, "flag provided but not defined: -token\n" + authUsage, 2},
        {{"auth", "T", "--server"}, "flag needs an argument: -server\n" + authUsage, 2},
        {{"auth", "-h"}, authUsage, 0},
        {{"auth", "T", "--help"}, authUsage, 0},
    };
    for (const auto& c : cases) {
        // The message names the default host whatever server is configured.
        ProcessResult r = run(c.args, {{"LANBEAM_SERVER", "other.example"}});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err) << c.args.size();
        EXPECT_EQ(r.exitCode, c.status);
        EXPECT_FALSE(fs::exists(settingsFile()));
    }
}

// With no file, logout writes one with an empty server and token and ignores extra arguments. With
// a saved file, it keeps the server read from the "Server" key, not the one from the environment.
TEST_F(CliTest, LogoutKeepsTheServerAndEmptiesTheToken) {
    const std::string message = "token removed; lanbeam http now runs as a guest\n";
    ProcessResult fresh = run({"logout", "ignored"});
    EXPECT_EQ(fresh.out, message);
    EXPECT_EQ(fresh.exitCode, 0);
    EXPECT_EQ(readFile(settingsFile()), fileWith("", ""));

    writeFile(settingsFile(), R"({"Server":"s.example","token":"secret"})");
    ProcessResult saved = run({"logout"}, {{"LANBEAM_SERVER", "env.example"}});
    EXPECT_EQ(saved.out, message);
    EXPECT_EQ(readFile(settingsFile()), fileWith("s.example", ""));
}

// Any command, even version, copies the token from the legacy file into a new settings file and
// leaves the legacy file unchanged.
TEST_F(CliTest, LegacyTokenMovesOnceOnAnyCommand) {
    const std::string legacy = R"({"server":"old.example","token":"T"})";
    writeFile(legacyFile(), legacy);
    ProcessResult r = run({"version"});
    EXPECT_EQ(r.out, "lanbeam 0.2.0\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(readFile(settingsFile()), fileWith("", "T"));
    EXPECT_EQ(readFile(legacyFile()), legacy);
    // The legacy server is not carried over: help shows the default host.
    EXPECT_EQ(run({"help"}).err, usage());
}

// A legacy file is moved only when it decodes cleanly and holds a non-empty token. A number for
// the server, an empty token, cut-off JSON or an array each leave no settings file.
TEST_F(CliTest, LegacyFileIsIgnoredUnlessCleanWithAToken) {
    const std::string legacies[] = {
        R"({"server":5,"token":"T"})",
        R"({"token":""})",
        R"({"token":"T")",
        R"(["T"])",
    };
    for (const auto& legacy : legacies) {
        fs::remove_all(configHome);
        writeFile(legacyFile(), legacy);
        EXPECT_EQ(run({"version"}).exitCode, 0);
        EXPECT_FALSE(fs::exists(settingsFile())) << legacy;
    }
    // A settings file, even an unreadable one, keeps the legacy file out.
    fs::remove_all(configHome);
    writeFile(legacyFile(), R"({"token":"T"})");
    writeFile(settingsFile(), "not json");
    EXPECT_EQ(run({"version"}).exitCode, 0);
    EXPECT_EQ(readFile(settingsFile()), "not json");
}

// Keys match whatever their case, so "SERVER" supplies the server while "server2" is a different
// key. The number under "Token" is not kept. The next auth writes the keys back in lower case.
TEST_F(CliTest, SettingsKeysAreReadWithoutRegardToCase) {
    writeFile(settingsFile(), R"({"SERVER":"caps.example","server2":"x","Token":5})");
    EXPECT_EQ(run({"help"}).err, usage("caps.example"));
    ASSERT_EQ(run({"auth", "T"}).exitCode, 0);
    EXPECT_EQ(readFile(settingsFile()), fileWith("caps.example", "T"));
}

}  // namespace
}  // namespace clitest
