// The settings file's modes and the error texts of POSIX systems.
#include "cli_fixture.h"

#include <sys/stat.h>

namespace clitest {
namespace {

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST_F(CliTest, SettingsFileAndDirectoriesAreCreatedPrivate) {
    ASSERT_EQ(run({"auth", "first"}).exitCode, 0);
    EXPECT_EQ(modeOf(settingsFile()), 0600u);
    EXPECT_EQ(modeOf(settingsFile().parent_path()), 0700u);
    EXPECT_EQ(modeOf(configHome), 0700u);
}

// The platform's error texts are checked where they are known.
TEST_F(CliTest, WriteFailureIsFatal) {
    writeFile(home / "blocker", "a file where a directory should be");
    const Env env = {{"XDG_CONFIG_HOME", (home / "blocker").string()}};
    const std::string err = "mkdir " + (home / "blocker").string() + ": not a directory\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"auth", "T"}, {"logout"}}) {
        ProcessResult r = run(args, env);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.exitCode, 1);
    }
}

TEST_F(CliTest, FailedMigrationEndsEvenTheVersionCommand) {
    // A directory where the settings file belongs: reading fails, so the legacy
    // token is moved, and writing it fails.
    fs::create_directories(settingsFile());
    writeFile(legacyFile(), R"({"token":"T"})");
    ProcessResult r = run({"version"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "open " + settingsFile().string() + ": is a directory\n");
    EXPECT_EQ(r.exitCode, 1);
}

TEST_F(CliTest, WithoutAConfigDirectoryTheWorkingDirectoryIsUsed) {
    auto o = options({"auth", "T"});
    o.setEnv.erase("HOME");
    o.setEnv.erase("XDG_CONFIG_HOME");
    o.unsetEnv.insert(o.unsetEnv.end(), {"HOME", "XDG_CONFIG_HOME"});
    ProcessResult r = testsupport::runProcess(o);
    EXPECT_EQ(r.out, "token saved to lanbeam/config.json\nnow run: lanbeam http 3000 my-app\n");
    EXPECT_EQ(readFile(home / "lanbeam" / "config.json"), fileWith("", "T"));
}

}  // namespace
}  // namespace clitest
