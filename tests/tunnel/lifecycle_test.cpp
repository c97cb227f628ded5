// The real lanbeam binary against a scripted tunnel service on loopback: the
// service answers each handshake with bytes the test chooses, so refusals,
// back-off, reconnection and the close message can be shown exactly.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "lanbeam/ws_handshake.h"
#include "support/process.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// What the service does with one handshake.
struct Answer {
    // With the defaults, a one-argument Answer writes just the bytes and holds nothing. For a 101
    // answer the connection then stays open until the service is destroyed.
    Answer(std::string b, std::string a = "", std::chrono::milliseconds hold = 0ms)
        : bytes(std::move(b)), after(std::move(a)), holdFor(hold) {}
    std::string bytes;                  // written after the request head; "{accept}" is replaced
    std::string after;                  // more bytes written right after (e.g. frames)
    std::chrono::milliseconds holdFor;  // keep the connection this long, then close (0 = until the end)
};

// Builds a 101 head whose accept value serve fills in for each connection. Each of extraHeaders
// must end in CRLF, because only the final blank line is added after them.
std::string upgrade(const std::string& extraHeaders) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: {accept}\r\n" + extraHeaders + "\r\n";
}

// One unmasked binary WebSocket message carrying bytes (short form only).
std::string wsBinary(const std::string& payload) {
    // 0x82 sets FIN with the binary opcode, and the length byte carries no mask bit. A WebSocket
    // length byte of 126 or more means an extended length, so payloads must stay below 126 bytes.
    std::string frame = {'\x82', static_cast<char>(payload.size())};
    return frame + payload;
}

// A skein data frame opening stream `id` with FIN and a payload.
std::string skeinOpenAndFinish(std::uint32_t id, const std::string& payload) {
    // A twelve-byte header with the stream id in bytes 4 to 7 and the payload length in bytes 8 to
    // 11, both big-endian; bytes 0 and 2 stay zero.
    std::string h(12, '\0');
    h[1] = 0;     // data
    h[3] = 0x5;   // SYN | FIN
    h[4] = static_cast<char>(id >> 24); h[5] = static_cast<char>(id >> 16);
    h[6] = static_cast<char>(id >> 8);  h[7] = static_cast<char>(id);
    auto n = static_cast<std::uint32_t>(payload.size());
    h[8] = static_cast<char>(n >> 24); h[9] = static_cast<char>(n >> 16);
    h[10] = static_cast<char>(n >> 8); h[11] = static_cast<char>(n);
    // The header and the payload travel as two separate WebSocket messages.
    return wsBinary(h) + wsBinary(payload);
}

