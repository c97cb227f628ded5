// Running a built program from a test, as a user would: arguments, an
// environment and a working directory in; standard output, standard error and
// the exit status out. The interface is the same on every platform.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

struct ProcessOptions {
    std::vector<std::string> args;               // program path first
    std::map<std::string, std::string> setEnv;   // added to or replacing the inherited ones
    std::vector<std::string> unsetEnv;           // removed from the inherited ones
    std::filesystem::path workDir;               // empty: the test's own
    std::chrono::milliseconds timeout = 30s;     // runProcess kills the program after this
};

struct ProcessResult {
    int exitCode = -1;      // the status the program ended with; -1 when a signal ended it
    int signal = 0;         // the signal that ended it (POSIX), else 0
    bool timedOut = false;  // killed because it ran past its time
    std::string out;
    std::string err;
};

// Runs the program to its end (standard input is empty).
ProcessResult runProcess(const ProcessOptions& options);

// A program that keeps running while the test talks to it.
class ChildProcess {
public:
    // Starts the program; throws std::runtime_error when it cannot be started.
    explicit ChildProcess(const ProcessOptions& options);
    // Kills the program if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits until standard output (or standard error) holds the text; false on time-out
    // or when the program ended without writing it.
    bool waitForOut(std::string_view text, std::chrono::milliseconds timeout = 10s);
    bool waitForErr(std::string_view text, std::chrono::milliseconds timeout = 10s);

    // Ctrl+C (SIGINT on POSIX).
    void interrupt();
    // The termination request (SIGTERM on POSIX).
    void terminate();

    // Waits for the end; kills the program after the time-out (timedOut is then set).
    // The result holds everything captured.
    ProcessResult waitExit(std::chrono::milliseconds timeout = 10s);

    // What was captured so far.
    std::string out() const;
    std::string err() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
