// Both roles talking to each other over loopback TCP: what the tunnel service
// and the program do with a session.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sstream>

#include "skein/session.h"
#include "skein/stream.h"
#include "support/skein_harness.h"

namespace skein::test {
namespace {

// Two sessions at the ends of one loopback TCP connection. They share a single log, so a test's
// expectation covers the messages from both sides.
struct Pair {
    std::shared_ptr<Session> client;  // opens streams
    std::shared_ptr<Session> server;  // accepts them
    std::shared_ptr<LogLines> log = std::make_shared<LogLines>();

    asio::awaitable<void> close() {
        co_await client->Close();
        co_await server->Close();
    }
};

// Points both sessions at the shared log and clears LogOutput, so exactly one of Logger or
// LogOutput is set, which VerifyConfig requires. The same config builds the client and the server.
asio::awaitable<Pair> sessions(Config config = {}) {
    Pair p;
    config.Logger = p.log;
    config.LogOutput = nullptr;
    auto tcp = co_await tcpPair();
    auto [e1, client] = Session::Client(tcp.client, config);
    auto [e2, server] = Session::Server(tcp.server, config);
    EXPECT_FALSE(e1);
    EXPECT_FALSE(e2);
    p.client = client;
    p.server = server;
    co_return p;
}

// Reads until the end of the stream; the error is eof on a clean end.
asio::awaitable<std::tuple<error_code, std::string>> readAll(Stream& s) {
    std::string out;
    char buf[16 * 1024];
    // Each read's bytes are appended before its error is checked, so data returned together with
    // an error is kept. The loop ends only on an error.
    for (;;) {
        auto [ec, n] = co_await s.Read(asio::buffer(buf));
        out.append(buf, n);
        if (ec) co_return std::tuple{ec, out};
    }
}

// Reads until the opener's FIN, writes everything back in one write, then closes, so the opener
// sees the echo followed by eof.
asio::awaitable<void> echo(std::shared_ptr<Stream> s) {
    auto [ec, text] = co_await readAll(*s);
    EXPECT_EQ(ec, asio::error::eof);
    auto [we, n] = co_await s->Write(asio::buffer(text));
    EXPECT_FALSE(we);
    co_await s->Close();
}

TEST(Roles, OpenedStreamIsAcceptedAndCarriesBothWays) {
    run([]() -> asio::awaitable<void> {
        auto p = co_await sessions();
        auto [oe, opened] = co_await p.client->OpenStream();
        CO_ASSERT_TRUE(!oe);
        EXPECT_EQ(opened->StreamID(), 1u);

        auto [ae, accepted] = co_await p.server->AcceptStream();
        CO_ASSERT_TRUE(!ae);
        EXPECT_EQ(accepted->StreamID(), 1u);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, echo(accepted), asio::detached);

        auto [we, n] = co_await opened->Write(asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")));
        EXPECT_FALSE(we);
        // Close only ends this side's sending. The read that follows still gets the echo, which
        // the server sends only after seeing this FIN.
        co_await opened->Close();
        auto [re, text] = co_await readAll(*opened);
        EXPECT_EQ(re, asio::error::eof);
        EXPECT_EQ(text, "GET / HTTP/1.1\r\n\r\n");

        auto [oe2, second] = co_await p.client->OpenStream();
        CO_ASSERT_TRUE(!oe2);
        EXPECT_EQ(second->StreamID(), 3u) << "ids of the connecting role step by 2";
        co_await second->Close();
        co_await p.close();
        EXPECT_EQ(p.log->all(), "");
    });
}

// Forty streams run at once. Every fourth one sends 1,500,000 bytes and the others send 20,000 +
// 997·i, so stream 1 sends 20,997 bytes. Writes go in slices of at most 70,001 bytes, and each
// stream must get back exactly what it sent.
TEST(Roles, ManyConcurrentStreamsWithLargeTransfers) {
    run([]() -> asio::awaitable<void> {
        auto p = co_await sessions();
        auto ex = co_await asio::this_coro::executor;
        // The accept loop ends once AcceptStream returns an error, which happens when the session
        // closes.
        asio::co_spawn(ex, [server = p.server]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, s] = co_await server->AcceptStream();
                if (ec) co_return;
                asio::co_spawn(s->get_executor(), echo(s), asio::detached);
            }
        }, asio::detached);

