// Console events on Windows. Wine cannot send Ctrl+Break or the close,
// log-off and shut-down events, so the handler is called directly here, from
// a thread of its own as Windows does.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lanbeam/platform/platform.h"
#include "lanbeam/platform/windows.h"

namespace lanbeam::platform {
namespace {

using namespace std::chrono_literals;

// A watcher on an io_context that counts its stops, and the handler called
// as Windows would call it.
class ConsoleEvents : public ::testing::Test {
protected:
    void SetUp() override { setRunFinishedTimeout(10s); }
    void TearDown() override { setRunFinishedTimeout(4500ms); }

    std::future<BOOL> deliver(DWORD event) {
        return std::async(std::launch::async, [event] { return consoleCtrlHandler(event); });
    }
    // Runs the posted work until the stop has arrived (or a second passed);
    // the guard keeps run_for waiting while the post is still on its way.
    void runUntilStopped() {
        auto guard = boost::asio::make_work_guard(io_);
        io_.restart();
        io_.run_for(1s);
    }

    boost::asio::io_context io_;
    int stops_ = 0;
    std::function<void()> onStop_ = [this] {
        ++stops_;
        io_.stop();
    };
};

TEST_F(ConsoleEvents, KeysStopAtOnceAndLaterEventsAreSwallowed) {
    for (DWORD key : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
        SCOPED_TRACE(key);
        stops_ = 0;
        StopSignals watcher(io_.get_executor(), onStop_);
        EXPECT_EQ(deliver(key).get(), TRUE);
        runUntilStopped();
        EXPECT_EQ(stops_, 1);

        EXPECT_EQ(deliver(CTRL_C_EVENT).get(), TRUE);
        EXPECT_EQ(deliver(CTRL_BREAK_EVENT).get(), TRUE);
        io_.restart();
        io_.poll();
        EXPECT_EQ(stops_, 1);
    }
}

TEST_F(ConsoleEvents, EndingEventsWaitForTheEndMessage) {
    for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
        SCOPED_TRACE(event);
        stops_ = 0;
        StopSignals watcher(io_.get_executor(), onStop_);
        auto handled = deliver(event);
        runUntilStopped();
        EXPECT_EQ(stops_, 1);
        // Windows ends the process when the handler returns: it must hold on
        // until the run has written its end message.
        EXPECT_EQ(handled.wait_for(200ms), std::future_status::timeout);
        StopSignals::runFinished();
        ASSERT_EQ(handled.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(handled.get(), TRUE);
    }
}

TEST_F(ConsoleEvents, ClosingAfterCtrlCStillWaitsForTheRun) {
    StopSignals watcher(io_.get_executor(), onStop_);
    EXPECT_EQ(deliver(CTRL_C_EVENT).get(), TRUE);
    runUntilStopped();
    auto handled = deliver(CTRL_CLOSE_EVENT);
    EXPECT_EQ(handled.wait_for(200ms), std::future_status::timeout);
    StopSignals::runFinished();
    EXPECT_EQ(handled.get(), TRUE);
    EXPECT_EQ(stops_, 1);
}

TEST_F(ConsoleEvents, AnEndingEventGivesUpWithinTheTimeWindowsAllows) {
    setRunFinishedTimeout(100ms);
    StopSignals watcher(io_.get_executor(), onStop_);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(deliver(CTRL_CLOSE_EVENT).get(), TRUE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(ConsoleEvents, DefaultHandlingReturnsWithTheWatcherGone) {
    {
        StopSignals watcher(io_.get_executor(), onStop_);
        EXPECT_EQ(deliver(CTRL_C_EVENT).get(), TRUE);
    }
    // Not handled: Windows' default (ending the process) applies again.
    EXPECT_EQ(deliver(CTRL_C_EVENT).get(), FALSE);
    // The stop posted just before the watcher ended is dropped with it.
    io_.restart();
    io_.poll();
    EXPECT_EQ(stops_, 0);
}

}  // namespace
}  // namespace lanbeam::platform