// Accepts connections one at a time on a background thread, records every request head, and
// answers the i-th handshake with the i-th Answer. Connections past the end of the script have
// their head read and are then dropped.
class ScriptedService {
public:
    explicit ScriptedService(std::initializer_list<Answer> answers) : answers_(std::move(answers)) {
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ is set before the poke so that serve, once its accept returns, leaves the loop without
    // treating the poke as a handshake. Sockets kept open by serve live in its local vector and
    // close when serve returns.
    ~ScriptedService() {
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);  // wakes the blocking accept
        thread_.join();
    }
    // The acceptor binds port 0, so the URL reports whichever port the OS picked.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    // Returns a copy under the lock, since serve appends from its own thread.
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void serve() {
        std::vector<tcp::socket> held;
        // i counts accepted connections, so it indexes the script in arrival order.
        for (std::size_t i = 0; !stop_; ++i) {
            tcp::socket s(io_);
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (ec || stop_) break;
            asio::streambuf head;
            // Read errors are ignored: a client that closes early still leaves whatever head bytes
            // arrived, possibly none.
            asio::read_until(s, head, "\r\n\r\n", ec);
            std::string request(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
            {
                std::lock_guard lock(mu_);
                requests_.push_back(request);
            }
            if (i >= answers_.size()) continue;  // no more script: close at once
            const auto& a = answers_[i];
            std::string bytes = a.bytes;
            if (auto at = bytes.find("{accept}"); at != std::string::npos) {
                auto k = request.find("Sec-WebSocket-Key: ");
                // 19 is the length of the header name with its colon and space, and 8 is the
                // length of the placeholder.
                auto key = request.substr(k + 19, request.find("\r\n", k) - k - 19);
                bytes.replace(at, 8, lanbeam::webSocketAccept(key));
            }
            // An empty answer writes nothing, so the client sees a connection close with no reply
            // at all.
            asio::write(s, asio::buffer(bytes + a.after), ec);
            // A hold blocks this loop, so the next connection is not accepted until the hold ends.
            // The socket then closes at the end of the iteration. A 101 answer without a hold is
            // moved into held and stays open; any other answer closes right away.
            if (a.holdFor > 0ms) {
                std::this_thread::sleep_for(a.holdFor);
            } else if (a.bytes.find(" 101 ") != std::string::npos) {
                held.push_back(std::move(s));
            }
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    std::vector<Answer> answers_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Runs the built binary against the scripted service with a settings directory under the test
// temporary directory. The token and proxy variables are removed so values from the surrounding
// environment do not reach the handshake.
testsupport::ProcessOptions lanbeam(const ScriptedService& service, std::vector<std::string> args) {
    testsupport::ProcessOptions o;
    o.args = {LANBEAM_BIN};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.setEnv["LANBEAM_SERVER"] = service.url();
    o.setEnv["XDG_CONFIG_HOME"] = testing::TempDir() + "/lanbeam-lifecycle-settings";
    o.unsetEnv = {"LANBEAM_TOKEN", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"};
    return o;
}

// Each refusal ends with exit code 1 after a single request. The message is the trimmed body, or
// the status code and reason when the body is empty. The one request carries the token, the
// requested name, the port and the version as headers.
TEST(Lifecycle, FatalRefusalsEndAtOnceWithTheMessage) {
    struct Case {
        std::string answer;
        std::string err;
    } cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 14\r\n\r\ninvalid token\n", "error: invalid token\n"},
        {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "error: 400 Bad Request\n"},
        {"HTTP/1.1 403 Forbidden\r\nContent-Length: 22\r\n\r\n  name my-app is taken\n", "error: name my-app is taken\n"},
        {"HTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n", "error: 410 Gone\n"},
        {"HTTP/1.1 429 Too Many Requests\r\nContent-Length: 4\r\n\r\nslow", "error: slow\n"},
    };
    for (const auto& c : cases) {
        ScriptedService service({Answer(c.answer)});
        auto r = testsupport::runProcess(lanbeam(service, {"http", "3000", "my-app", "--token", "t0k"}));
        EXPECT_EQ(r.exitCode, 1) << c.answer;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(service.requests().size(), 1u);
        auto req = service.requests()[0];
        // 31 is the length of the expected request line including its CRLF.
        EXPECT_EQ(req.substr(0, 31), "GET /_tunnel/connect HTTP/1.1\r\n");
        EXPECT_NE(req.find("Authorization: Bearer t0k\r\n"), std::string::npos);
        EXPECT_NE(req.find("X-Tunnel-Subdomain: my-app\r\n"), std::string::npos);
        EXPECT_NE(req.find("X-Tunnel-Port: 3000\r\n"), std::string::npos);
        EXPECT_NE(req.find("X-Tunnel-Version: 0.2.0\r\n"), std::string::npos);
    }
}

// Real time: the waits between failed attempts are 1 s, 2 s and 4 s.
TEST(Lifecycle, PassingRefusalsAndFailuresBackOffThenConnect) {
    // The script is a 503, then a connection closed without an answer, then a 502 with a padded
    // body, then an upgrade naming the URL and the user.
    ScriptedService service({
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"},
        {"", "", 1ms},  // closes without answering
        {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 24\r\n\r\n  down for maintenance \n"},
        {upgrade("X-Tunnel-Url: https://quiet-owl.example\r\nX-Tunnel-User: ada\r\n")},
    });
    // ChildProcess keeps the run alive so the test can wait for output and then interrupt it. An
    // interrupt after connecting gives exit code 0 and a final bye line.
    testsupport::ChildProcess p(lanbeam(service, {"http", "8080", "--token", "t"}));
    ASSERT_TRUE(p.waitForOut("Forwarding", 15s)) << p.err();
    p.interrupt();
    auto r = p.waitExit();
    EXPECT_EQ(r.exitCode, 0);
    const std::string lines[] = {
        "cannot connect (503 Service Unavailable), retrying in 1s\n",
        "cannot connect (failed to WebSocket dial: ",
        "), retrying in 2s\ncannot connect (down for maintenance), retrying in 4s\n",
    };
    // Each search starts where the previous match ended, so the lines must appear in this order.
    // The dial failure's detail text varies, so only its surrounding parts are matched.
    std::size_t at = 0;
    for (const auto& l : lines) {
        auto found = r.err.find(l, at);
        ASSERT_NE(found, std::string::npos) << l << "\nin:\n" << r.err;
        at = found + l.size();
    }
    EXPECT_EQ(r.out,
              "\n  lanbeam  online  as ada\n\n  Forwarding  https://quiet-owl.example  ->  http://localhost:8080\n\n"
              "\nbye\n");
}

TEST(Lifecycle, ReconnectSendsTheGuestIdAndAssignedName) {
    // Builds an expiry ten minutes ahead in UTC, so the banner can show "in 10 min".
    auto expires = [] {
        auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 10min);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
        return std::string(buf);
    }();
    std::string headers = "X-Tunnel-Url: https://brave-fox.example\r\nX-Tunnel-Guest: g-123\r\n"
                          "X-Tunnel-Expires: " + expires + "\r\nX-Tunnel-Notice: be nice\r\n";
    // The first upgrade is held for 300 ms and then closed, which the client reports as a lost
    // session before it reconnects. The second upgrade stays open.
    ScriptedService service({{upgrade(headers), "", 300ms}, {upgrade(headers)}});
    testsupport::ChildProcess p(lanbeam(service, {"http", "3000", "wanted"}));
    ASSERT_TRUE(p.waitForErr("connection lost (session closed), reconnecting...\n", 10s)) << p.err();
    // Waiting for a second banner after the note shows that the banner is printed again on
    // reconnect. The text after "as" is empty because no X-Tunnel-User header is sent.
    ASSERT_TRUE(p.waitForOut("Note        be nice\n\n\n  lanbeam", 10s));
    ASSERT_TRUE(p.waitForOut("Note        be nice\n\n\n  lanbeam  online  as \n\n  Forwarding  https://brave-fox.example"
                             "  ->  http://localhost:3000\n  Expires     ", 10s)) << p.out();
    p.interrupt();
    auto r = p.waitExit();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.ends_with("\nbye\n"));
    // No --token is given, so the run is a guest and the name wanted is replaced by a random one.
    EXPECT_NE(r.out.find("(custom names like \"wanted\" need an account, so a random name is used)"), std::string::npos);
    EXPECT_NE(r.out.find(" (in 10 min)\n  Note        be nice\n\n"), std::string::npos) << r.out;

    auto reqs = service.requests();
    ASSERT_GE(reqs.size(), 2u);
    // A guest never asks for a name at first; afterwards it asks for the one it got.
    EXPECT_EQ(reqs[0].find("X-Tunnel-Subdomain"), std::string::npos);
    EXPECT_EQ(reqs[0].find("X-Tunnel-Guest"), std::string::npos);
    EXPECT_NE(reqs[1].find("X-Tunnel-Guest: g-123\r\n"), std::string::npos) << reqs[1];
    // brave-fox is the first label of the host in the URL returned by the first handshake.
    EXPECT_NE(reqs[1].find("X-Tunnel-Subdomain: brave-fox\r\n"), std::string::npos) << reqs[1];
    EXPECT_EQ(reqs[1].find("Authorization"), std::string::npos);
}

TEST(Lifecycle, CloseMessageEndsTheRunWithTheReasonAndHint) {
    std::string headers = "X-Tunnel-Url: https://brave-fox.example\r\nX-Tunnel-Guest: g-9\r\n";
    // The close message is a stream that is opened and finished at once. Its payload is a zero
    // byte, the word tunnel-close, a space and the reason. 23 counts the zero byte, which a plain
    // string literal would stop at.
    ScriptedService service({Answer(upgrade(headers), skeinOpenAndFinish(1, std::string("\0tunnel-close expired\r\n", 23)))});
    auto r = testsupport::runProcess(lanbeam(service, {"http", "3000"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // A close from the service exits with 0 and ends the output with the reason and a hint naming
    // the service URL, rather than with bye.
    EXPECT_TRUE(r.out.ends_with("\n  tunnel closed: expired\n  run the same command again for a new link, or log in at " +
                                service.url() + " for a permanent one\n"))
        << r.out;
    EXPECT_EQ(service.requests().size(), 1u);  // no reconnection
}

TEST(Lifecycle, EmptyCloseReasonEndsLikeAStop) {
    ScriptedService service({Answer(upgrade("X-Tunnel-Url: https://a.example\r\n"),
                              skeinOpenAndFinish(1, std::string("\0tunnel-close  \n", 16)))});
    auto r = testsupport::runProcess(lanbeam(service, {"http", "3000", "--token", "t"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\nbye\n")) << r.out;
}

}  // namespace
