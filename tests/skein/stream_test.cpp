// Streams against a peer that speaks raw frames: flow control, half-close,
// resets, the close time-out, deadlines and the session's end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rig.h"

namespace skein::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Runs a coroutine in the background and says when it has finished.
struct Background {
    // done is set last, so a test that polls it finds err and n already filled.
    bool done = false;
    error_code err;
    std::size_t n = 0;
};

// data is moved into the coroutine, so the caller's string need not outlive the write; bg must.
void spawnWrite(const std::shared_ptr<Stream>& s, std::string data, Background& bg) {
    asio::co_spawn(s->get_executor(), [s, data = std::move(data), &bg]() -> asio::awaitable<void> {
        auto [err, n] = co_await s->Write(asio::buffer(data));
        bg.err = err;
        bg.n = n;
        bg.done = true;
    }, asio::detached);
}

// One Read of up to 4096 bytes; both into and bg are held by reference and must outlive the read.
void spawnRead(const std::shared_ptr<Stream>& s, std::string& into, Background& bg) {
    asio::co_spawn(s->get_executor(), [s, &into, &bg]() -> asio::awaitable<void> {
        char buf[4096];
        auto [err, n] = co_await s->Read(asio::buffer(buf));
        // The n bytes are stored even on error, and n may be 0.
        into.assign(buf, n);
        bg.err = err;
        bg.n = n;
        bg.done = true;
    }, asio::detached);
}

// One Read, with the string cut to the bytes received, so it comes back empty at the end of the
// stream.
asio::awaitable<std::tuple<error_code, std::string>> readSome(Stream& s, std::size_t max = 4096) {
    std::string buf(max, '\0');
    auto [err, n] = co_await s.Read(asio::buffer(buf));
    buf.resize(n);
    co_return std::tuple{err, buf};
}

