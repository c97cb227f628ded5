// The service over real loopback TCP, with a stand-in client on the tunnel side.
#include "server/service.h"

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/tunnel_peer.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::TunnelPeer;
using tcp = asio::ip::tcp;
// Awaiting with as_tuple yields (error, result) tuples instead of throwing, so a refused or
// dropped connection becomes a checked value rather than an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Each test calls start, then run. The service, the test coroutines and the tunnel peers all share
// the one io_context, and events collects every line the service logs.
class ServiceTest : public ::testing::Test {
protected:
    asio::io_context io;
    std::vector<std::string> events;
    std::unique_ptr<Service> service;
    unsigned short port = 0;

    // Each tokens line pairs a token with an account name. std::get throws if Accounts::Parse
    // returns its error alternative, so a bad token list fails the test at once.
    void start(Options options = {}, std::string tokens = "tok-alice alice\ntok-bob bob\n") {
        // Port 0 lets the operating system pick a free port, which is read back from LocalEndpoint
        // after Listen.
        options.listenPort = 0;
        service = std::make_unique<Service>(io.get_executor(), options,
                                            std::get<Accounts>(Accounts::Parse(tokens)), nullptr,
                                            [this](std::string_view line) { events.emplace_back(line); });
        // Listen returns nullopt on success. A failed ASSERT here only leaves start, so the test
        // body still runs and fails on its own checks.
        ASSERT_EQ(service->Listen(), std::nullopt);
        port = service->LocalEndpoint().port();
        asio::co_spawn(io, service->Run(), asio::detached);
    }

    // Runs the test's coroutine on the service's thread, then stops the service.
    void run(std::function<asio::awaitable<void>()> body) {
        // done and failure are set by the completion handler. It also stops io, so run_for returns
        // as soon as the body and Stop have finished rather than after the full 20 seconds.
        bool done = false;
        std::exception_ptr failure;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await body();
            // Stop runs only if the body did not throw; on an exception the handler's io.stop ends
            // everything instead.
            co_await service->Stop();
        }, [&](std::exception_ptr e) {
            failure = e;
            done = true;
            io.stop();
        });
        // If nothing completes within 20 seconds, done stays false and the assertion below reports
        // a hung test.
        io.run_for(20s);
        ASSERT_TRUE(done) << "the test did not finish";
        if (failure) {
            // Rethrown on the test thread so gtest reports an exception raised inside the
            // coroutine as a failure.
            std::rethrow_exception(failure);
        }
    }

    std::string link(const std::string& name) const {
        return "http://" + name + ".localhost:" + std::to_string(port);
    }

    // The port and version headers are added to every dial, after whatever account or guest
    // headers the caller passes.
    asio::awaitable<std::shared_ptr<TunnelPeer>> connect(testsupport::PeerHeaders headers = {}) {
        headers.emplace_back("X-Tunnel-Port", "3000");
        headers.emplace_back("X-Tunnel-Version", "0.2.0");
        co_return co_await TunnelPeer::Connect(io.get_executor(), port, headers);
    }

    // Sends raw bytes, optionally ends its sending, and reads until the service ends.
    asio::awaitable<std::string> exchange(std::string request, bool halfClose = true) {
        tcp::socket socket(io);
        // Connect and write errors land in ignored tuples; a failed connect then shows up as an
        // empty answer.
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_tuple);
        co_await asio::async_write(socket, asio::buffer(request), use_tuple);
        if (halfClose) {
            socket.shutdown(tcp::socket::shutdown_send);
        }
        std::string answer;
        asio::steady_timer limit(io, 5s);
        // async_read into a dynamic buffer only completes on an error, normally EOF once the
        // service closes. The || races it against the 5-second timer and cancels the loser, so
        // index 0 means the service ended the connection in time.
        auto got = co_await (asio::async_read(socket, asio::dynamic_buffer(answer), use_tuple) ||
                             limit.async_wait(use_tuple));
        EXPECT_EQ(got.index(), 0u) << "the service did not end the connection";
        co_return answer;
    }

    asio::awaitable<void> sleep(std::chrono::milliseconds d) {
        asio::steady_timer t(io, d);
        co_await t.async_wait(use_tuple);
    }

    // Waits (briefly) until the service logged a line that starts with `prefix`.
    asio::awaitable<bool> logged(std::string prefix) {
        // Up to 100 polls, 20 ms apart, so the wait lasts about two seconds before giving up.
        for (int i = 0; i < 100; ++i) {
            if (hasEvent(prefix)) {
                co_return true;
            }
            co_await sleep(20ms);
        }
        co_return false;
    }

    // Checks lines already logged, without waiting.
    bool hasEvent(const std::string& prefix) const {
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& line) { return line.starts_with(prefix); });
    }

    // For name "shop", path "/" and port 8080: "GET / HTTP/1.1\r\nHost:
    // shop.localhost:8080\r\n\r\n", with no body.
    std::string request(const std::string& name, const std::string& path = "/") {
        return "GET " + path + " HTTP/1.1\r\nHost: " + name + ".localhost:" + std::to_string(port) + "\r\n\r\n";
    }
};

