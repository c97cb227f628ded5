// The real lanbeam program against the service stand-in on loopback, with a
// real local web app and real HTTP and WebSocket clients (Debian's python3,
// curl and signals: POSIX only).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lanbeam/server_address.h"
#include "support/process.h"
#include "tunnel/tunnel_rig.h"
#include "tunnel/tunnel_service.h"

namespace tunneltest {
namespace {

using testsupport::ChildProcess;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;

// Directory of the helper scripts, taken from the test source path that the build defines.
const std::string scripts = std::string(LANBEAM_TEST_SOURCE_DIR) + "/tunnel/";

// The service stand-in on a thread of its own, so the test can wait on
// child processes meanwhile.
class ServiceThread {
public:
    // Members start in declaration order: the work guard keeps run() from returning while idle,
    // and the thread is declared last, so it starts only after the service exists.
    ServiceThread() : guard_(io_.get_executor()), service_(std::in_place, io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~ServiceThread() {
        // The service is destroyed on its own io thread, and call() waits for that; only then is
        // the guard dropped and the loop stopped and joined.
        call([this]() -> asio::awaitable<void> {
            service_.reset();
            co_return;
        });
        guard_.reset();
        io_.stop();
        thread_.join();
    }

    // Blocks the calling thread until f's coroutine finishes on the io thread, then rethrows
    // anything it threw; calling this from the io thread itself would wait forever.
    void call(std::function<asio::awaitable<void>()> f) { asio::co_spawn(io_, f(), asio::use_future).get(); }

    TunnelService& service() { return *service_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::optional<TunnelService> service_;
    std::thread thread_;
};

std::filesystem::path freshDir(const std::string& name) {
    // The process id keeps concurrent test runs apart, and remove_all clears anything an earlier
    // run left.
    auto dir = std::filesystem::path(testing::TempDir()) / ("tunnel-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

ProcessOptions lanbeam(const std::vector<std::string>& args, const std::string& configDir) {
    ProcessOptions options;
    options.args = {LANBEAM_BIN};
    options.args.insert(options.args.end(), args.begin(), args.end());
    // Both config locations point into the test directory, and the token, server and proxy
    // variables are removed, so the program uses only its arguments and reaches loopback directly.
    options.setEnv = {{"HOME", configDir}, {"XDG_CONFIG_HOME", configDir}};
    options.unsetEnv = {"LANBEAM_TOKEN", "LANBEAM_SERVER", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy",
                        "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
    return options;
}

ProcessOptions tool(std::vector<std::string> args, std::chrono::milliseconds timeout = 30s) {
    ProcessOptions options;
    options.args = std::move(args);
    // Proxy variables are removed so curl and python connect straight to loopback.
    options.unsetEnv = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"};
    options.timeout = timeout;
    return options;
}

std::string readFile(const std::filesystem::path& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The local app's /blob/N bytes.
std::string pattern(std::size_t n) {
    // A 65,536-byte block of (i*31+7) % 251 repeats, then a cut block fills the rest. For n =
    // 6,000,007 that is 91 whole blocks (5,963,776 bytes) plus 36,231 bytes, starting 7, 38 and so
    // on.
    std::string block(65536, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + 7) % 251);
    std::string out;
    while (out.size() + block.size() <= n) out += block;
    return out + block.substr(0, n - out.size());
}

TEST(Binary, StopSignalsEndWithBye) {
    // Runs once with interrupt and once with terminate, each with a fresh service and directory.
    for (bool interrupt : {true, false}) {
        ServiceThread st;
        auto dir = freshDir("stop");
        ChildProcess child(lanbeam({"http", "3000", "--server", st.service().server()}, dir.string()));
        // Signalling only after the program prints Forwarding makes sure the tunnel was up when
        // the stop came.
        ASSERT_TRUE(child.waitForOut("Forwarding")) << child.out() << child.err();
        interrupt ? child.interrupt() : child.terminate();
        ProcessResult result = child.waitExit(5s);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(result.out.ends_with("\n\nbye\n")) << result.out;
        EXPECT_EQ(result.err, "");
    }
}

TEST(Binary, FatalRefusalEndsWithStatusOne) {
    struct Case {
        Answer answer;
        std::string err;
    };
    const Case cases[] = {
        {refuse(401, "Unauthorized", "invalid token\n"), "error: invalid token\n"},
        {refuse(400, "Bad Request"), "error: 400 Bad Request\n"},
    };
    for (const auto& c : cases) {
        ServiceThread st;
        // The service answers the connection attempt with this refusal; the program must exit with
        // status 1 and print only the expected error line.
        st.service().script({c.answer});
        auto dir = freshDir("fatal");
        ProcessResult result =
            testsupport::runProcess(lanbeam({"http", "3000", "--server", st.service().server()}, dir.string()));
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST(Binary, CloseMessageEndsWithTheReasonAndTheGuestHint) {
    ServiceThread st;
    st.service().script({accept({{"X-Tunnel-Guest", "g-3"}, {"X-Tunnel-Url", "https://odd-bee.lanbeam.test"}})});
    auto dir = freshDir("close");
    ChildProcess child(lanbeam({"http", "3000", "--server", st.service().server()}, dir.string()));
    ASSERT_TRUE(child.waitForOut("Forwarding"));
    st.call([&]() -> asio::awaitable<void> {
        // The explicit length of 27 keeps the leading NUL byte; the char-pointer constructor alone
        // would stop there and give an empty string.
        co_await st.service().openWith(std::string("\0tunnel-close maintenance\r\n", 27));
    });
    ProcessResult result = child.waitExit(5s);
    EXPECT_EQ(result.exitCode, 0);
    // The hint must name the site derived from the same server address the program was given.
    std::string site = lanbeam::siteURL(st.service().server());
    EXPECT_TRUE(result.out.ends_with("\n  tunnel closed: maintenance\n  run the same command again for a new link, "
                                     "or log in at " + site + " for a permanent one\n"))
        << result.out;
}

// Every request goes through the service's public port, the tunnel, the
// lanbeam program and the local app, and back.
class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        app_.emplace(tool({"/usr/bin/python3", scripts + "local_app.py"}));
        // The app prints one line carrying its port after the first space; the text after that
        // space, minus the trailing newline, becomes appPort_.
        ASSERT_TRUE(app_->waitForOut("\n")) << app_->err();
        appPort_ = app_->out().substr(app_->out().find(' ') + 1);
        appPort_.pop_back();
        dir_ = freshDir("e2e");
        lanbeam_.emplace(lanbeam({"http", appPort_, "--host", "127.0.0.1", "--server", st_.service().server()},
                                 dir_.string()));
        ASSERT_TRUE(lanbeam_->waitForOut("Forwarding")) << lanbeam_->err();
        // Requests go to the service's public port, not the app's, so each one crosses the tunnel.
        base_ = "http://127.0.0.1:" + std::to_string(st_.service().publicPort());
    }

    void TearDown() override {
        // Skipped when a test has already stopped and reset the program.
        if (lanbeam_) {
            lanbeam_->interrupt();
            ProcessResult result = lanbeam_->waitExit(5s);
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_TRUE(result.out.ends_with("\nbye\n"));
        }
    }

    ServiceThread st_;
    std::optional<ChildProcess> app_;
    std::string appPort_;
    std::filesystem::path dir_;
    std::optional<ChildProcess> lanbeam_;
    std::string base_;
};

TEST_F(EndToEnd, ManyConcurrentRequests) {
    constexpr int count = 60;
    // One connection per request: the stand-in opens one stream per connection,
    // and only the first exchange on a stream is logged.
    std::vector<std::string> args = {"curl", "-sS", "--no-progress-meter", "-Z", "--parallel-max", "20", "-H", "Connection: close",
                                     "-w", "%{http_code}\\n"};
    for (int i = 0; i < count; ++i) {
        args.push_back(base_ + "/hello");
        args.push_back("-o");
        args.push_back("/dev/null");
    }
    // -Z runs up to 20 transfers at once, -w prints each status code on its own line, and each URL
    // gets its own -o /dev/null so bodies are dropped.
    ProcessResult curl = testsupport::runProcess(tool(args));
    EXPECT_EQ(curl.exitCode, 0) << curl.err;
    auto codes = linesOf(curl.out);
    EXPECT_EQ(codes, std::vector<std::string>(count, "200"));
    // Waits for the first logged request before polling for all of them.
    ASSERT_TRUE(lanbeam_->waitForOut("/hello"));
    // Each request is logged once, whole.
    auto waitLogged = [&] {
        for (int tries = 0; tries < 100; ++tries) {
            std::size_t logged = 0;
            // A line counts only when the first occurrence of the request text begins at column
            // 10; the poll gives up after 100 tries of 20 ms, about 2 s.
            for (const auto& line : linesOf(lanbeam_->out())) logged += line.find("  GET    /hello ") == 10;
            if (logged == count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    };
    EXPECT_TRUE(waitLogged()) << lanbeam_->out();
}

TEST_F(EndToEnd, LargeUploadAndDownloadKeepEveryByte) {
    // 7 MiB plus 13 bytes from a fixed-seed generator, so the body is the same on every run and
    // its size is odd.
    std::string upload(7 * 1024 * 1024 + 13, '\0');
    std::mt19937 random(7);
    for (auto& c : upload) c = static_cast<char>(random());
    auto sent = dir_ / "upload.bin";
    std::ofstream(sent, std::ios::binary) << upload;
    auto echoed = dir_ / "echoed.bin";
    // --data-binary sends the file's bytes unchanged, and -f makes curl fail on an error status.
    ProcessResult post = testsupport::runProcess(tool({"curl", "-sS", "-f", "--data-binary", "@" + sent.string(),
                                                       "-H", "Content-Type: application/octet-stream", "-o",
                                                       echoed.string(), base_ + "/echo"}));
    ASSERT_EQ(post.exitCode, 0) << post.err;
    EXPECT_TRUE(readFile(echoed) == upload) << "the echoed body differs";

    constexpr std::size_t size = 6 * 1000 * 1000 + 7;
    auto got = dir_ / "blob.bin";
    ProcessResult download = testsupport::runProcess(
        tool({"curl", "-sS", "-f", "-o", got.string(), base_ + "/blob/" + std::to_string(size)}));
    ASSERT_EQ(download.exitCode, 0) << download.err;
    EXPECT_TRUE(readFile(got) == pattern(size)) << "the downloaded body differs";
}

TEST_F(EndToEnd, WebSocketUpgradeCarriesMessagesBothWays) {
    std::string url = "ws://127.0.0.1:" + std::to_string(st_.service().publicPort()) + "/ws";
    // The script prints echo ok only when its messages came back; the 101 in the program's log
    // shows that the upgrade passed through.
    ProcessResult client = testsupport::runProcess(tool({"/usr/bin/python3", scripts + "ws_echo_client.py", url}));
    EXPECT_EQ(client.exitCode, 0) << client.err;
    EXPECT_EQ(client.out, "echo ok\n");
    ASSERT_TRUE(lanbeam_->waitForOut(" 101  "));
}

TEST_F(EndToEnd, NothingListeningAnswersBadGateway) {
    // The first program is stopped and reset, so TearDown does not signal it again; a second one
    // then forwards to a port where nothing listens.
    lanbeam_->interrupt();
    lanbeam_->waitExit(5s);
    lanbeam_.reset();
    auto port = std::to_string(closedPort());
    ChildProcess other(lanbeam({"http", port, "--server", st_.service().server()}, dir_.string()));
    ASSERT_TRUE(other.waitForOut("Forwarding"));
    // -i keeps the response head in the output so the status line can be checked.
    ProcessResult curl = testsupport::runProcess(tool({"curl", "-s", "-i", base_ + "/missing"}));
    EXPECT_TRUE(curl.out.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << curl.out;
    EXPECT_NE(curl.out.find("lanbeam: nothing is listening on localhost:" + port + " on the shared computer ("),
              std::string::npos)
        << curl.out;
    ASSERT_TRUE(other.waitForOut("(local app not reachable)"));
    other.interrupt();
    EXPECT_EQ(other.waitExit(5s).exitCode, 0);
}

}  // namespace
}  // namespace tunneltest
