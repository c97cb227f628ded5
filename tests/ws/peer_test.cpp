// The frame layer against an independent, strict peer: Debian's
// python3-websockets run as a loopback server. It rejects anything that
// breaks the protocol, so a passing exchange is a second opinion on ours.
#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "lanbeam/ws_dial.h"
#include "lanbeam/ws_errors.h"
#include "support/process.h"
#include "ws/server_script.h"

namespace wstest {
namespace {

class PeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::filesystem::exists("/usr/bin/python3")) {
            return;
        }
        testsupport::ProcessOptions options;
        options.args = {"/usr/bin/python3", LANBEAM_TEST_SOURCE_DIR "/ws/ws_peer.py"};
        peer_ = new testsupport::ChildProcess(options);
        if (!peer_->waitForOut("PORT ", 10s) || !peer_->waitForOut("\n", 1s)) {
            ADD_FAILURE() << "the peer did not start: " << peer_->err();
            return;
        }
        auto out = peer_->out();
        port_ = std::stoi(out.substr(out.find("PORT ") + 5));
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        if (port_ == 0) {
            GTEST_SKIP() << "python3-websockets is not available";
        }
    }

    static std::string url(const std::string& path) { return "ws://127.0.0.1:" + std::to_string(port_) + path; }
    // Waits for the peer to report the line.
    static bool reported(const std::string& line) { return peer_->waitForOut(line + "\n", 5s); }

    static testsupport::ChildProcess* peer_;
    static int port_;
};

testsupport::ChildProcess* PeerTest::peer_ = nullptr;
int PeerTest::port_ = 0;

// The first 16 hex digits of the SHA-256, as the peer prints them.
std::string digest(const std::string& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    char hex[17];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    }
    return std::string(hex, 16);
}

asio::awaitable<std::shared_ptr<skein::Conn>> open(const std::string& url) {
    auto result = co_await lanbeam::dialWebSocket(url, {}, 5s);
    EXPECT_EQ(result.error, "");
    co_return result.conn;
}

TEST_F(PeerTest, WritesArriveAsBinaryMessagesOfTheirSize) {
    run([]() -> asio::awaitable<void> {
        auto conn = co_await open(url("/sink"));
        if (!conn) {
            co_return;
        }
        const std::string big(1 << 20, 'm');
        for (const std::string& payload : {std::string(12, 'h'), std::string(300, 'b'), big}) {
            auto [ec, n] = co_await conn->Write(asio::buffer(payload));
            EXPECT_FALSE(ec);
        }
        co_await conn->Close();
    });
    EXPECT_TRUE(reported("CLOSED /sink 1000 ''")) << peer_->out();
    const std::string expected = "MSG bytes 12 " + digest(std::string(12, 'h')) + "\nMSG bytes 300 " +
                                 digest(std::string(300, 'b')) + "\nMSG bytes 1048576 " +
                                 digest(std::string(1 << 20, 'm')) + "\n";
    EXPECT_NE(peer_->out().find(expected), std::string::npos) << peer_->out();
}

TEST_F(PeerTest, EchoedBytesComeBackAsOneStream) {
    run([]() -> asio::awaitable<void> {
        auto conn = co_await open(url("/echo"));
        if (!conn) {
            co_return;
        }
        std::string sent;
        for (int i = 0; i < 50; ++i) {
            const std::string header(12, static_cast<char>('A' + i % 26));
            const std::string body(1000 + i * 37, static_cast<char>('a' + i % 26));
            co_await conn->Write(asio::buffer(header));
            co_await conn->Write(asio::buffer(body));
            sent += header + body;
        }
        std::string got;
        std::vector<char> buf(4096);
        while (got.size() < sent.size()) {
            auto [ec, n] = co_await conn->Read(asio::buffer(buf));
            if (ec) {
                ADD_FAILURE() << ec.message();
                break;
            }
            got.append(buf.data(), n);
        }
        EXPECT_TRUE(got == sent);
        co_await conn->Close();
    });
    EXPECT_TRUE(reported("CLOSED /echo 1000 ''")) << peer_->out();
}

TEST_F(PeerTest, PingIsAnsweredWithItsPayload) {
    run([]() -> asio::awaitable<void> {
        auto conn = co_await open(url("/ping"));
        if (!conn) {
            co_return;
        }
        char buf[32];
        auto [ec, n] = co_await conn->Read(asio::buffer(buf));
        EXPECT_EQ(std::string(buf, n), "pong seen");
        co_await conn->Close();
    });
    EXPECT_TRUE(reported("PONG /ping")) << peer_->out();
}

TEST_F(PeerTest, BigAndFragmentedMessagesAreReadWhole) {
    run([]() -> asio::awaitable<void> {
        for (auto [path, expected] : {std::pair<std::string, std::size_t>{"/big", (1u << 20) + 3},
                                      std::pair<std::string, std::size_t>{"/fragments", 11}}) {
            auto conn = co_await open(url(path));
            if (!conn) {
                co_return;
            }
            std::string got;
            std::vector<char> buf(5000);
            while (got.size() < expected) {
                auto [ec, n] = co_await conn->Read(asio::buffer(buf));
                if (ec) {
                    ADD_FAILURE() << path << ": " << ec.message();
                    break;
                }
                got.append(buf.data(), n);
            }
            if (path == "/fragments") {
                EXPECT_EQ(got, "fragmented!");
            } else {
                bool intact = got.size() == expected && got.ends_with("end");
                for (std::size_t i = 0; intact && i < (1u << 20); ++i) {
                    intact = static_cast<unsigned char>(got[i]) == i % 251;
                }
                EXPECT_TRUE(intact) << "1 MiB message corrupted";
            }
            co_await conn->Close();
        }
    });
}

TEST_F(PeerTest, PeerClosesAreEchoedAndEndTheStreamAsTheirCodeSays) {
    struct Case {
        std::string path;
        error_code readResult;
        std::string echo;
    };
    const Case cases[] = {
        {"/close/1000/bye", asio::error::eof, "1000 'bye'"},
        {"/close/1001/", asio::error::eof, "1001 ''"},
        {"/close/4000/custom", lanbeam::ws_errc::closed_with_error, "4000 'custom'"},
        {"/close-empty", lanbeam::ws_errc::closed_without_status, "1005 ''"},
        {"/text", lanbeam::ws_errc::unexpected_message_type,
         "1003 'unexpected frame type read (expected MessageBinary): MessageText'"},
    };
    for (const auto& c : cases) {
        run([&]() -> asio::awaitable<void> {
            auto conn = co_await open(url(c.path));
            if (!conn) {
                co_return;
            }
            char buf[16];
            for (int i = 0; i < 2; ++i) {
                auto [ec, n] = co_await conn->Read(asio::buffer(buf));
                EXPECT_EQ(ec, c.readResult) << c.path;
            }
            co_await conn->Close();
        });
        EXPECT_TRUE(reported("CLOSED " + c.path + " " + c.echo)) << peer_->out();
    }
}

}  // namespace
}  // namespace wstest
