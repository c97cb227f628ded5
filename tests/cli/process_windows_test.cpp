// The test helper that runs programs, on Windows: capture, environment,
// working directory and time-outs, with the system's command interpreter.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "support/process.h"

namespace testsupport {
namespace {

// cmd.exe /c runs the whole script, passed as one argument.
ProcessOptions cmd(std::string script) {
    ProcessOptions o;
    o.args = {"cmd.exe", "/c", std::move(script)};
    return o;
}

TEST(RunProcess, CapturesBothStreamsAndTheExitCode) {
    // & chains commands. Each echo ends its line with CR LF, and writing "err>&2" without a space
    // keeps a trailing space out of the output.
    auto r = runProcess(cmd("echo out&echo err>&2&exit 3"));
    EXPECT_EQ(r.out, "out\r\n");
    EXPECT_EQ(r.err, "err\r\n");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(r.timedOut);
}

TEST(RunProcess, AppliesEnvironmentAndWorkingDirectory) {
    SetEnvironmentVariableW(L"PROCESS_TEST_INHERITED", L"kept");
    SetEnvironmentVariableW(L"PROCESS_TEST_REMOVED", L"gone");
    // ^| prints a literal bar. An undefined %NAME% stays as literal text, which shows the variable
    // was removed. The lower-case %process_test_set% still finds PROCESS_TEST_SET.
    auto o = cmd("echo %PROCESS_TEST_INHERITED%^|%PROCESS_TEST_REMOVED%^|%process_test_set%^|%CD%");
    o.setEnv = {{"PROCESS_TEST_SET", "new"}};
    o.unsetEnv = {"process_test_removed"};  // names ignore case here
    o.workDir = std::filesystem::temp_directory_path();
    auto r = runProcess(o);
    std::string dir = o.workDir.string();
    // %CD% prints no trailing backslash, but temp_directory_path may end with one.
    if (!dir.empty() && dir.back() == '\\') {
        dir.pop_back();
    }
    EXPECT_EQ(r.out, "kept|%PROCESS_TEST_REMOVED%|new|" + dir + "\r\n");
    EXPECT_EQ(r.exitCode, 0);
}

TEST(RunProcess, KillsAProgramThatRunsTooLong) {
    // ping -n 30 against the local host serves as a delay of roughly 30 seconds.
    auto o = cmd("echo started& ping -n 30 127.0.0.1 >NUL");
    o.timeout = 3s;  // cmd.exe starts slowly under Wine on a busy machine
    auto r = runProcess(o);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.out, "started\r\n");
}

TEST(RunProcess, ReportsAProgramThatCannotStart) {
    ProcessOptions o;
    o.args = {"C:\\nonexistent\\program.exe"};
    EXPECT_THROW(runProcess(o), std::runtime_error);
}

TEST(ChildProcess, WaitForGivesUpWhenTheProgramEndsWithoutTheText) {
    ChildProcess child(cmd("echo something else"));
    EXPECT_FALSE(child.waitForOut("never", 5s));
    EXPECT_EQ(child.waitExit().exitCode, 0);
}

TEST(ChildProcess, TerminateEndsTheProgram) {
    ChildProcess child(cmd("echo up& ping -n 30 127.0.0.1 >NUL"));
    ASSERT_TRUE(child.waitForOut("up"));
    child.terminate();
    auto r = child.waitExit();
    EXPECT_FALSE(r.timedOut);
    // The only check here is a non-zero exit code.
    EXPECT_NE(r.exitCode, 0);
}

}  // namespace
}  // namespace testsupport
