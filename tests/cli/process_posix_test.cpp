// The test helper that runs programs: capture, environment, working
// directory, signals and time-outs.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "support/process.h"

namespace testsupport {
namespace {

// The whole script is one argument to /bin/sh -c.
ProcessOptions shell(std::string script) {
    ProcessOptions o;
    o.args = {"/bin/sh", "-c", std::move(script)};
    return o;
}

TEST(RunProcess, CapturesBothStreamsAndTheExitCode) {
    // A normal exit reports signal 0 and its own exit code, here 3.
    auto r = runProcess(shell("printf 'out\\n'; printf 'err' >&2; exit 3"));
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timedOut);
}

TEST(RunProcess, AppliesEnvironmentAndWorkingDirectory) {
    ::setenv("PROCESS_TEST_INHERITED", "kept", 1);
    ::setenv("PROCESS_TEST_REMOVED", "gone", 1);
    // ${NAME-unset} prints "unset" only when the variable is absent, not when it is empty. This
    // shows unsetEnv removed the inherited value while the other variable passed through.
    auto o = shell("echo \"$PROCESS_TEST_INHERITED|${PROCESS_TEST_REMOVED-unset}|$PROCESS_TEST_SET|$(pwd)\"");
    o.setEnv = {{"PROCESS_TEST_SET", "new"}};
    o.unsetEnv = {"PROCESS_TEST_REMOVED"};
    o.workDir = "/";
    auto r = runProcess(o);
    EXPECT_EQ(r.out, "kept|unset|new|/\n");
    EXPECT_EQ(r.exitCode, 0);
}

TEST(RunProcess, KillsAProgramThatRunsTooLong) {
    // exec makes sleep replace the shell, so the kill hits the sleeping program itself. Output
    // written before the timeout is still captured, and the timeout ends the program with SIGKILL.
    auto o = shell("echo started; exec sleep 30");
    o.timeout = 300ms;
    auto r = runProcess(o);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.out, "started\n");
}

TEST(RunProcess, ReportsAProgramThatCannotStart) {
    ProcessOptions o;
    o.args = {"/nonexistent/program"};
    // A program that cannot start throws instead of returning an exit code.
    EXPECT_THROW(runProcess(o), std::runtime_error);
}

TEST(ChildProcess, WaitsForOutputAndDeliversTheInterrupt) {
    // The shell traps INT. waitForErr with 50 ms returns false before the interrupt, and after
    // interrupt() the trap prints "caught" and exits 7.
    ChildProcess child(shell("trap 'echo caught >&2; exit 7' INT; echo ready; while :; do sleep 0.05; done"));
    ASSERT_TRUE(child.waitForOut("ready"));
    EXPECT_FALSE(child.waitForErr("caught", 50ms));
    child.interrupt();
    EXPECT_TRUE(child.waitForErr("caught"));
    auto r = child.waitExit();
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.out, "ready\n");
    EXPECT_EQ(r.err, "caught\n");
}

TEST(ChildProcess, WaitForGivesUpWhenTheProgramEndsWithoutTheText) {
    ChildProcess child(shell("echo something else"));
    // waitForOut returns false when the program ends without printing the text.
    EXPECT_FALSE(child.waitForOut("never", 5s));
    EXPECT_EQ(child.waitExit().exitCode, 0);
}

TEST(ChildProcess, TerminateEndsTheProgram) {
    ChildProcess child(shell("echo up; exec sleep 30"));
    ASSERT_TRUE(child.waitForOut("up"));
    // terminate() delivers SIGTERM, which is not reported as a timeout.
    child.terminate();
    auto r = child.waitExit();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, SIGTERM);
}

}  // namespace
}  // namespace testsupport
