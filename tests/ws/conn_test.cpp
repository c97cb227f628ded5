// wsConn against a server scripted byte by byte on loopback: how writes
// look on the wire, how messages and control frames are read, how every
// kind of ending shows, and what Close does.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "lanbeam/ws_errors.h"
#include "skein/session.h"
#include "skein/stream.h"
#include "ws/server_script.h"

namespace wstest {
namespace {

using lanbeam::ws_errc;

// Deterministic test bytes: 131 is odd, so i * 131 alone repeats every 256 bytes, and the i / 251
// term breaks that period; seed shifts every byte by 7 per step. For n = 3, seed 1: 7, 138, and
// 269 & 0xFF = 13. Different seeds give payloads that can be told apart.
std::string pattern(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    }
    return s;
}

// Reads until the connection reports an error or the end; returns the bytes
// and that result.
asio::awaitable<std::pair<std::string, error_code>> readAll(skein::Conn& conn, std::size_t bufSize = 7000) {
    // The loop leaves only through an error, so a clean end shows as eof in the returned code;
    // each successful Read must deliver at least one byte, and with 7000-byte reads 1 MiB takes
    // about 150 of them.
    std::string got;
    std::vector<char> buf(bufSize);
    for (;;) {
        auto [ec, n] = co_await conn.Read(asio::buffer(buf));
        if (ec) {
            co_return std::pair{got, ec};
        }
        EXPECT_GT(n, 0u);
        got.append(buf.data(), n);
    }
}

// Sizes cover each length encoding of the frame header: 12 fits the 7-bit field, 300 the 16-bit
// one, and 70000 and 1 MiB need the 64-bit one.
TEST(WsConnWrite, EachWriteIsOneMaskedBinaryFrameWithFin) {
    run([]() -> asio::awaitable<void> {
        std::vector<ClientFrame> frames;
        Latch done(co_await asio::this_coro::executor);
        auto ex = co_await asio::this_coro::executor;
        TestServer server(ex, upgradeThen([&](ServerConn& c) -> asio::awaitable<void> {
            // Exactly four frames are read; one that fails is skipped, so a short list is caught
            // by the size check below.
            for (int i = 0; i < 4; ++i) {
                if (auto f = co_await readClientFrame(c)) {
                    frames.push_back(*f);
                }
            }
            done.set();
        }));
        auto conn = co_await dialOk(server);
        const std::string big = pattern(1 << 20);  // crosses the masking chunk size many times
        for (const std::string& payload : {pattern(12), pattern(300, 2), pattern(70000, 3), big}) {
            auto [ec, n] = co_await conn->Write(asio::buffer(payload));
            EXPECT_FALSE(ec);
            EXPECT_EQ(n, payload.size());
        }
        EXPECT_TRUE(co_await done.wait());
        const std::size_t sizes[] = {12, 300, 70000, 1 << 20};
        EXPECT_EQ(frames.size(), 4u);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto& h = frames[i].header;
            EXPECT_TRUE(h.fin);
            EXPECT_EQ(h.rsv, 0);
            EXPECT_EQ(h.opcode, 2);
            EXPECT_TRUE(h.masked);
            EXPECT_EQ(h.length, sizes[i]);
        }
        if (frames.size() == 4) {
            EXPECT_EQ(frames[0].payload, pattern(12));
            EXPECT_EQ(frames[1].payload, pattern(300, 2));
            EXPECT_EQ(frames[2].payload, pattern(70000, 3));
            EXPECT_TRUE(frames[3].payload == big) << "1 MiB payload corrupted";
            // Two frames with equal masks would show the mask key is not chosen anew per frame.
            EXPECT_NE(frames[0].header.mask, frames[1].header.mask);
        }
        co_await conn->Close();
    });
}