        constexpr int streams = 40;
        int finished = 0;
        Waiter allDone(ex);
        for (int i = 0; i < streams; ++i) {
            asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
                auto [oe, s] = co_await p.client->OpenStream();
                EXPECT_FALSE(oe);
                // Several windows' worth in odd-sized writes on some streams.
                const std::string sent = pattern(i % 4 == 0 ? 1'500'000 : 20'000 + 997 * i, i);
                // sent is captured by reference. It lives in the outer coroutine, which stays in
                // readAll until eof, and eof can come only after this writer's Close.
                asio::co_spawn(ex, [s, &sent]() -> asio::awaitable<void> {
                    std::size_t off = 0;
                    while (off < sent.size()) {
                        std::size_t n = std::min<std::size_t>(sent.size() - off, 70'001);
                        auto [we, w] = co_await s->Write(asio::buffer(sent.data() + off, n));
                        EXPECT_FALSE(we);
                        // Moves on by what was actually written. The break stops a failed write,
                        // which may report 0 bytes, from repeating forever.
                        off += w;
                        if (we) break;
                    }
                    co_await s->Close();
                }, asio::detached);
                auto [re, back] = co_await readAll(*s);
                EXPECT_EQ(re, asio::error::eof);
                EXPECT_EQ(back.size(), sent.size());
                EXPECT_EQ(fnv1a(back), fnv1a(sent)) << "stream " << s->StreamID();
                // The stream that finishes last wakes the main coroutine. The loop below re-checks
                // the count after every wake.
                if (++finished == streams) allDone.wake();
            }, asio::detached);
        }
        while (finished < streams) co_await allDone.wait();
        // Once every stream has ended on both sides, neither session still holds an entry for it.
        EXPECT_EQ(p.client->NumStreams(), 0u) << "finished streams leave the table";
        EXPECT_EQ(p.server->NumStreams(), 0u);
        co_await p.close();
        // A reader that drains its buffer after both ends closed still credits
        // the window, and the peer may have dropped the stream by then: that
        // warning is expected; anything else is not.
        std::istringstream lines(p.log->all());
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line.starts_with("[WARN] skein: frame for missing stream: Vsn:0 Type:1 Flags:0 ")) << line;
        }
    }, 60s);
}

// The accepted stream is kept after its sessions close and the pair goes out of scope. Bytes that
// arrived before the close are still read, then eof follows. A write fails with stream_closed, and
// Close returns no error.
TEST(Roles, StreamOutlivesItsSession) {
    run([]() -> asio::awaitable<void> {
        std::shared_ptr<Stream> kept;
        {
            auto p = co_await sessions();
            auto [oe, opened] = co_await p.client->OpenStream();
            CO_ASSERT_TRUE(!oe);
            auto [we, n] = co_await opened->Write(asio::buffer(std::string_view("late")));
            EXPECT_FALSE(we);
            auto [ae, accepted] = co_await p.server->AcceptStream();
            CO_ASSERT_TRUE(!ae);
            // The pause gives the "late" frame time to reach the accepted stream's buffer before
            // the sessions close.
            co_await sleepFor(20ms);
            kept = accepted;
            co_await p.close();
        }
        char buf[16];
        auto [re, n] = co_await kept->Read(asio::buffer(buf));
        EXPECT_FALSE(re);
        EXPECT_EQ(std::string_view(buf, n), "late") << "buffered bytes survive the session";
        auto [re2, n2] = co_await kept->Read(asio::buffer(buf));
        EXPECT_EQ(re2, asio::error::eof);
        auto [we, wn] = co_await kept->Write(asio::buffer(std::string_view("x")));
        EXPECT_EQ(we, errc::stream_closed);
        EXPECT_FALSE(co_await kept->Close());
    });
}

}  // namespace
}  // namespace skein::test
