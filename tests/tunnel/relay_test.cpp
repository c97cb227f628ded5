// The relay between a stream and the local app, over real loopback TCP: a
// TCP pair stands in for the multiplexer stream, and the local app is a raw
// socket whose answers each test writes byte by byte.
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lanbeam/relay.h"
#include "skein/tcp_conn.h"

namespace lanbeam {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
// Makes awaited operations return an error code with the result instead of throwing, so reads can
// stop at end of file without exceptions.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Each test gets a fresh io_context, a listening socket standing in for the local app, and a
// client aimed at it. Causes reported through client->stop are collected in stops, so tests can
// check whether the run was ended.
class Relay : public ::testing::Test {
protected:
    asio::io_context io;
    tcp::acceptor app{io, {asio::ip::make_address("127.0.0.1"), 0}};
    tcp::socket service{io};  // the service's end of the "stream"
    std::shared_ptr<Client> client = std::make_shared<Client>();
    std::vector<std::string> stops;
    bool handleDone = false;

    // The app acceptor binds port 0, so the target is built from the port the OS chose.
    void SetUp() override {
        client->target = "127.0.0.1:" + std::to_string(app.local_endpoint().port());
        client->stop = [this](std::string cause) { stops.push_back(std::move(cause)); };
    }

    // Connects the stream pair and starts handle on the program's end.
    asio::awaitable<void> startHandle() {
        // This temporary acceptor pairs service with programEnd over loopback. Closing it when the
        // coroutine returns does not affect the socket it has already accepted.
        tcp::acceptor streams(io, {asio::ip::make_address("127.0.0.1"), 0});
        co_await service.async_connect(streams.local_endpoint(), asio::use_awaitable);
        auto programEnd = co_await streams.async_accept(asio::use_awaitable);
        auto stream = std::make_shared<skein::TcpConn>(std::move(programEnd));
        // handle runs detached on the same io_context, and handleDone records that it has ended.
        // An exception from handle is rethrown in the completion handler and so escapes from
        // io.run_for.
        asio::co_spawn(io, handle(client, stream), [this](std::exception_ptr e) {
            handleDone = true;
            if (e) std::rethrow_exception(e);
        });
    }

    // Runs the test body until it returns; fails on a hang.
    void run(std::function<asio::awaitable<void>()> body) {
        // The body's completion stops the io_context, so run_for returns early. If the body never
        // completes, run_for gives up after 20 s and the assertion reports the hang. Work still
        // pending, such as handle, stays in the stopped context, which is why looping tests call
        // io.restart before the next run.
        bool finished = false;
        asio::co_spawn(io, body(), [&](std::exception_ptr e) {
            finished = true;
            io.stop();
            if (e) std::rethrow_exception(e);
        });
        io.run_for(20s);
        ASSERT_TRUE(finished) << "test body hung";
    }

    static asio::awaitable<std::string> readAll(tcp::socket& s) {
        std::string data;
        char buf[8192];
        for (;;) {
            // Bytes that come with an error are kept, and any error, end of file included, ends
            // the loop. The result is everything the peer sent before closing.
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
            data.append(buf, n);
            if (ec) co_return data;
        }
    }

    static asio::awaitable<std::string> readUntil(tcp::socket& s, std::string_view text) {
        std::string data;
        char buf[4096];
        // Stops once text appears anywhere in what has been read, or on an error. Bytes after text
        // in the same read are returned too.
        while (data.find(text) == std::string::npos) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
            data.append(buf, n);
            if (ec) break;
        }
        co_return data;
    }

    static asio::awaitable<void> send(tcp::socket& s, std::string_view bytes) {
        // use_tuple swallows write errors, so writing to a peer that has already closed does not
        // fail the test here.
        co_await asio::async_write(s, asio::buffer(bytes), use_tuple);
    }
};