// A multiplexer session hands each of its frames to the connection in one
// Write, header and body together, so a frame travels as one message.
TEST(WsConnWrite, MultiplexerFrameTravelsAsOneMessage) {
    run([]() -> asio::awaitable<void> {
        std::vector<ClientFrame> frames;
        auto ex = co_await asio::this_coro::executor;
        Latch done(ex);
        TestServer server(ex, upgradeThen([&](ServerConn& c) -> asio::awaitable<void> {
            while (auto f = co_await readClientFrame(c)) {
                frames.push_back(*f);
                if (frames.size() == 2) {
                    done.set();
                }
            }
        }));
        auto conn = co_await dialOk(server);
        skein::Config config = skein::DefaultConfig();
        // Keep-alive off so no ping frames from the session land among the two frames counted
        // below.
        config.EnableKeepAlive = false;
        config.LogOutput = skein::DiscardOutput();
        // The server end runs no session, so it never sends window updates; the writer below
        // stalls after its first window.
        auto [err, session] = skein::Session::Client(conn, config);
        if (err) {
            ADD_FAILURE() << err.message();
            co_return;
        }
        auto [openErr, stream] = co_await session->OpenStream();
        EXPECT_FALSE(openErr);
        // More than the first window: one frame of 256 KiB, then the writer
        // waits for credit that never comes.
        const std::string body = pattern(300000, 2);
        Latch written(ex);
        asio::co_spawn(ex, [stream, &body, &written]() -> asio::awaitable<void> {
            co_await stream->Write(asio::buffer(body));
            written.set();
        }, asio::detached);
        // done fires at the second frame: the SYN, then the first data frame.
        EXPECT_TRUE(co_await done.wait());
        EXPECT_TRUE(frames.size() >= 2);
        if (frames.size() >= 2) {
            EXPECT_EQ(frames[0].payload.size(), skein::headerSize) << "the SYN, alone";
            const std::string& data = frames[1].payload;
            EXPECT_TRUE(frames[1].header.fin);
            // 262144 = 256 KiB, the first window; of the 300000-byte body only that much goes out,
            // behind one header in one message.
            EXPECT_EQ(data.size(), skein::headerSize + 262144);
            skein::header h;
            // min guards the copy against a frame shorter than a header.
            std::copy_n(data.begin(), std::min(data.size(), skein::headerSize), h.bytes.begin());
            EXPECT_EQ(h.MsgType(), skein::frameData);
            EXPECT_EQ(h.StreamID(), stream->StreamID());
            EXPECT_EQ(h.Length(), 262144u);
            EXPECT_TRUE(data.substr(skein::headerSize) == body.substr(0, 262144)) << "body not behind its header";
        }
        // Closing the session releases the writer waiting for credit; the spawned coroutine holds
        // body by reference, so the test waits for it before body goes out of scope.
        co_await session->Close();
        EXPECT_TRUE(co_await written.wait());
    });
}

// An empty message yields no zero-byte read, so the first Read returns "abc"; a Read never runs
// past the end of a message, so "def" comes separately even with room for both.
TEST(WsConnRead, PayloadsFormOneStreamAndNoReadSpansTwoMessages) {
    run([]() -> asio::awaitable<void> {
        const std::string big = pattern(1 << 20);
        auto ex = co_await asio::this_coro::executor;
        TestServer server(ex, upgradeThen([&](ServerConn& c) -> asio::awaitable<void> {
            // An empty message, two short ones, a fragmented one with
            // control frames between its fragments, and 1 MiB.
            co_await c.send(frameBytes(2, "") + frameBytes(2, "abc") + frameBytes(2, "def"));
            // A fragmented message with a ping and an unasked pong between its fragments: the ping
            // is answered, the pong ignored, and the fragments read as "ghijkl".
            co_await c.send(frameBytes(2, "gh", false) + frameBytes(9, "p1") + frameBytes(0, "ij", false) +
                            frameBytes(10, "unasked") + frameBytes(0, "kl", true));
            co_await c.send(frameBytes(2, big));
            co_await c.send(frameBytes(8, lanbeam::ws::closePayload(1000, "")));
            // The server reads the pong to the ping and the client's echo of the close before its
            // behaviour ends.
            co_await readClientFrame(c);  // pong
            co_await readClientFrame(c);  // close echo
        }));
        auto conn = co_await dialOk(server);
        char buf[100];
        auto [ec1, n1] = co_await conn->Read(asio::buffer(buf));
        EXPECT_FALSE(ec1);
        EXPECT_EQ(std::string(buf, n1), "abc");
        auto [ec2, n2] = co_await conn->Read(asio::buffer(buf));
        EXPECT_EQ(std::string(buf, n2), "def");
        auto [rest, end] = co_await readAll(*conn);
        EXPECT_EQ(end, asio::error::eof);
        // 6 bytes of "ghijkl" plus the 1 MiB message, then eof from the close with status 1000.
        EXPECT_EQ(rest.size(), 6u + big.size());
        EXPECT_EQ(rest.substr(0, 6), "ghijkl");
        EXPECT_TRUE(rest.substr(6) == big) << "1 MiB message corrupted";
    });
}

