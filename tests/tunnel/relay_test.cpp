// The relay of one stream against real local apps on loopback; a TCP pair
// stands in for the multiplexer stream.
#include <string>

#include <gtest/gtest.h>

#include "lanbeam/relay.h"
#include "tunnel/tunnel_rig.h"
#include "tunnel/tunnel_service.h"

namespace tunneltest {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

const std::string request = "GET /api/items?page=2 HTTP/1.1\r\nHost: example\r\n\r\n";

// The local app answers with `answer` after reading the request, then closes;
// returns what the service side received.
asio::awaitable<std::string> exchange(const std::string& answer) {
    RawApp app(co_await asio::this_coro::executor);
    auto relay = co_await startRelay(app.target());
    co_await write(*relay->service, request);
    auto local = co_await app.accept();
    if (!local) {
        ADD_FAILURE() << "the relay did not connect";
        co_return "";
    }
    EXPECT_EQ(co_await readExactly(*local, request.size()), request);
    co_await write(*local, answer);
    co_await local->Close();
    std::string got = co_await readAll(*relay->service);
    EXPECT_TRUE(*relay->finished);
    co_return got;
}

TEST(ParseRequestLine, SplitsAtUnicodeWhiteSpace) {
    struct Case {
        std::string line, method, target;
    };
    const Case cases[] = {
        {"GET /api/items?page=2 HTTP/1.1\r\n", "GET", "/api/items?page=2"},
        {"BREW\r\n", "?", "BREW"},
        {"\r\n", "?", ""},
        {"  POST\t/x  HTTP/1.1", "POST", "/x"},
        {"GET\xC2\xA0/nbsp HTTP/1.1\r\n", "GET", "/nbsp"},         // U+00A0
        {"PUT\xE2\x80\x83/em\xE2\x80\x83HTTP/1.1\n", "PUT", "/em"},  // U+2003
        {std::string("\0tunnel-close\n", 14), "?", std::string("\0tunnel-close", 13)},
    };
    for (const auto& c : cases) {
        auto [method, target] = lanbeam::parseRequestLine(c.line);
        EXPECT_EQ(method, c.method) << c.line;
        EXPECT_EQ(target, c.target) << c.line;
    }
}

TEST(Relay, AnswerPassesThroughAndIsLoggedOnce) {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    CaptureStdout();
    run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await exchange(answer), answer); });
    auto lines = linesOf(GetCapturedStdout());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(10, 27), "  GET    /api/items?page=2 ");
    EXPECT_NE(lines[0].find(" 200  "), std::string::npos) << lines[0];
}

TEST(Relay, InterimAnswersPassThroughAndTheFinalStatusIsLogged) {
    struct Case {
        std::string answer;
        std::string status;
    };
    const Case cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "200"},
        {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\nLink: </b.js>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", "204"},
        {"HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\n\n", "200"},  // bare line feeds
        {"HTTP/1.1\r\n\r\n", "?"},
        {"HTTP/1.1 199 Odd\r\n\r\nHTTP/1.1 1000 Big\r\n\r\n", "1000"},
    };
    for (const auto& c : cases) {
        CaptureStdout();
        run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await exchange(c.answer), c.answer); });
        auto lines = linesOf(GetCapturedStdout());
        ASSERT_EQ(lines.size(), 1u) << c.answer;
        EXPECT_EQ(lines[0].substr(90, c.status.size() + 2), c.status + "  ") << lines[0];
    }
}

TEST(Relay, AppThatEndsWithoutAFinalAnswerIsNotLogged) {
    const std::string answers[] = {
        "",                                         // closes at once
        "HTTP/1.1 100 Continue\r\nX-Partial: 1\r\n",  // closes inside the interim block
    };
    for (const auto& answer : answers) {
        CaptureStdout();
        run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await exchange(answer), answer); });
        EXPECT_EQ(GetCapturedStdout(), "");
    }
}