// The half-close is passed on, so the app reads the whole request before answering. The log line
// shows the method, the target and the status, and no stop is requested.
TEST_F(Relay, PassesRequestAndAnswerUnchanged) {
    testing::internal::CaptureStdout();
    run([&]() -> asio::awaitable<void> {
        co_await startHandle();
        std::string request = "POST /api/items?page=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
        co_await send(service, request);
        service.shutdown(tcp::socket::shutdown_send);  // the service half-closes
        auto local = co_await app.async_accept(asio::use_awaitable);
        // The half-close reaches the app as the end of its input; it still answers.
        EXPECT_EQ(co_await readAll(local), request);
        co_await send(local, "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
        local.close();
        EXPECT_EQ(co_await readAll(service), "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
    });
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  POST   /api/items?page=2 "), std::string::npos) << out;
    EXPECT_NE(out.find(" 201  "), std::string::npos) << out;
    EXPECT_TRUE(stops.empty());
}

// With the app acceptor closed the connect is refused. The stream gets a 502 whose Content-Length
// matches its plain-text body. The body names the target, and its detail in parentheses has no
// fixed text.
TEST_F(Relay, NothingListeningGetsTheExact502) {
    auto port = app.local_endpoint().port();
    app.close();
    testing::internal::CaptureStdout();
    run([&]() -> asio::awaitable<void> {
        co_await startHandle();
        co_await send(service, "GET /x HTTP/1.1\r\n\r\n");
        auto answer = co_await readAll(service);
        // +4 skips the CRLF CRLF that ends the head, so the body starts right after it.
        auto bodyAt = answer.find("\r\n\r\n") + 4;
        std::string body = answer.substr(bodyAt);
        std::string prefix = "lanbeam: nothing is listening on 127.0.0.1:" + std::to_string(port) +
                             " on the shared computer (";
        EXPECT_EQ(body.substr(0, prefix.size()), prefix);
        EXPECT_TRUE(body.ends_with(")\n"));
        EXPECT_EQ(answer.substr(0, bodyAt),
                  "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    });
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("GET    /x"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("  (local app not reachable)\n")) << out;
    EXPECT_NE(out.find(" 502  "), std::string::npos) << out;
}

// A first chunk made of a zero byte, tunnel-close, a space and a reason stops the run without
// reaching the app. The reason is trimmed of spaces and line endings, stored in closedBy and
// passed once to stop. The stream is then closed with no reply.
TEST_F(Relay, CloseMessageStopsTheRunWithTheTrimmedReason) {
    struct Case {
        std::string first;
        std::string reason;
    } cases[] = {
        {std::string("\0tunnel-close   maintenance \r\n", 30), "maintenance"},
        {std::string("\0tunnel-close \n", 15), ""},
        {std::string("\0tunnel-close expired", 21), "expired"},  // ends without a line feed
    };
    for (const auto& c : cases) {
        stops.clear();
        // closedBy is set to a marker first, so an empty result shows the reason was written
        // rather than left over.
        client->closedBy = "unset";
        run([&]() -> asio::awaitable<void> {
            co_await startHandle();
            co_await send(service, c.first);
            service.shutdown(tcp::socket::shutdown_send);
            EXPECT_EQ(co_await readAll(service), "");
            service.close();
        });
        // run stopped the io_context, and restart lets the next case run on it again.
        io.restart();
        EXPECT_EQ(client->closedBy, c.reason);
        EXPECT_EQ(stops, std::vector<std::string>{c.reason});
    }
    // Nothing was connected for any of them.
    app.non_blocking(true);
    boost::system::error_code ec;
    tcp::socket s(io);
    app.accept(s, ec);
    EXPECT_EQ(ec, asio::error::would_block);
}

// Without a space after the word, the first line is an ordinary request and reaches the app
// unchanged. It has only one field, so it is logged with method ? and the field as the target.
TEST_F(Relay, CloseWordWithoutSpaceIsAnOrdinaryRequest) {
    testing::internal::CaptureStdout();
    run([&]() -> asio::awaitable<void> {
        co_await startHandle();
        std::string first("\0tunnel-close\n", 14);
        co_await send(service, first);
        auto local = co_await app.async_accept(asio::use_awaitable);
        EXPECT_EQ(co_await readUntil(local, "\n"), first);
        co_await send(local, "HTTP/1.1 200 OK\r\n\r\n");
        local.close();
        co_await readAll(service);
    });
    auto out = testing::internal::GetCapturedStdout();
    // 23 counts the two leading spaces, the ? padded to six, a space, the zero byte, the word and
    // the space that follows the padded target.
    EXPECT_NE(out.find(std::string("  ?      \0tunnel-close ", 23)), std::string::npos) << out;
    EXPECT_TRUE(stops.empty());
}

// Answers with a 1xx status are relayed but skipped for logging until a final status arrives.
// Blocks ending in CRLF and in bare line feeds are both recognised, and a status line with one
// field logs ?.
TEST_F(Relay, InterimAnswersPassAndTheFinalStatusIsLogged) {
    struct Case {
        std::string answer;
        std::string logged;
    } cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", " 200  "},
        {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\nLink: </b.js>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
         " 204  "},
        {"HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\n\n", " 200  "},  // bare line feeds
        {"HTTP/1.1\r\n\r\nbody", " ?  "},                             // one field: status "?"
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        run([&]() -> asio::awaitable<void> {
            co_await startHandle();
            co_await send(service, "GET / HTTP/1.1\r\n\r\n");
            auto local = co_await app.async_accept(asio::use_awaitable);
            co_await readUntil(local, "\r\n\r\n");
            co_await send(local, c.answer);
            local.close();
            EXPECT_EQ(co_await readAll(service), c.answer);
            service.close();
        });
        io.restart();
        auto out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        // Exactly one line feed means one log line for the stream, even when interim answers came
        // first.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

TEST_F(Relay, SilentAppIsNotLoggedAndClosesTheStream) {
    // When the app closes before any final status line, the bytes that did arrive are still
    // relayed but nothing is logged.
    for (std::string answer : {"", "HTTP/1.1 100 Continue\r\nX: 1\r\n"}) {  // nothing, or a cut interim block
        testing::internal::CaptureStdout();
        run([&]() -> asio::awaitable<void> {
            co_await startHandle();
            co_await send(service, "GET / HTTP/1.1\r\n\r\n");
            auto local = co_await app.async_accept(asio::use_awaitable);
            co_await send(local, answer);
            local.close();
            EXPECT_EQ(co_await readAll(service), answer);
            service.close();
        });
        io.restart();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

// Closing the stream before sending any byte ends handle without connecting to the app and without
// logging.
TEST_F(Relay, EmptyStreamConnectsNothing) {
    testing::internal::CaptureStdout();
    run([&]() -> asio::awaitable<void> {
        co_await startHandle();
        service.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(co_await readAll(service), "");
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    app.non_blocking(true);
    boost::system::error_code ec;
    tcp::socket s(io);
    app.accept(s, ec);
    EXPECT_EQ(ec, asio::error::would_block);
}

// After a 101 the relay copies bytes in both directions. Each ping is read by the app before its
// pong is written, so both directions are shown to stay open. The app's close then ends the
// service's read with no further bytes.
TEST_F(Relay, UpgradedConnectionCarriesBytesBothWays) {
    testing::internal::CaptureStdout();
    run([&]() -> asio::awaitable<void> {
        co_await startHandle();
        co_await send(service, "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n");
        auto local = co_await app.async_accept(asio::use_awaitable);
        co_await readUntil(local, "\r\n\r\n");
        co_await send(local, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
        co_await readUntil(service, "\r\n\r\n");
        for (int i = 0; i < 3; ++i) {
            auto ping = "ping" + std::to_string(i);
            co_await send(service, ping);
            char buf[16];
            // Reading an exact count waits for the whole word, even if the relay delivers it in
            // pieces.
            auto [ec, n] = co_await asio::async_read(local, asio::buffer(buf, ping.size()), use_tuple);
            EXPECT_EQ(std::string(buf, n), ping);
            co_await send(local, "pong" + std::to_string(i));
            auto [ec2, n2] = co_await asio::async_read(service, asio::buffer(buf, 5), use_tuple);
            EXPECT_EQ(std::string(buf, n2), "pong" + std::to_string(i));
        }
        local.close();
        EXPECT_EQ(co_await readAll(service), "");
    });
    EXPECT_NE(testing::internal::GetCapturedStdout().find(" 101  "), std::string::npos);
}

// The 6001-character target makes the request line longer than the first 4096 bytes, yet every
// byte reaches the app. The logged target is cut to 67 characters plus dots.
TEST_F(Relay, LongRequestLineReachesTheAppWhole) {
    std::string target = "/" + std::string(6000, 'q');
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    testing::internal::CaptureStdout();
    run([&]() -> asio::awaitable<void> {
        co_await startHandle();
        co_await send(service, request);
        service.shutdown(tcp::socket::shutdown_send);
        auto local = co_await app.async_accept(asio::use_awaitable);
        EXPECT_EQ(co_await readAll(local), request);
        co_await send(local, "HTTP/1.1 200 OK\r\n\r\n");
        local.close();
        co_await readAll(service);
    });
    auto out = testing::internal::GetCapturedStdout();
    // The target comes from the first 4096 bytes only, then is cut for the log.
    EXPECT_NE(out.find("GET    /" + std::string(66, 'q') + "... 200"), std::string::npos) << out;
}

// Each event is read by the service before the next one is sent, with a 20 ms pause between
// events. Only one log line appears for the whole streamed answer.
TEST_F(Relay, SlowBodyArrivesPieceByPiece) {
    testing::internal::CaptureStdout();
    run([&]() -> asio::awaitable<void> {
        co_await startHandle();
        co_await send(service, "GET /events HTTP/1.1\r\n\r\n");
        auto local = co_await app.async_accept(asio::use_awaitable);
        co_await readUntil(local, "\r\n\r\n");
        co_await send(local, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
        co_await readUntil(service, "\r\n\r\n");
        for (int i = 0; i < 5; ++i) {
            // Each event reaches the service before the next one is written:
            // nothing waits for the end of the body.
            std::string event = "data: " + std::to_string(i) + "\n\n";
            co_await send(local, event);
            EXPECT_EQ(co_await readUntil(service, "\n\n"), event);
            asio::steady_timer pause(io, 20ms);
            co_await pause.async_wait(use_tuple);
        }
        local.close();
        EXPECT_EQ(co_await readAll(service), "");
    });
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// All three requests reach one app connection, accepted once and reused in turn, and only the
// first request is logged.
TEST_F(Relay, SeveralRequestsOnOneStreamAreLoggedOnce) {
    testing::internal::CaptureStdout();
    run([&]() -> asio::awaitable<void> {
        co_await startHandle();
        std::optional<tcp::socket> local;
        for (int i = 0; i < 3; ++i) {
            std::string request = "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(i);
            co_await send(service, request);
            if (!local) local.emplace(co_await app.async_accept(asio::use_awaitable));
            EXPECT_EQ(co_await readUntil(*local, "\r\n\r\n"), request);
            co_await send(*local, answer);
            // Reading up to the end of the head plus the one-byte body marks where each answer
            // ends, since the socket stays open between requests.
            EXPECT_EQ(co_await readUntil(service, "\r\n\r\n" + std::to_string(i)), answer);
        }
        local->close();
        EXPECT_EQ(co_await readAll(service), "");
    });
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("  GET    /0 "), std::string::npos) << out;
}

TEST_F(Relay, LongInterimHeaderLineIsPassedInPieces) {
    // The long line comes as a full buffer, then as the piece "\r\n", which
    // ends the block; the next line is then read as a status line. Every
    // byte still goes through in order.
    std::string answer = "HTTP/1.1 100 Continue\r\nX-Long: " + std::string(4096 - 8, 'h') +
                         "\r\nX-More: 1\r\n\r\nHTTP/1.1 200 OK\r\n\r\n";
    testing::internal::CaptureStdout();
    run([&]() -> asio::awaitable<void> {
        co_await startHandle();
        co_await send(service, "GET / HTTP/1.1\r\n\r\n");
        auto local = co_await app.async_accept(asio::use_awaitable);
        co_await readUntil(local, "\r\n\r\n");
        co_await send(local, answer);
        local.close();
        EXPECT_EQ(co_await readAll(service), answer);
    });
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // The logged status is 1: after the split, the line "X-More: 1" is read as a status line, and
    // its second field is 1.
    EXPECT_NE(out.find(" 1  "), std::string::npos) << out;
}

// parseRequestLine splits on white space, Unicode white space included, and skips white space at
// the start. With two or more fields the first is the method and the second the target, and any
// further fields are ignored. A lone field becomes the target with method ?.
TEST(RequestLine, Fields) {
    struct {
        std::string line;
        std::string method, target;
    } cases[] = {
        {"GET /api/items?page=2 HTTP/1.1\r\n", "GET", "/api/items?page=2"},
        {"BREW\r\n", "?", "BREW"},
        {"\r\n", "?", ""},
        {"  OPTIONS\t*  HTTP/1.1 extra\n", "OPTIONS", "*"},
        {"GET\xC2\xA0/nbsp HTTP/1.1\r\n", "GET", "/nbsp"},  // Unicode white space separates
    };
    for (const auto& c : cases) {
        auto [m, t] = parseRequestLine(c.line);
        EXPECT_EQ(m, c.method) << c.line;
        EXPECT_EQ(t, c.target) << c.line;
    }
}

}  // namespace
}  // namespace lanbeam