TEST(WsConnRead, PingIsAnsweredWithSamePayload) {
    run([]() -> asio::awaitable<void> {
        // 125 bytes is the most a control frame may carry; the pong must echo it unchanged and
        // masked, sent while the client's Read waits.
        const std::string payload = pattern(125);
        std::optional<ClientFrame> pong;
        auto ex = co_await asio::this_coro::executor;
        TestServer server(ex, upgradeThen([&](ServerConn& c) -> asio::awaitable<void> {
            co_await c.send(frameBytes(9, payload));
            pong = co_await readClientFrame(c);
            co_await c.send(frameBytes(2, "after"));
        }));
        auto conn = co_await dialOk(server);
        char buf[16];
        auto [ec, n] = co_await conn->Read(asio::buffer(buf));
        EXPECT_EQ(std::string(buf, n), "after");
        EXPECT_TRUE(pong);
        if (pong) {
            EXPECT_EQ(pong->header.opcode, 10);
            EXPECT_TRUE(pong->header.masked);
            EXPECT_EQ(pong->payload, payload);
        }
        co_await conn->Close();
    });
}

// How the server's close frame is echoed and what Read reports after it.
TEST(WsConnRead, CloseFrameIsEchoedAndDecidesTheEnding) {
    struct Case {
        std::string payload;  // the server's close payload
        error_code readResult;
    };
    // Statuses 1000 and 1001 end the stream as eof; 4000 ends it with closed_with_error; a close
    // frame with no payload gives closed_without_status.
    const Case cases[] = {
        {lanbeam::ws::closePayload(1000, "bye"), asio::error::eof},
        {lanbeam::ws::closePayload(1001, ""), asio::error::eof},
        {lanbeam::ws::closePayload(4000, "custom"), ws_errc::closed_with_error},
        {"", ws_errc::closed_without_status},
    };
    for (const auto& c : cases) {
        run([&]() -> asio::awaitable<void> {
            std::optional<ClientFrame> echo;
            Latch endedAfterEcho(co_await asio::this_coro::executor);
            auto ex = co_await asio::this_coro::executor;
            TestServer server(ex,
                              upgradeThen([&](ServerConn& s) -> asio::awaitable<void> {
                                  co_await s.send(frameBytes(8, c.payload));
                                  echo = co_await readClientFrame(s);
                                  // After the echo the next read must fail, showing the client
                                  // closed the connection.
                                  if (!co_await readClientFrame(s)) {
                                      endedAfterEcho.set();
                                  }
                              }));
            auto conn = co_await dialOk(server);
            char buf[16];
            // Three reads show the ending sticks and is reported the same way each time.
            for (int i = 0; i < 3; ++i) {  // the same answer every time
                auto [ec, n] = co_await conn->Read(asio::buffer(buf));
                EXPECT_EQ(ec, c.readResult) << "read " << i;
            }
            // Once closed, Write fails and reports no bytes written.
            auto [wec, wn] = co_await conn->Write(asio::buffer("x", 1));
            EXPECT_TRUE(wec);
            EXPECT_EQ(wn, 0u);
            EXPECT_TRUE(echo);
            if (echo) {
                EXPECT_EQ(echo->header.opcode, 8);
                EXPECT_EQ(echo->payload, c.payload);
            }
            EXPECT_TRUE(co_await endedAfterEcho.wait()) << "the connection was closed after the echo";
        });
    }
}