TEST(Relay, StreamThatEndsAtOnceIsClosedWithoutConnecting) {
    CaptureStdout();
    run([]() -> asio::awaitable<void> {
        RawApp app(co_await asio::this_coro::executor);
        auto relay = co_await startRelay(app.target());
        relay->service->CloseWrite();
        EXPECT_EQ(co_await readAll(*relay->service), "");
        EXPECT_TRUE(*relay->finished);
        EXPECT_EQ(co_await app.accept(200ms), nullptr);
    });
    EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(Relay, CloseMessageStopsTheRunWithItsReason) {
    struct Case {
        std::string line;
        std::string reason;
    };
    const Case cases[] = {
        {std::string("\0tunnel-close   maintenance \r\n", 30), "maintenance"},
        {std::string("\0tunnel-close \n", 15), ""},
        {std::string("\0tunnel-close expired", 21), "expired"},  // the stream ends before a line feed
    };
    for (const auto& c : cases) {
        CaptureStdout();
        run([&]() -> asio::awaitable<void> {
            RawApp app(co_await asio::this_coro::executor);
            auto relay = co_await startRelay(app.target());
            co_await write(*relay->service, c.line);
            relay->service->CloseWrite();
            EXPECT_EQ(co_await readAll(*relay->service), "");
            EXPECT_EQ(relay->client->closedBy, c.reason);
            EXPECT_EQ(relay->stops, std::vector<std::string>{c.reason});
            EXPECT_EQ(co_await app.accept(100ms), nullptr);
        });
        EXPECT_EQ(GetCapturedStdout(), "");
    }
}

TEST(Relay, NoSpaceAfterTheWordMeansAnOrdinaryRequest) {
    const std::string line("\0tunnel-close\n", 14);
    CaptureStdout();
    run([&]() -> asio::awaitable<void> {
        RawApp app(co_await asio::this_coro::executor);
        auto relay = co_await startRelay(app.target());
        co_await write(*relay->service, line);
        auto local = co_await app.accept();
        CO_ASSERT(local);
        EXPECT_EQ(co_await readExactly(*local, line.size()), line);
        co_await write(*local, "HTTP/1.1 400 Bad Request\r\n\r\n");
        co_await local->Close();
        co_await readAll(*relay->service);
        EXPECT_TRUE(relay->stops.empty());
    });
    auto lines = linesOf(GetCapturedStdout());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(10, 22), std::string("  ?      \0tunnel-close ", 22));
}

TEST(Relay, NothingListeningGetsTheBadGatewayAnswer) {
    std::string target = "127.0.0.1:" + std::to_string(closedPort());
    std::string body = "lanbeam: nothing is listening on " + target + " on the shared computer (dial tcp " + target +
                       ": Connection refused)\n";
    std::string expected = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    CaptureStdout();
    run([&]() -> asio::awaitable<void> {
        auto relay = co_await startRelay(target);
        co_await write(*relay->service, "POST /upload HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
        EXPECT_EQ(co_await readAll(*relay->service), expected);
    });
    auto lines = linesOf(GetCapturedStdout());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(10, 16), "  POST   /upload");
    EXPECT_EQ(lines[0].substr(90, 5), "502  ");
    EXPECT_TRUE(lines[0].ends_with("  (local app not reachable)")) << lines[0];
}

TEST(Relay, UnresolvableHostAlsoGetsTheBadGatewayAnswer) {
    CaptureStdout();
    run([&]() -> asio::awaitable<void> {
        auto relay = co_await startRelay("[[::1]]:3000");
        co_await write(*relay->service, request);
        std::string got = co_await readAll(*relay->service);
        EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << got;
        EXPECT_NE(got.find("nothing is listening on [[::1]]:3000 on the shared computer ("), std::string::npos);
    });
    EXPECT_NE(GetCapturedStdout().find("(local app not reachable)"), std::string::npos);
}

TEST(Relay, UpgradedConnectionCarriesBytesBothWays) {
    CaptureStdout();
    run([]() -> asio::awaitable<void> {
        RawApp app(co_await asio::this_coro::executor);
        auto relay = co_await startRelay(app.target());
        const std::string upgrade = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n";
        const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
        co_await write(*relay->service, upgrade);
        auto local = co_await app.accept();
        CO_ASSERT(local);
        EXPECT_EQ(co_await readExactly(*local, upgrade.size()), upgrade);
        co_await write(*local, switched);
        EXPECT_EQ(co_await readExactly(*relay->service, switched.size()), switched);
        for (std::string word : {std::string("one"), std::string("two\n"), std::string("\0\xff", 2)}) {
            co_await write(*relay->service, word);
            EXPECT_EQ(co_await readExactly(*local, word.size()), word);
            co_await write(*local, word + word);
            EXPECT_EQ(co_await readExactly(*relay->service, 2 * word.size()), word + word);
        }
        co_await local->Close();
        EXPECT_EQ(co_await readAll(*relay->service), "");
    });
    auto lines = linesOf(GetCapturedStdout());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(90, 5), "101  ");
}