// Built outside the coroutines: g++ 12 miscompiles brace lists of string
// literals inside a co_await expression.
testsupport::PeerHeaders account(const std::string& token, const std::string& name) {
    // The token goes out as a Bearer credential, along with the name the account asks for.
    return {{"Authorization", "Bearer " + token}, {"X-Tunnel-Subdomain", name}};
}

// at throws if the first peer received no guest id. The returned id and name are what let a guest
// reclaim its tunnel.
testsupport::PeerHeaders returningGuest(const TunnelPeer& peer) {
    return {{"X-Tunnel-Guest", peer.headers.at("x-tunnel-guest")}, {"X-Tunnel-Subdomain", peer.Name()}};
}

// Everything before the first CRLF. A response with no CRLF is returned whole, and an empty one
// gives "".
std::string statusLine(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

std::string bodyOf(const std::string& response) {
    auto end = response.find("\r\n\r\n");
    // Everything after the first blank line, or "" when the response has none.
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// A guest tunnel gets a generated name, a guest id and an expiry, and no user header. Bytes sent
// to its name come back from the echoing peer unchanged.
TEST_F(ServiceTest, GuestTunnelGetsLinkIdAndExpiryAndCarriesBytesUnchangedBothWays) {
    start();
    run([&]() -> asio::awaitable<void> {
        auto peer = co_await connect();
        EXPECT_EQ(peer->status, 101);
        EXPECT_EQ(peer->headers["x-tunnel-url"], link(peer->Name()));
        // The guest id is exactly 32 lowercase hex digits.
        EXPECT_TRUE(std::regex_match(peer->headers["x-tunnel-guest"], std::regex("[0-9a-f]{32}")));
        // The expiry is a UTC timestamp with a trailing Z.
        EXPECT_TRUE(std::regex_match(peer->headers["x-tunnel-expires"],
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
        EXPECT_FALSE(peer->headers.contains("x-tunnel-user"));
        EXPECT_FALSE(peer->headers.contains("sec-websocket-extensions"));
        // The peer echoes: what comes back is exactly what was sent, after the
        // client's half-close reached it and its own end reached the client.
        std::string sent = request(peer->Name()) + std::string("body\0\xff bytes", 12);
        auto echoed1 = co_await exchange(sent);
        EXPECT_EQ(echoed1, sent);
        // The Host header picks the tunnel in any letter case.
        std::string upper = "GET / HTTP/1.1\r\nHost: " + peer->Name() + ".LOCALHOST:" + std::to_string(port) + "\r\n\r\n";
        auto echoed2 = co_await exchange(upper);
        EXPECT_EQ(echoed2, upper);
        // Each exchange opened exactly one stream on the tunnel.
        EXPECT_EQ(peer->streamsServed, 2);
    });
}

// An account tunnel gets the name it asked for, its user and the operator notice, and no guest id
// or expiry.
TEST_F(ServiceTest, AccountTunnelGetsItsNameUserAndNotice) {
    Options options;
    options.notice = "maintenance at 18:00";
    start(options);
    run([&]() -> asio::awaitable<void> {
        auto peer = co_await connect(account("tok-alice", "shop"));
        EXPECT_EQ(peer->status, 101);
        EXPECT_EQ(peer->headers["x-tunnel-url"], link("shop"));
        EXPECT_EQ(peer->headers["x-tunnel-user"], "alice");
        EXPECT_EQ(peer->headers["x-tunnel-notice"], "maintenance at 18:00");
        EXPECT_FALSE(peer->headers.contains("x-tunnel-guest"));
        EXPECT_FALSE(peer->headers.contains("x-tunnel-expires"));
        auto sent = request("shop", "/items?page=2");
        auto echoed3 = co_await exchange(sent);
        EXPECT_EQ(echoed3, sent);
    });
    // No logged line may contain the raw token.
    for (const auto& line : events) {
        EXPECT_EQ(line.find("tok-alice"), std::string::npos) << line;
    }
}

// Each refusal carries a status line and a one-line plain-text body.
TEST_F(ServiceTest, RefusalsAreStatusAndPlainTextReason) {
    start();
    struct Case {
        std::string headers;
        std::string status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"Authorization: Bearer wrong\r\n", "HTTP/1.1 401 Unauthorized", "invalid token\n"},
        {"Authorization: Bearer tok-alice\r\nX-Tunnel-Subdomain: my_app\r\n", "HTTP/1.1 400 Bad Request",
         "invalid name \"my_app\": use a-z, 0-9 and '-' (it becomes part of the URL)\n"},
        {"Authorization: Bearer tok-alice\r\nX-Tunnel-Subdomain: admin\r\n", "HTTP/1.1 400 Bad Request",
         "the name \"admin\" is reserved\n"},
    };
    run([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            // halfClose is false, so the refusal has to come while the connection is still open
            // for sending.
            auto answer = co_await exchange(
                "GET /_tunnel/connect HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + c.headers + "\r\n", false);
            EXPECT_EQ(statusLine(answer), c.status);
            EXPECT_EQ(bodyOf(answer), c.body);
        }
        // A request to the connect path without WebSocket upgrade headers gets 426.
        auto plain = co_await exchange("GET /_tunnel/connect HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ(statusLine(plain), "HTTP/1.1 426 Upgrade Required");
    });
}

// A name held by one account is refused to another account with 403, and the holder's tunnel stays
// up.
TEST_F(ServiceTest, NameOfAnotherAccountIsRefusedWith403) {
    start();
    run([&]() -> asio::awaitable<void> {
        auto alice = co_await connect(account("tok-alice", "shop"));
        auto bob = co_await connect(account("tok-bob", "shop"));
        EXPECT_EQ(alice->status, 101);
        EXPECT_EQ(bob->status, 403);
        EXPECT_FALSE(alice->Ended());
    });
}

// A guest reconnecting with its id and name gets the same name. The old tunnel's session ends
// without a close message, and new requests reach the new peer.
TEST_F(ServiceTest, ReconnectTakesOverTheStaleTunnelAndKeepsTheName) {
    start();
    run([&]() -> asio::awaitable<void> {
        auto first = co_await connect();
        auto second = co_await connect(returningGuest(*first));
        EXPECT_EQ(second->status, 101);
        EXPECT_EQ(second->Name(), first->Name());
        // Returns once the service has ended the first peer's session.
        co_await first->Wait();
        EXPECT_TRUE(first->closeReasons.empty()) << "a takeover must not end the user's run";
        auto sent = request(second->Name());
        auto echoed4 = co_await exchange(sent);
        EXPECT_EQ(echoed4, sent);
        EXPECT_EQ(second->streamsServed, 1);
    });
}

// With a 300 ms lifetime the guest tunnel expires on its own. The peer records the expired close
// message, reusing the id then gets 410, and the name then gets 404.
TEST_F(ServiceTest, GuestExpirySendsTheCloseMessageAndRefusesTheIdAfterwards) {
    Options options;
    options.guestTTL = 300ms;
    start(options);
    run([&]() -> asio::awaitable<void> {
        auto peer = co_await connect();
        co_await peer->Wait();
        EXPECT_EQ(peer->closeReasons, std::vector<std::string>{"expired"});
        auto again = co_await connect(returningGuest(*peer));
        EXPECT_EQ(again->status, 410);
        auto answer = co_await exchange(request(peer->Name()));
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 404 Not Found");
    });
}

// A name never registered gets 404, and the body mentions the requested host. A name whose tunnel
// has dropped gets 502.
TEST_F(ServiceTest, UnknownNameIs404AndADroppedTunnelIs502) {
    start();
    run([&]() -> asio::awaitable<void> {
        auto unknown = co_await exchange(request("nobody"));
        EXPECT_EQ(statusLine(unknown), "HTTP/1.1 404 Not Found");
        EXPECT_NE(bodyOf(unknown).find("nobody.localhost"), std::string::npos);
        auto peer = co_await connect(account("tok-alice", "shop"));
        co_await peer->Close();
        // The service notices the close asynchronously, so the test waits for its offline log line
        // before sending the request.
        bool offline = co_await logged("tunnel shop offline");
        EXPECT_TRUE(offline);
        auto gone = co_await exchange(request("shop"));
        EXPECT_EQ(statusLine(gone), "HTTP/1.1 502 Bad Gateway");
    });
}

// peer is declared outside run so it can be checked after run's Stop has finished.
TEST_F(ServiceTest, StopClosesTunnelsWithoutTheCloseMessage) {
    start();
    std::shared_ptr<TunnelPeer> peer;
    run([&]() -> asio::awaitable<void> {
        peer = co_await connect();
        EXPECT_EQ(peer->status, 101);
        bool online = co_await logged("tunnel " + peer->Name() + " online");
        EXPECT_TRUE(online);
    });
    // Stop ended the peer's session without sending a close message, and the log gives the reason.
    EXPECT_TRUE(peer->Ended());
    EXPECT_TRUE(peer->closeReasons.empty());
    EXPECT_TRUE(hasEvent("tunnel " + peer->Name() + " closed: service stopping"));
}

// The bare localhost host serves a landing page at "/" that contains the LANBEAM_SERVER line for
// this port. Any other path there gets 404.
TEST_F(ServiceTest, LandingPageOnTheBareDomain) {
    start();
    run([&]() -> asio::awaitable<void> {
        auto page = co_await exchange("GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
        EXPECT_EQ(statusLine(page), "HTTP/1.1 200 OK");
        EXPECT_NE(page.find("LANBEAM_SERVER=http://localhost:" + std::to_string(port)), std::string::npos);
        auto missing = co_await exchange("GET /nope HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ(statusLine(missing), "HTTP/1.1 404 Not Found");
    });
}

// A 300 ms head timeout keeps the timeout case short. After every bad input the service must still
// serve the landing page.
TEST_F(ServiceTest, BadPublicInputIsAnsweredAndClosed) {
    Options options;
    options.handshakeTimeout = 300ms;
    start(options);
    run([&]() -> asio::awaitable<void> {
        struct Case {
            std::string bytes;
            bool halfClose;
            std::string status;
        };
        // In order: bytes that are not HTTP give 400; an oversized head, never finished, gives 431
        // while the client is still sending; an unfinished head left open gives 408 after the
        // timeout; an unfinished head whose sender half-closed is closed with no answer at all.
        const std::vector<Case> cases = {
            {std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), true, "HTTP/1.1 400 Bad Request"},
            {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(40000, 'a'), false,
             "HTTP/1.1 431 Request Header Fields Too Large"},
            {"GET / HTTP/1.1\r\nHost: x\r\n", false, "HTTP/1.1 408 Request Timeout"},
            {"GET / HTTP/1.1\r\nHost: x\r\n", true, ""},
        };
        for (const auto& c : cases) {
            auto answer = co_await exchange(c.bytes, c.halfClose);
            EXPECT_EQ(statusLine(answer), c.status) << c.bytes.substr(0, 16);
        }
        // Still serving.
        auto page = co_await exchange("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ(statusLine(page), "HTTP/1.1 200 OK");
    });
}

// Bytes that are not a valid frame on one tunnel end that tunnel's session only. Another tunnel
// keeps echoing, and the broken tunnel's name then gets 502.
TEST_F(ServiceTest, GarbageFromATunnelClientEndsOnlyThatTunnel) {
    start();
    run([&]() -> asio::awaitable<void> {
        auto good = co_await connect();
        auto bad = co_await connect();
        co_await bad->SendRaw(std::string("\x07\xff\x00\x00garbage-not-a-frame", 22));
        co_await bad->Wait();
        auto sent = request(good->Name());
        auto echoed5 = co_await exchange(sent);
        EXPECT_EQ(echoed5, sent);
        auto gone = co_await exchange(request(bad->Name()));
        EXPECT_EQ(statusLine(gone), "HTTP/1.1 502 Bad Gateway");
    });
}

}  // namespace
}  // namespace server