// A text frame (opcode 1) fails the Read with unexpected_message_type, the client closes with
// status 1003 carrying the same text as reason, and later reads repeat that error.
TEST(WsConnRead, TextMessageIsRefusedWith1003) {
    run([]() -> asio::awaitable<void> {
        std::optional<ClientFrame> close;
        auto ex = co_await asio::this_coro::executor;
        TestServer server(ex, upgradeThen([&](ServerConn& c) -> asio::awaitable<void> {
            co_await c.send(frameBytes(1, "hello"));
            close = co_await readClientFrame(c);
        }));
        auto conn = co_await dialOk(server);
        char buf[16];
        auto [ec, n] = co_await conn->Read(asio::buffer(buf));
        EXPECT_EQ(ec, ws_errc::unexpected_message_type);
        EXPECT_EQ(ec.message(), "unexpected frame type read (expected MessageBinary): MessageText");
        auto [ec2, n2] = co_await conn->Read(asio::buffer(buf));
        EXPECT_EQ(ec2, ws_errc::unexpected_message_type);
        EXPECT_TRUE(close);
        if (close) {
            EXPECT_EQ(close->header.opcode, 8);
            EXPECT_EQ(closeOf(*close), (std::pair<int, std::string>{
                                           1003, "unexpected frame type read (expected MessageBinary): MessageText"}));
        }
    });
}

TEST(WsConnRead, ProtocolViolationsAreAnsweredWith1002) {
    const std::array<std::uint8_t, 4> mask{9, 8, 7, 6};
    // Each case breaks a framing rule of the WebSocket protocol: a reserved bit, an undefined
    // opcode, a control frame over 125 bytes, a ping without FIN, a close whose payload cannot
    // hold a two-byte status, status 1005 sent on the wire, a stray continuation, a new message
    // before the last ended, a masked frame from the server, or a 64-bit length with its top bit
    // set.
    const std::pair<const char*, std::string> cases[] = {
        {"reserved bit", frameBytes(2, "x", true, 4)},
        {"unknown opcode", frameBytes(3, "x")},
        {"control frame of 126 bytes", frameBytes(9, std::string(126, 'p'))},
        {"fragmented ping", frameBytes(9, "p", false)},
        {"close with one byte", frameBytes(8, "\x03")},
        {"close with status 1005", frameBytes(8, lanbeam::ws::closePayload(1005, ""))},
        {"continuation without message", frameBytes(0, "x")},
        {"new message inside a message", frameBytes(2, "a", false) + frameBytes(2, "b")},
        {"masked frame", frameBytes(2, "x", true, 0, mask)},
        {"64-bit length with top bit", std::string("\x82\x7F\x80\0\0\0\0\0\0\0", 10)},
    };
    // Each case gets its own run and server; the client must end the stream with
    // protocol_violation and send a close with status 1002 and a reason.
    for (const auto& [name, bytes] : cases) {
        run([&]() -> asio::awaitable<void> {
            std::optional<ClientFrame> close;
            auto ex = co_await asio::this_coro::executor;
            TestServer server(ex,
                              upgradeThen([&](ServerConn& s) -> asio::awaitable<void> {
                                  co_await s.send(bytes);
                                  close = co_await readClientFrame(s);
                              }));
            auto conn = co_await dialOk(server);
            auto [data, ec] = co_await readAll(*conn);
            EXPECT_EQ(ec, ws_errc::protocol_violation) << name;
            EXPECT_TRUE(close) << name;
            if (close) {
                auto [code, reason] = closeOf(*close);
                EXPECT_EQ(code, 1002) << name;
                EXPECT_FALSE(reason.empty()) << name;
            }
        });
    }
}

