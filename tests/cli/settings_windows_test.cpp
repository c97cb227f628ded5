// The settings file on Windows: under %AppData%, whatever characters the
// AppData path holds (a user name often has non-ASCII ones).
#include "cli_fixture.h"

#include "lanbeam/platform/platform.h"

namespace clitest {
namespace {

using lanbeam::platform::pathToUtf8;

// Runs the program with AppData set to a config home under a folder whose name has non-ASCII
// characters.
class WindowsSettings : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        // The wide-string literal builds the path from Unicode code points directly rather than
        // through a narrow encoding.
        configHome = home / fs::path(L"\u00c4rger \u540d\u524d") / "AppData" / "Roaming";
    }
    // Takes the fixture's options and sets only AppData, so a test can also pass an empty value.
    ProcessResult runWithAppData(const std::vector<std::string>& args, const std::string& appData) {
        auto o = options(args);
        o.setEnv["AppData"] = appData;
        return testsupport::runProcess(o);
    }
    // Hides CliTest's run, so each run in these tests gets configHome converted to UTF-8 as its
    // AppData.
    ProcessResult run(const std::vector<std::string>& args) { return runWithAppData(args, pathToUtf8(configHome)); }
};

TEST_F(WindowsSettings, AuthAndLogoutWriteUnderAppData) {
    ProcessResult r = run({"auth", "T"});
    EXPECT_EQ(r.out, "token saved to " + pathToUtf8(settingsFile()) + "\nnow run: lanbeam http 3000 my-app\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(readFile(settingsFile()), "{\n  \"token\": \"T\"\n}");

    r = run({"logout"});
    EXPECT_EQ(r.out, "token removed; lanbeam http now runs as a guest\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(readFile(settingsFile()), "{\n  \"token\": \"\"\n}");
}

// Only the token moves; the legacy server is not carried into the new file.
TEST_F(WindowsSettings, LegacyFileUnderAppDataIsMigrated) {
    writeFile(legacyFile(), R"({"server":"old.example","token":"L"})");
    ProcessResult r = run({"version"});
    EXPECT_EQ(r.out, "lanbeam 0.2.0\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(readFile(settingsFile()), "{\n  \"token\": \"L\"\n}");
    EXPECT_TRUE(fs::exists(legacyFile())) << "the legacy file stays";
}

// An empty AppData makes the program use a relative path, printed with a backslash, which the test
// expects to land under home.
TEST_F(WindowsSettings, EmptyAppDataMeansTheWorkingDirectory) {
    ProcessResult r = runWithAppData({"auth", "T"}, "");
    EXPECT_EQ(r.out, "token saved to lanbeam\\config.json\nnow run: lanbeam http 3000 my-app\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(readFile(home / "lanbeam" / "config.json"), "{\n  \"token\": \"T\"\n}");
}

}  // namespace
}  // namespace clitest