TEST(Relay, SlowBodyArrivesPieceByPiece) {
    CaptureStdout();
    run([]() -> asio::awaitable<void> {
        RawApp app(co_await asio::this_coro::executor);
        auto relay = co_await startRelay(app.target());
        co_await write(*relay->service, "GET /events HTTP/1.1\r\n\r\n");
        auto local = co_await app.accept();
        CO_ASSERT(local);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
        co_await write(*local, head);
        EXPECT_EQ(co_await readExactly(*relay->service, head.size()), head);
        for (int i = 0; i < 5; ++i) {
            std::string event = "data: " + std::to_string(i) + "\n\n";
            co_await write(*local, event);
            // Each event arrives before the next is written: nothing waits for the end.
            EXPECT_EQ(co_await readExactly(*relay->service, event.size(), 1s), event);
            co_await sleepFor(20ms);
        }
        co_await local->Close();
        EXPECT_EQ(co_await readAll(*relay->service), "");
    });
    EXPECT_EQ(linesOf(GetCapturedStdout()).size(), 1u);
}

TEST(Relay, HalfClosedRequestStillGetsItsAnswer) {
    CaptureStdout();
    run([]() -> asio::awaitable<void> {
        RawApp app(co_await asio::this_coro::executor);
        auto relay = co_await startRelay(app.target());
        const std::string post = "POST /echo HTTP/1.1\r\n\r\nbody without length";
        co_await write(*relay->service, post);
        relay->service->CloseWrite();
        auto local = co_await app.accept();
        CO_ASSERT(local);
        // The app reads the end of its input, then answers.
        EXPECT_EQ(co_await readAll(*local), post);
        const std::string answer = "HTTP/1.1 200 OK\r\n\r\nthanks";
        co_await write(*local, answer);
        co_await local->Close();
        EXPECT_EQ(co_await readAll(*relay->service), answer);
    });
    EXPECT_EQ(linesOf(GetCapturedStdout()).size(), 1u);
}

TEST(Relay, SeveralRequestsOnOneStreamAreLoggedOnce) {
    CaptureStdout();
    run([]() -> asio::awaitable<void> {
        RawApp app(co_await asio::this_coro::executor);
        auto relay = co_await startRelay(app.target());
        auto local = std::shared_ptr<skein::TcpConn>();
        for (int i = 0; i < 3; ++i) {
            std::string req = "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(i);
            co_await write(*relay->service, req);
            if (!local) local = co_await app.accept();
            CO_ASSERT(local);
            EXPECT_EQ(co_await readExactly(*local, req.size()), req);
            co_await write(*local, answer);
            EXPECT_EQ(co_await readExactly(*relay->service, answer.size()), answer);
        }
        co_await local->Close();
        EXPECT_EQ(co_await readAll(*relay->service), "");
    });
    auto lines = linesOf(GetCapturedStdout());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(10, 11), "  GET    /0");
}

TEST(Relay, LongRequestLineIsPassedWhole) {
    const std::string target = "/" + std::string(5000, 'q');
    const std::string req = "GET " + target + " HTTP/1.1\r\n\r\n";
    CaptureStdout();
    run([&]() -> asio::awaitable<void> {
        RawApp app(co_await asio::this_coro::executor);
        auto relay = co_await startRelay(app.target());
        co_await write(*relay->service, req);
        auto local = co_await app.accept();
        CO_ASSERT(local);
        EXPECT_EQ(co_await readExactly(*local, req.size()), req);
        co_await write(*local, "HTTP/1.1 414 URI Too Long\r\n\r\n");
        co_await local->Close();
        co_await readAll(*relay->service);
    });
    auto lines = linesOf(GetCapturedStdout());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(19, 71), "/" + std::string(66, 'q') + "... ");
}

TEST(Relay, LongHeaderLineInAnInterimBlockIsPassedInPieces) {
    // The long line arrives as a full buffer and then the piece "\r\n",
    // which ends the block; the next line is taken as the status line.
    // Every byte still goes through in order.
    const std::string interim = "HTTP/1.1 100 Continue\r\nX-Long: " + std::string(4096 - 8, 'h') + "\r\n";
    const std::string answer = interim + "X-More: 1\r\n\r\nHTTP/1.1 200 OK\r\n\r\n";
    CaptureStdout();
    run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await exchange(answer), answer); });
    auto lines = linesOf(GetCapturedStdout());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(90, 3), "1  ");
}

}  // namespace
}  // namespace tunneltest