TEST(WsConnRead, DroppedConnectionIsAnErrorNotTheEnd) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TestServer server(ex, upgradeThen([](ServerConn& c) -> asio::awaitable<void> {
            // A whole frame, then a header announcing 5 bytes with only 2 sent before the socket
            // closes: the 2 bytes still reach the reader, then the end without a close frame shows
            // as dropped, not eof.
            co_await c.send(frameBytes(2, "partial frame follows") + std::string("\x82\x05", 2) + "ab");
            c.stream->close();
        }));
        auto conn = co_await dialOk(server);
        auto [data, ec] = co_await readAll(*conn);
        EXPECT_EQ(data, "partial frame followsab");
        EXPECT_EQ(ec, ws_errc::dropped);
    });
}

// Close sends status 1000 with no reason and returns once the server answers; the data message the
// server sent first is never read and does not delay it.
TEST(WsConnClose, SendsNormalCloseAndWaitsForTheAnswer) {
    run([]() -> asio::awaitable<void> {
        std::optional<ClientFrame> close;
        Latch endedAfterClose(co_await asio::this_coro::executor);
        auto ex = co_await asio::this_coro::executor;
        TestServer server(ex, upgradeThen([&](ServerConn& c) -> asio::awaitable<void> {
            co_await c.send(frameBytes(2, "unread data is discarded"));
            close = co_await readClientFrame(c);
            co_await c.send(frameBytes(8, lanbeam::ws::closePayload(1000, "")));
            if (!co_await readClientFrame(c)) {
                endedAfterClose.set();
            }
        }));
        auto conn = co_await dialOk(server);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(co_await conn->Close());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_TRUE(close);
        if (close) {
            // Status 1000 as two big-endian bytes, 0x03E8, with no reason text.
            EXPECT_EQ(close->payload, std::string("\x03\xE8", 2));
        }
        // After Close, a second Close, a Read and a Write all report errors.
        EXPECT_TRUE(co_await conn->Close()) << "a second Close reports an error";
        char buf[4];
        auto [ec, n] = co_await conn->Read(asio::buffer(buf));
        EXPECT_TRUE(ec);
        auto [wec, wn] = co_await conn->Write(asio::buffer(buf));
        EXPECT_TRUE(wec);
        EXPECT_TRUE(co_await endedAfterClose.wait());
    });
}

TEST(WsConnClose, GivesUpWaitingForAPeerThatNeverAnswers) {
    run([]() -> asio::awaitable<void> {
        std::optional<ClientFrame> close;
        auto ex = co_await asio::this_coro::executor;
        // The server reads the close frame and then only drains, never answering it.
        TestServer server(ex, [&](ServerConn& c) -> asio::awaitable<void> {
            close = co_await readClientFrame(c);
            while (co_await readClientFrame(c)) {
            }
        });
        lanbeam::WsConnLimits limits;
        // With closeWait at 300 ms, Close gives up after that long and still reports no error; the
        // bounds below check it neither returns early nor hangs.
        limits.closeWait = 300ms;
        auto conn = co_await rawClient(server, limits);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(co_await conn->Close());
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 300ms);
        EXPECT_LT(waited, 2s);
        EXPECT_TRUE(close && close->header.opcode == 8);
    });
}