TEST(Stream, WriterBlocksAtTheWindowAndResumesOnCredit) {
    run([]() -> asio::awaitable<void> {
        auto here = co_await asio::this_coro::executor;
        auto rig = makeRig(here);
        auto s = co_await acceptFromPeer(rig, 1);
        // 300000 bytes is more than the 262144-byte initial window seen in the first frame's
        // header.
        const std::string data = pattern(300'000);
        Background w;
        spawnWrite(s, data, w);

        auto f1 = co_await rig.peer->next();
        CO_ASSERT_TRUE(f1);
        EXPECT_EQ(f1->hdr.String(), "Vsn:0 Type:0 Flags:0 StreamID:1 Length:262144");
        EXPECT_TRUE(co_await rig.peer->quiet(50ms)) << "the window is spent";
        EXPECT_FALSE(w.done);

        // A credit of 10000 lets out exactly one 10000-byte frame and then the writer stops again.
        co_await rig.peer->send(frameWindowUpdate, 0, 1, 10'000);
        auto f2 = co_await rig.peer->next();
        CO_ASSERT_TRUE(f2);
        EXPECT_EQ(f2->length(), 10'000u);
        EXPECT_TRUE(co_await rig.peer->quiet(20ms));

        // 300000 - 272144 = 27856 bytes remain, fewer than the new credit, so the last frame is
        // just that remainder.
        co_await rig.peer->send(frameWindowUpdate, 0, 1, 100'000);
        auto f3 = co_await rig.peer->next();
        CO_ASSERT_TRUE(f3);
        EXPECT_EQ(f3->length(), 300'000u - 272'144u);
        // The sleep lets the writer coroutine record its result before the checks.
        co_await sleepFor(1ms);
        EXPECT_TRUE(w.done);
        EXPECT_FALSE(w.err);
        EXPECT_EQ(w.n, data.size());
        EXPECT_EQ(f1->payload + f2->payload + f3->payload, data);
        co_await rig.close();
    });
}

TEST(Stream, CreditGoesOutAfterHalfAWindowIsRead) {
    run([]() -> asio::awaitable<void> {
        auto here = co_await asio::this_coro::executor;
        auto rig = makeRig(here);
        auto s = co_await acceptFromPeer(rig, 1);
        // 131071 is one byte short of 131072, half of the 262144-byte window.
        co_await rig.peer->data(0, 1, pattern(131'071));
        std::size_t got = 0;
        // Reading in chunks of at most 50000 bytes loops until the whole payload is consumed.
        while (got < 131'071) {
            auto [err, bytes] = co_await readSome(*s, 50'000);
            CO_ASSERT_TRUE(!err);
            got += bytes.size();
        }
        EXPECT_TRUE(co_await rig.peer->quiet(30ms)) << "one byte short of half a window: no update";

        // The one extra byte brings the bytes read to 131072, which should trigger an update.
        co_await rig.peer->data(0, 1, "x");
        auto [err, bytes] = co_await readSome(*s);
        EXPECT_EQ(bytes, "x");
        auto update = co_await rig.peer->next();
        CO_ASSERT_TRUE(update);
        // The update's length equals the bytes consumed, 131072.
        EXPECT_EQ(update->hdr.String(), "Vsn:0 Type:1 Flags:0 StreamID:1 Length:131072");
        co_await rig.close();
    });
}

TEST(Stream, LargerWindowIsGrantedWithTheAck) {
    run([]() -> asio::awaitable<void> {
        auto here = co_await asio::this_coro::executor;
        auto rig = makeRig(here,
                           {.tune = [](Config& c) { c.MaxStreamWindowSize = 2 * 262144; }});
        co_await rig.peer->send(frameWindowUpdate, SYN, 1, 0);
        auto [err, s] = co_await rig.session->AcceptStream();
        CO_ASSERT_TRUE(!err);
        auto ack = co_await rig.peer->next();
        CO_ASSERT_TRUE(ack);
        EXPECT_EQ(ack->hdr.String(), "Vsn:0 Type:1 Flags:2 StreamID:1 Length:262144");
        co_await rig.close();
    });
}

TEST(Stream, ReceiveWindowIsEnforced) {
    // extra 0 fills the window exactly; extra 1 overshoots it by one byte.
    for (std::size_t extra : {0, 1}) {
        run([extra]() -> asio::awaitable<void> {
            auto here = co_await asio::this_coro::executor;
            auto rig = makeRig(here);
            auto s = co_await acceptFromPeer(rig, 1);
            // 200000 + 62144 = 262144, the whole receive window with nothing yet read.
            co_await rig.peer->data(0, 1, pattern(200'000));
            co_await rig.peer->data(0, 1, pattern(62'144 + extra));
            if (extra == 0) {
                co_await sleepFor(10ms);
                EXPECT_FALSE(rig.session->IsClosed()) << "a frame exactly as long as the window is taken";
                co_await rig.close();
                EXPECT_EQ(rig.log->all(), "");
                co_return;
            }
            // Overshooting by a byte draws a go-away and ends the session.
            auto goAway = co_await rig.peer->next();
            CO_ASSERT_TRUE(goAway);
            EXPECT_EQ(goAway->hdr.String(), "Vsn:0 Type:3 Flags:0 StreamID:0 Length:1");
            co_await rig.session->Wait();
            EXPECT_EQ(rig.session->ShutdownErr(), errc::recv_window_exceeded);
            co_await rig.close();
            // The log reports 62144 bytes of window left against 62145 received.
            EXPECT_EQ(rig.log->all(), "[ERR] skein: receive window exceeded (stream: 1, remain: 62144, recv: 62145)\n");
        });
    }
}

TEST(Stream, PeerFinWithDataIsReadBeforeTheEnd) {
    run([]() -> asio::awaitable<void> {
        auto here = co_await asio::this_coro::executor;
        auto rig = makeRig(here);
        // The stream is opened with "first " already in its SYN frame.
        auto s = co_await acceptFromPeer(rig, 1, "first ");
        co_await rig.peer->data(FIN, 1, "last");
        // The sleep lets both frames arrive before the first read.
        co_await sleepFor(5ms);
        auto [e1, b1] = co_await readSome(*s);
        EXPECT_FALSE(e1);
        // A single read returns the bytes of both frames joined together.
        EXPECT_EQ(b1, "first last");
        // Once the buffer is drained, each further read gives end-of-stream.
        for (int i = 0; i < 2; ++i) {
            auto [e, b] = co_await readSome(*s);
            EXPECT_EQ(e, asio::error::eof);
            EXPECT_EQ(b, "");
        }
        auto [we, n] = co_await s->Write(asio::buffer(std::string_view("answer")));
        EXPECT_FALSE(we) << "writing after the peer's FIN is fine";
        auto f = co_await rig.peer->next();
        EXPECT_TRUE(f && f->payload == "answer");

        co_await s->Close();
        // Closing our side sends a FIN window update with no payload.
        auto fin = co_await rig.peer->next();
        CO_ASSERT_TRUE(fin);
        EXPECT_EQ(fin->hdr.String(), "Vsn:0 Type:1 Flags:4 StreamID:1 Length:0");
        // Once both directions are closed, the stream leaves the session's table.
        EXPECT_EQ(rig.session->NumStreams(), 0u) << "closed both ways: out of the table";
        co_await rig.close();
    });
}

TEST(Stream, LocalCloseStillReceivesUntilThePeersFin) {
    run([]() -> asio::awaitable<void> {
        auto here = co_await asio::this_coro::executor;
        auto rig = makeRig(here);
        auto s = co_await acceptFromPeer(rig, 1);
        // A second Close after the first is a no-op.
        co_await s->Close();
        co_await s->Close();
        auto fin = co_await rig.peer->next();
        CO_ASSERT_TRUE(fin);
        EXPECT_EQ(fin->flags(), FIN);
        EXPECT_TRUE(co_await rig.peer->quiet(20ms)) << "the second Close sends nothing";

        // Writing after a local close fails.
        auto [we, n] = co_await s->Write(asio::buffer(std::string_view("late")));
        EXPECT_EQ(we, errc::stream_closed);
        // The receive side stays open, so the peer's bytes can still be read.
        co_await rig.peer->data(0, 1, "still here");
        auto [e1, b1] = co_await readSome(*s);
        EXPECT_EQ(b1, "still here");
        EXPECT_EQ(rig.session->NumStreams(), 1u);
        // The peer's FIN completes the close, so the next read ends and the stream leaves the
        // table.
        co_await rig.peer->send(frameWindowUpdate, FIN, 1, 0);
        auto [e2, b2] = co_await readSome(*s);
        EXPECT_EQ(e2, asio::error::eof);
        EXPECT_EQ(rig.session->NumStreams(), 0u);
        co_await rig.close();
        EXPECT_EQ(rig.log->all(), "");
    });
}

TEST(Stream, ResetAbortsBothDirections) {
    run([]() -> asio::awaitable<void> {
        auto here = co_await asio::this_coro::executor;
        auto rig = makeRig(here);
        auto s = co_await acceptFromPeer(rig, 1, "buffered");
        // The 8 bytes of "buffered" plus 262136 fill the stream's receive window exactly, with
        // nothing read.
        co_await rig.peer->data(0, 1, pattern(262144 - 8));
        // The window is used up; a writer waits for credit.
        Background w;
        // The write is 10 bytes larger than the send window, so it stalls waiting for credit.
        spawnWrite(s, pattern(262144 + 10), w);
        // The writer's first, full-window frame is taken off the pipe.
        co_await rig.peer->next();
        co_await sleepFor(5ms);
        EXPECT_FALSE(w.done);

        // A reset arrives on a window update with no payload.
        co_await rig.peer->send(frameWindowUpdate, RST, 1, 0);
        co_await sleepFor(5ms);
        EXPECT_TRUE(w.done);
        EXPECT_EQ(w.err, errc::connection_reset);
        // n counts only the bytes sent before the reset.
        EXPECT_EQ(w.n, 262144u);
        auto [re, bytes] = co_await readSome(*s);
        // After a reset, reads fail even though bytes are still buffered.
        EXPECT_EQ(re, errc::connection_reset) << "even with bytes buffered";
        EXPECT_EQ(rig.session->NumStreams(), 0u);
        co_await s->Close();
        EXPECT_TRUE(co_await rig.peer->quiet(20ms)) << "Close after a reset sends nothing";
        co_await rig.close();
    });
}

TEST(Stream, UnexpectedFinEndsTheSession) {
    run([]() -> asio::awaitable<void> {
        auto here = co_await asio::this_coro::executor;
        auto rig = makeRig(here);
        auto s = co_await acceptFromPeer(rig, 1);
        // The peer's FIN half-closes the stream from the remote side.
        co_await rig.peer->send(frameWindowUpdate, FIN, 1, 0);
        // A second FIN, here with RST also set, is not accepted on a stream the peer has already
        // closed.
        co_await rig.peer->send(frameData, FIN | RST, 1, 0);
        auto goAway = co_await rig.peer->next();
        EXPECT_TRUE(goAway && goAway->type() == frameGoAway && goAway->length() == goAwayCodeProtocolError);
        co_await rig.session->Wait();
        EXPECT_EQ(rig.session->ShutdownErr(), errc::unexpected_flag);
        auto [re, b] = co_await readSome(*s);
        // Read still ends from the first FIN, so the bad frame's RST had no effect.
        EXPECT_EQ(re, asio::error::eof) << "RST was not looked at";
        co_await rig.close();
        EXPECT_EQ(rig.log->all(), "[ERR] skein: unexpected FIN flag in state 5\n");
    });
}

TEST(Stream, CloseTimeoutResetsAStreamThePeerNeverCloses) {
    run([]() -> asio::awaitable<void> {
        auto here = co_await asio::this_coro::executor;
        auto rig = makeRig(here,
                           {.tune = [](Config& c) { c.StreamCloseTimeout = 50ms; }});
        auto s = co_await acceptFromPeer(rig, 1);
        std::string got;
        Background r;
        // A read is left blocked so the test can see what the time-out does to it.
        spawnRead(s, got, r);
        const auto closedAt = clock::now();
        co_await s->Close();
        auto fin = co_await rig.peer->next();
        EXPECT_TRUE(fin && fin->flags() == FIN);
        // After StreamCloseTimeout with no FIN from the peer, the session resets the stream.
        auto rst = co_await rig.peer->next();
        CO_ASSERT_TRUE(rst);
        EXPECT_GE(clock::now() - closedAt, 50ms);
        EXPECT_EQ(rst->hdr.String(), "Vsn:0 Type:1 Flags:8 StreamID:1 Length:0");
        EXPECT_TRUE(r.done);
        EXPECT_EQ(r.err, asio::error::eof) << "a blocked Read sees the end";
        EXPECT_EQ(rig.session->NumStreams(), 0u);

        // A FIN or RST before the time-out stops it.
        for (std::uint16_t flag : {FIN, RST}) {
            // Each flag gets its own stream id, so the two rounds cannot interfere.
            const std::uint32_t id = flag == FIN ? 3 : 5;
            auto other = co_await acceptFromPeer(rig, id);
            co_await other->Close();
            // Our FIN is taken off the pipe before the peer replies.
            co_await rig.peer->next();
            co_await rig.peer->send(frameWindowUpdate, flag, id, 0);
            // 80ms is past the 50ms time-out, long enough for a reset to show up if one were
            // coming.
            EXPECT_TRUE(co_await rig.peer->quiet(80ms)) << "no RST after " << flag;
        }
        co_await rig.close();
    });
}

TEST(Stream, DeadlinesBoundOnlyWaiting) {
    run([]() -> asio::awaitable<void> {
        auto here = co_await asio::this_coro::executor;
        auto rig = makeRig(here);
        auto s = co_await acceptFromPeer(rig, 1, "ready");
        // A deadline already in the past only matters when a call would have to wait.
        s->SetDeadline(clock::now() - 1s);
        auto [e1, b1] = co_await readSome(*s);
        EXPECT_FALSE(e1);
        EXPECT_EQ(b1, "ready") << "data goes out whatever the deadline";
        // With the buffer empty, this read would have to wait, so it times out at once.
        auto [e2, b2] = co_await readSome(*s);
        EXPECT_EQ(e2, errc::timeout);
        EXPECT_TRUE(Timeout(e2));
        // The send window still has room, so the write does not wait and succeeds.
        auto [we, wn] = co_await s->Write(asio::buffer(std::string_view("window is there")));
        EXPECT_FALSE(we);

        // A zero time point clears both deadlines.
        s->SetDeadline({});
        std::string got;
        Background r;
        spawnRead(s, got, r);
        co_await sleepFor(20ms);
        EXPECT_FALSE(r.done) << "the zero time removes the deadline";

        // The write deadline is set while a read is blocked, and it must not wake that read.
        s->SetWriteDeadline(clock::now() + 10ms);
        co_await sleepFor(20ms);
        EXPECT_FALSE(r.done) << "a write deadline leaves readers alone";

        const auto set = clock::now();
        // A new read deadline also applies to the reader that is already waiting.
        s->SetDeadline(set + 30ms);
        while (!r.done) co_await sleepFor(1ms);
        EXPECT_EQ(r.err, errc::timeout);
        EXPECT_GE(clock::now() - set, 30ms);
        co_await rig.close();
    });
}

TEST(Stream, WriteDeadlineWhileWaitingForCredit) {
    run([]() -> asio::awaitable<void> {
        auto here = co_await asio::this_coro::executor;
        auto rig = makeRig(here);
        auto s = co_await acceptFromPeer(rig, 1);
        // 100 bytes more than the window, so the writer stalls after the first frame.
        const std::string data = pattern(262144 + 100);
        Background w;
        spawnWrite(s, data, w);
        co_await rig.peer->next();
        co_await sleepFor(10ms);
        EXPECT_FALSE(w.done);
        // The deadline is set while the writer is already waiting for credit.
        s->SetWriteDeadline(clock::now() + 20ms);
        while (!w.done) co_await sleepFor(1ms);
        EXPECT_EQ(w.err, errc::timeout);
        // n counts the 262144 bytes that went out before the deadline.
        EXPECT_EQ(w.n, 262144u) << "the count is what went out";
        co_await rig.close();
    });
}

TEST(Stream, ZeroLengthReadAndWrite) {
    run([]() -> asio::awaitable<void> {
        auto here = co_await asio::this_coro::executor;
        auto rig = makeRig(here);
        auto s = co_await acceptFromPeer(rig, 1);
        // An empty write returns 0 and sends no frame.
        auto [we, wn] = co_await s->Write(asio::const_buffer());
        EXPECT_FALSE(we);
        EXPECT_EQ(wn, 0u);
        EXPECT_TRUE(co_await rig.peer->quiet(10ms));

        Background r;
        asio::co_spawn(s->get_executor(), [s, &r]() -> asio::awaitable<void> {
            // An empty buffer still makes Read wait until the stream has data.
            auto [err, n] = co_await s->Read(asio::mutable_buffer());
            r.err = err;
            r.n = n;
            r.done = true;
        }, asio::detached);
        co_await sleepFor(10ms);
        EXPECT_FALSE(r.done) << "waits like any read";
        co_await rig.peer->data(0, 1, "kept");
        co_await sleepFor(5ms);
        EXPECT_TRUE(r.done);
        EXPECT_FALSE(r.err);
        auto [e, b] = co_await readSome(*s);
        // The empty read consumed nothing, so the next read returns the whole frame.
        EXPECT_EQ(b, "kept") << "nothing was consumed";
        co_await rig.close();
    });
}

TEST(Stream, SessionEndWakesWaitingReadersAndWriters) {
    run([]() -> asio::awaitable<void> {
        auto here = co_await asio::this_coro::executor;
        auto rig = makeRig(here);
        auto reader = co_await acceptFromPeer(rig, 1, "left over");
        auto writer = co_await acceptFromPeer(rig, 3);
        Background w;
        // This writer stalls for lack of credit, one byte past the window.
        spawnWrite(writer, pattern(262144 + 1), w);
        co_await rig.peer->next();
        auto idle = co_await acceptFromPeer(rig, 5);
        std::string got;
        Background r;
        spawnRead(idle, got, r);
        co_await sleepFor(5ms);

        // Closing the session must wake both the blocked reader and the blocked writer.
        co_await rig.session->Close();
        co_await sleepFor(1ms);
        EXPECT_TRUE(r.done);
        EXPECT_EQ(r.err, asio::error::eof);
        EXPECT_TRUE(w.done);
        // The test accepts either error for the woken writer.
        EXPECT_TRUE(w.err == errc::stream_closed || w.err == errc::session_shutdown) << w.err.message();
        auto [e1, b1] = co_await readSome(*reader);
        // Bytes buffered before the session closed are still returned first.
        EXPECT_EQ(b1, "left over") << "buffered bytes come first";
        auto [e2, b2] = co_await readSome(*reader);
        EXPECT_EQ(e2, asio::error::eof);
        co_await rig.close();
        EXPECT_EQ(rig.log->all(), "");
    });
}

TEST(Stream, CancelledReadLeavesTheStreamUsable) {
    run([]() -> asio::awaitable<void> {
        auto here = co_await asio::this_coro::executor;
        auto rig = makeRig(here);
        auto s = co_await acceptFromPeer(rig, 1);
        char buf[16];
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        // The read is raced against a 20ms timer, and whichever finishes second is cancelled.
        auto raced = co_await (s->Read(asio::buffer(buf)) || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(raced.index(), 1u) << "the timer wins; the read gave up";
        co_await rig.peer->data(0, 1, "after");
        // After the cancelled read, later data reaches a new read intact.
        auto [e, b] = co_await readSome(*s);
        EXPECT_FALSE(e);
        EXPECT_EQ(b, "after");
        co_await rig.close();
    });
}

}  // namespace
}  // namespace skein::test