// A Read waits for data that never comes and a 32 MiB Write stalls on full socket buffers; after
// 200 ms neither has finished, and Close must end both with errors within a second, the Write
// reporting no bytes.
TEST(WsConnClose, AbandonsAWaitingReadAndWrite) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TestServer server(ex, upgradeThen([&](ServerConn& c) -> asio::awaitable<void> {
            // Never reads: the client's big write fills the socket buffers.
            Latch never(c.stream->get_executor());
            co_await never.wait(3000ms);
        }));
        auto conn = co_await dialOk(server);
        std::optional<error_code> readResult, writeResult;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            char buf[4];
            auto [ec, n] = co_await conn->Read(asio::buffer(buf));
            readResult = ec;
        }, asio::detached);
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            std::string huge(32 << 20, 'w');
            auto [ec, n] = co_await conn->Write(asio::buffer(huge));
            writeResult = ec;
            EXPECT_EQ(n, 0u);
        }, asio::detached);
        Latch pause(ex);
        co_await pause.wait(200ms);
        EXPECT_FALSE(readResult);
        EXPECT_FALSE(writeResult);
        const auto start = std::chrono::steady_clock::now();
        co_await conn->Close();
        // A short pause so the detached coroutines can record their results before the checks.
        co_await pause.wait(50ms);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_TRUE(readResult && *readResult);
        EXPECT_TRUE(writeResult && *writeResult);
    });
}

// Twenty pings arrive up front while two writers send 20 messages each; the server reads 60
// frames, 20 pongs and 40 messages, and each message must be one writer's whole payload, with
// pongs only between messages, in ping order.
TEST(WsConnConcurrency, WritesStayWholeAndPongsGoBetweenMessages) {
    run([]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<ClientFrame> frames;
        Latch done(ex);
        TestServer server(ex, upgradeThen([&](ServerConn& c) -> asio::awaitable<void> {
            for (int i = 0; i < 20; ++i) {
                co_await c.send(frameBytes(9, "ping" + std::to_string(i)));
            }
            while (frames.size() < 60) {
                auto f = co_await readClientFrame(c);
                if (!f) {
                    break;
                }
                frames.push_back(*f);
            }
            done.set();
        }));
        auto conn = co_await dialOk(server);
        // A reader answers the pings while two writers send 20 messages each.
        // The reader ends only at Close: the test waits for it, as it uses
        // the test's own variables.
        Latch readerDone(ex);
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            char buf[16];
            // This single Read answers all the pings while it waits and returns only when Close
            // ends the connection.
            co_await conn->Read(asio::buffer(buf));
            readerDone.set();
        }, asio::detached);
        int writersDone = 0;
        for (int w = 0; w < 2; ++w) {
            asio::co_spawn(ex, [&, w]() -> asio::awaitable<void> {
                for (int i = 0; i < 20; ++i) {
                    const std::string payload = pattern(200000 + i, w * 100 + i);
                    co_await conn->Write(asio::buffer(payload));
                }
                ++writersDone;
            }, asio::detached);
        }
        EXPECT_TRUE(co_await done.wait(10000ms));
        EXPECT_EQ(writersDone, 2);
        int pongs = 0;
        int messages = 0;
        for (const auto& f : frames) {
            if (f.header.opcode == 10) {
                EXPECT_EQ(f.payload, "ping" + std::to_string(pongs));
                ++pongs;
                continue;
            }
            EXPECT_EQ(f.header.opcode, 2);
            // Message i of writer w has 200000 + i bytes and seed w * 100 + i, so the size gives
            // i: 200007 bytes means i = 7 and seed 7 or 107.
            const std::size_t i = f.payload.size() - 200000;
            const bool fromWriter0 = f.payload == pattern(200000 + i, i);
            const bool fromWriter1 = f.payload == pattern(200000 + i, 100 + i);
            EXPECT_TRUE(fromWriter0 || fromWriter1) << "message " << messages << " mixed or corrupted";
            ++messages;
        }
        EXPECT_EQ(pongs, 20);
        EXPECT_EQ(messages, 40);
        co_await conn->Close();
        EXPECT_TRUE(co_await readerDone.wait());
    });
}

}  // namespace
}  // namespace wstest
