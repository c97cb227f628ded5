// A session in the accepting role against a peer that speaks raw frames.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>

#include "rig.h"

namespace skein::test {
namespace {

// Ping the session and expect the answer: proof that it still reads frames.
asio::awaitable<bool> answersPing(Rig& rig, std::uint32_t id) {
    // The ping's value travels in the header's length field, so the answer must echo id there,
    // with flags ACK and stream id 0.
    co_await rig.peer->send(framePing, SYN, 0, id);
    auto f = co_await rig.peer->next();
    // A missing frame counts as a failure, as does a mismatch in any of the four checked fields.
    co_return f && f->type() == framePing && f->flags() == ACK && f->id() == 0 && f->length() == id;
}

TEST(Session, AcceptSendsAckAndHandsOutTheStream) {
    run([]() -> asio::awaitable<void> {
        auto rig = makeRig(co_await asio::this_coro::executor);
        // A data frame flagged SYN opens stream 5 and carries its first five bytes in the same
        // frame.
        co_await rig.peer->data(SYN, 5, "hello");
        auto [err, stream] = co_await rig.session->AcceptStream();
        CO_ASSERT_TRUE(!err && stream);
        EXPECT_EQ(stream->StreamID(), 5u);
        // The session answers the SYN with a zero-length header of its own; the expected string
        // pins its type, flags and stream id.
        auto ack = co_await rig.peer->next();
        CO_ASSERT_TRUE(ack);
        EXPECT_EQ(ack->hdr.String(), "Vsn:0 Type:1 Flags:2 StreamID:5 Length:0");

        // Sixteen bytes is more than the five sent, so one Read returns all of "hello".
        char buf[16];
        auto [re, n] = co_await stream->Read(asio::buffer(buf));
        EXPECT_FALSE(re);
        EXPECT_EQ(std::string_view(buf, n), "hello");
        EXPECT_EQ(rig.session->RemoteAddr(), "skein:remote");
        EXPECT_EQ(stream->RemoteAddr(), "skein:remote");
        // The rig is closed before the log is read, so any line written during shutdown is counted
        // too.
        co_await rig.close();
        EXPECT_EQ(rig.log->all(), "");
    });
}

TEST(Session, SynOnWindowUpdateOpensAndCreditsTheStream) {
    run([]() -> asio::awaitable<void> {
        auto rig = makeRig(co_await asio::this_coro::executor);
        // A window update flagged SYN opens stream 2, and its length of 1000 is credit on top of
        // the initial send window.
        co_await rig.peer->send(frameWindowUpdate, SYN, 2, 1000);
        auto [err, stream] = co_await rig.session->AcceptStream();
        CO_ASSERT_TRUE(!err);
        auto ack = co_await rig.peer->next();
        EXPECT_TRUE(ack && ack->flags() == ACK);

        // 300000 bytes is more than 262144 + 1000 = 263144, so the writer must stop after its
        // first frame.
        const std::string big = pattern(300'000);
        auto ex = co_await asio::this_coro::executor;
        // Write waits for credit once the window is spent, so it runs detached while this task
        // watches the peer.
        asio::co_spawn(ex, [stream, big]() -> asio::awaitable<void> {
            co_await stream->Write(asio::buffer(big));
        }, asio::detached);
        auto first = co_await rig.peer->next();
        CO_ASSERT_TRUE(first);
        // The whole credit, 262144 + 1000 = 263144 bytes, goes out as a single frame.
        EXPECT_EQ(first->length(), 262144u + 1000u) << "the increment adds to the initial window";
        // No further bytes may arrive, because the peer has granted no more credit.
        EXPECT_TRUE(co_await rig.peer->quiet(50ms));
        co_await rig.close();
    });
}

TEST(Session, PingsAreAnsweredAndMeasured) {
    run([]() -> asio::awaitable<void> {
        auto rig = makeRig(co_await asio::this_coro::executor);
        // First the session answers the peer's ping; then the roles swap and the session sends its
        // own.
        EXPECT_TRUE(co_await answersPing(rig, 9));

        auto ex = co_await asio::this_coro::executor;
        // The peer side runs in the background because Ping does not return until an answer
        // arrives.
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            auto f = co_await rig.peer->next();
            // The session's ping is a SYN on stream 0, and its length field holds the id that must
            // be echoed back.
            EXPECT_TRUE(f && f->type() == framePing && f->flags() == SYN && f->id() == 0);
            // An ACK whose id the session never sent must not complete Ping.
            co_await rig.peer->send(framePing, ACK, 0, 4242);  // unknown id: ignored
            // Delaying the real answer by 20ms gives the measured round trip a lower bound.
            co_await sleepFor(20ms);
            co_await rig.peer->send(framePing, ACK, 0, f->length());
        }, asio::detached);
        auto [err, rtt] = co_await rig.session->Ping();
        EXPECT_FALSE(err) << err.message();
        EXPECT_GE(rtt, 20ms);
        co_await rig.close();
        EXPECT_EQ(rig.log->all(), "");
    });
}

TEST(Session, UnansweredPingTimesOutAndLateAnswerIsIgnored) {
    run([]() -> asio::awaitable<void> {
        // ConnectionWriteTimeout also bounds how long Ping waits, which the test expects to be
        // 50ms here.
        auto rig = makeRig(co_await asio::this_coro::executor,
                           {.tune = [](Config& c) { c.ConnectionWriteTimeout = 50ms; }});
        // The peer reads nothing yet, so no answer can come and Ping must time out.
        auto [err, rtt] = co_await rig.session->Ping();
        EXPECT_EQ(err, errc::timeout);
        EXPECT_TRUE(Timeout(err));
        // The ping request is still waiting for the peer after the caller has given up.
        auto request = co_await rig.peer->next();
        CO_ASSERT_TRUE(request);
        // The late ACK carries the real id; the session must drop it without error.
        co_await rig.peer->send(framePing, ACK, 0, request->length());
        // The session still reads frames after the late answer, and it has not closed.
        EXPECT_TRUE(co_await answersPing(rig, 1));
        EXPECT_FALSE(rig.session->IsClosed());
        co_await rig.close();
        EXPECT_EQ(rig.log->all(), "");
    });
}

TEST(Session, GoAwayCodes) {
    struct Case {
        std::uint32_t code;
        errc error;  // ok = the session goes on
        const char* line;
    };
    // The last case uses a code the test expects to be reported as unexpected.
    const Case cases[] = {
        {goAwayCodeNormal, errc::ok, ""},
        {goAwayCodeProtocolError, errc::go_away_protocol_error, "[ERR] skein: received protocol error go away\n"},
        {goAwayCodeInternalError, errc::go_away_internal_error, "[ERR] skein: received internal error go away\n"},
        {7, errc::go_away_unexpected, "[ERR] skein: received unexpected go away\n"},
    };
    // Each case runs on a fresh rig, so one case's shutdown cannot leak into the next.
    for (const auto& c : cases) {
        run([&]() -> asio::awaitable<void> {
            auto rig = makeRig(co_await asio::this_coro::executor);
            // A go-away is sent on stream 0 with its code in the length field.
            co_await rig.peer->send(frameGoAway, 0, 0, c.code);
            if (c.error == errc::ok) {
                // A normal go-away leaves the session open to new inbound streams.
                auto stream = co_await acceptFromPeer(rig, 3);
                EXPECT_TRUE(stream) << "streams are still accepted after a normal go-away";
            } else {
                // After an error go-away, a pending or later AcceptStream reports the error the
                // code maps to.
                auto [err, stream] = co_await rig.session->AcceptStream();
                EXPECT_EQ(err, c.error) << c.code;
                EXPECT_TRUE(co_await rig.peer->ended()) << "the connection is closed";
            }
            co_await rig.close();
            // The log must match exactly, which means empty for a normal go-away.
            EXPECT_EQ(rig.log->all(), c.line);
        });
    }
}

TEST(Session, BadHeadersEndTheSession) {
    struct Case {
        const char* name;
        std::string bytes;
        error_code error;
        const char* log;
    };
    // A complete 12-byte header, used only as a source of bytes cut short after five.
    const std::string ping = std::string("\x00\x02\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01", 12);
    const Case cases[] = {
        {"version 1", std::string("\x01\x02\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01", 12),
         errc::invalid_protocol_version, "[ERR] skein: Invalid protocol version: 1\n"},
        {"type 4", std::string("\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12), errc::invalid_msg_type, ""},
        {"clean end between frames", "", asio::error::eof, ""},
        {"end inside a header", ping.substr(0, 5), errc::unexpected_eof,
         "[ERR] skein: Failed to read header: unexpected EOF\n"},
        // The go-away that follows finds the connection closed by the peer.
        {"end inside a payload", std::string("\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x09" "abc", 15),
         errc::unexpected_eof,
         "[ERR] skein: Failed to read stream data: unexpected EOF\n"
         "[ERR] skein: Failed to write header: Broken pipe\n"},
    };
    for (const auto& c : cases) {
        run([&]() -> asio::awaitable<void> {
            auto rig = makeRig(co_await asio::this_coro::executor);
            // The clean-end case sends no bytes at all; the peer just closes.
            if (!c.bytes.empty()) co_await rig.peer->sendBytes(c.bytes);
            // Only the end-of-input cases close the peer; in the others the session must end
            // itself on the bad header.
            if (c.error == asio::error::eof || c.error == errc::unexpected_eof) co_await rig.peer->close();
            // Wait returns once the session has shut down, so ShutdownErr is settled.
            co_await rig.session->Wait();
            EXPECT_EQ(rig.session->ShutdownErr(), c.error) << c.name;
            // AcceptStream after the shutdown reports the same error that ended the session.
            auto [err, stream] = co_await rig.session->AcceptStream();
            EXPECT_EQ(err, c.error) << c.name;
            co_await rig.close();
            std::string log = rig.log->all();
            EXPECT_EQ(log, c.log) << c.name;
        });
    }
}

TEST(Session, ZeroLengthDataFrameHasNoPayload) {
    run([]() -> asio::awaitable<void> {
        auto rig = makeRig(co_await asio::this_coro::executor);
        auto stream = co_await acceptFromPeer(rig, 1);
        // A data frame of length 0 has no payload bytes following its header.
        co_await rig.peer->send(frameData, 0, 1, 0);
        // Had the session tried to read a payload, it would have swallowed the ping's header and
        // this check would fail.
        EXPECT_TRUE(co_await answersPing(rig, 3)) << "the next byte is the next header";
        co_await rig.close();
        EXPECT_EQ(rig.log->all(), "");
    });
}

TEST(Session, FramesForMissingStreams) {
    run([]() -> asio::awaitable<void> {
        auto rig = makeRig(co_await asio::this_coro::executor);
        // Data without SYN for an unknown stream has its payload read and discarded, with a
        // warning.
        co_await rig.peer->data(0, 7, "dropped");
        // A window update for the same unknown stream is only warned about.
        co_await rig.peer->send(frameWindowUpdate, 0, 7, 5);
        // A zero-length FIN frame for another unknown stream is warned about the same way.
        co_await rig.peer->send(frameData, FIN, 8, 0);
        EXPECT_TRUE(co_await answersPing(rig, 1)) << "the payload was consumed, nothing more";
        co_await rig.close();
        // The warnings appear in the order the frames were sent.
        EXPECT_EQ(rig.log->all(),
                  "[WARN] skein: Discarding data for stream: 7\n"
                  "[WARN] skein: frame for missing stream: Vsn:0 Type:1 Flags:0 StreamID:7 Length:5\n"
                  "[WARN] skein: frame for missing stream: Vsn:0 Type:0 Flags:4 StreamID:8 Length:0\n");
    });
}

TEST(Session, DuplicateSynIsAProtocolError) {
    run([]() -> asio::awaitable<void> {
        auto rig = makeRig(co_await asio::this_coro::executor);
        auto stream = co_await acceptFromPeer(rig, 4);
        // A second SYN for stream 4, which is already open, breaks the protocol.
        co_await rig.peer->send(frameWindowUpdate, SYN, 4, 0);
        // The session answers with a go-away on stream 0; the expected string fixes its encoding.
        auto goAway = co_await rig.peer->next();
        CO_ASSERT_TRUE(goAway);
        EXPECT_EQ(goAway->hdr.String(), "Vsn:0 Type:3 Flags:0 StreamID:0 Length:1");
        co_await rig.session->Wait();
        EXPECT_EQ(rig.session->ShutdownErr(), errc::duplicate_stream);
        char buf[4];
        // The stream accepted earlier is closed by force, and Read reports a plain end rather than
        // an error.
        auto [re, n] = co_await stream->Read(asio::buffer(buf));
        EXPECT_EQ(re, asio::error::eof) << "streams are force-closed";
        co_await rig.close();
        EXPECT_EQ(rig.log->all(), "[ERR] skein: duplicate stream declared\n");
    });
}

TEST(Session, BacklogRefusesThe257thStream) {
    run([]() -> asio::awaitable<void> {
        auto rig = makeRig(co_await asio::this_coro::executor);
        // 257 streams are opened with SYN, and none has been accepted yet.
        for (std::uint32_t id = 1; id <= 257; ++id) co_await rig.peer->data(SYN, id, "GET");
        // Only the 257th gets a reply, a reset header carrying no payload.
        auto refusal = co_await rig.peer->next();
        CO_ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->hdr.String(), "Vsn:0 Type:1 Flags:8 StreamID:257 Length:0");
        // Refusing one stream does not end the session.
        EXPECT_TRUE(co_await answersPing(rig, 1)) << "the session goes on";
        // 256 streams are kept: the backlog holds exactly that many.
        EXPECT_EQ(rig.session->NumStreams(), 256u);

        // Accepted streams come out in arrival order, ids 1 through 256.
        for (std::uint32_t id = 1; id <= 256; ++id) {
            auto [err, s] = co_await rig.session->AcceptStream();
            CO_ASSERT_TRUE(!err);
            EXPECT_EQ(s->StreamID(), id);
        }
        co_await rig.close();
        // The refused stream's "GET" payload is then discarded as data for a missing stream.
        EXPECT_EQ(rig.log->all(),
                  "[WARN] skein: backlog exceeded, forcing connection reset\n"
                  "[WARN] skein: Discarding data for stream: 257\n");
    });
}

TEST(Session, KeepAlivePingsAndTimesOut) {
    run([]() -> asio::awaitable<void> {
        auto rig = makeRig(co_await asio::this_coro::executor, {.tune = [](Config& c) {
                               c.EnableKeepAlive = true;
                               c.KeepAliveInterval = 60ms;
                               c.ConnectionWriteTimeout = 100ms;
                           }});
        // The time is taken at creation so the test can check that the first ping waits a full
        // interval.
        const auto created = clock::now();
        auto first = co_await rig.peer->next();
        CO_ASSERT_TRUE(first && first->type() == framePing && first->flags() == SYN);
        EXPECT_GE(clock::now() - created, 60ms);
        // The peer answers 30ms late, which is still well within the 100ms timeout.
        co_await sleepFor(30ms);
        const auto answered = clock::now();
        co_await rig.peer->send(framePing, ACK, 0, first->length());

        auto second = co_await rig.peer->next();
        CO_ASSERT_TRUE(second && second->type() == framePing);
        const auto secondAt = clock::now();
        // The next ping's interval is counted from the answer, not from the previous ping.
        EXPECT_GE(secondAt - answered, 60ms) << "the interval starts after the answer";
        // Each keepalive ping carries a fresh id.
        EXPECT_NE(second->length(), first->length());

        // This ping is never answered, so the session shuts itself down.
        co_await rig.session->Wait();  // no answer this time
        // 90ms rather than 100ms leaves slack, since secondAt is taken only after the ping has
        // already gone out.
        EXPECT_GE(clock::now() - secondAt, 90ms);
        EXPECT_EQ(rig.session->ShutdownErr(), errc::keepalive_timeout);
        co_await rig.close();
        EXPECT_EQ(rig.log->all(), "[ERR] skein: keepalive failed: i/o deadline reached\n");
    });
}

TEST(Session, CloseFromTwoTasksSendsNothing) {
    run([]() -> asio::awaitable<void> {
        auto rig = makeRig(co_await asio::this_coro::executor);
        auto stream = co_await acceptFromPeer(rig, 1);
        int closed = 0;
        auto ex = co_await asio::this_coro::executor;
        // Two detached Close calls race the one this task makes.
        for (int i = 0; i < 2; ++i) {
            asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
                co_await rig.session->Close();
                ++closed;
            }, asio::detached);
        }
        co_await rig.session->Close();
        // Both background closers have finished by the time the main Close returns, so every
        // caller waits for the single shutdown.
        EXPECT_EQ(closed, 2) << "every Close returns once the first has finished";
        EXPECT_TRUE(co_await rig.peer->ended());
        // No go-away or FIN frames follow the end of the connection.
        EXPECT_TRUE(co_await rig.peer->quiet(10ms));
        auto [err, s] = co_await rig.session->AcceptStream();
        // After shutdown, AcceptStream reports the session as shut down.
        EXPECT_EQ(err, errc::session_shutdown);
        co_await rig.close();
        EXPECT_EQ(rig.log->all(), "");
    });
}

// A write that times out after its frame was queued: the frame goes out
// later with the bytes the caller had then, and the stream's next frame has
// a header of its own.
TEST(Session, SendTimeoutAfterQueueingKeepsTheBytes) {
    run([]() -> asio::awaitable<void> {
        // A 64-byte pipe lets a 1000-byte frame stall the send loop once the peer stops reading.
        auto rig = makeRig(co_await asio::this_coro::executor, {.pipeCapacity = 64, .tune = [](Config& c) {
                                                                    c.ConnectionWriteTimeout = 50ms;
                                                                }});
        auto a = co_await acceptFromPeer(rig, 1);
        auto b = co_await acceptFromPeer(rig, 3);
        // With the peer paused, nothing leaves the pipe until resume is called.
        rig.peer->pause();
        auto ex = co_await asio::this_coro::executor;
        // a's frame fills the pipe and holds the send loop.
        const std::string blocker = pattern(1000, 7);
        // blocker lives until the end of this test body, so it can be captured by reference.
        asio::co_spawn(ex, [a, &blocker]() -> asio::awaitable<void> {
            auto [err, n] = co_await a->Write(asio::buffer(blocker));
            EXPECT_EQ(err, errc::connection_write_timeout);
        }, asio::detached);
        // The short sleep lets a's frame reach the send loop before b queues its own.
        co_await sleepFor(1ms);

        std::string mine = "original bytes";
        // b's frame is queued behind a's, so the write times out with no bytes counted.
        auto [err, n] = co_await b->Write(asio::buffer(mine));
        EXPECT_EQ(err, errc::connection_write_timeout);
        EXPECT_EQ(n, 0u);
        // Overwriting and reassigning the caller's string would change f2's payload if the queued
        // frame still pointed at it; the check on f2 shows it does not.
        mine.assign(mine.size(), 'X');
        mine = "reused";

        // A write on the same stream after the timeout must still work.
        asio::co_spawn(ex, [b]() -> asio::awaitable<void> {
            auto [err, n] = co_await b->Write(asio::buffer(std::string_view("second")));
            EXPECT_FALSE(err);
        }, asio::detached);
        rig.peer->resume();
        auto f1 = co_await rig.peer->next();
        auto f2 = co_await rig.peer->next();
        auto f3 = co_await rig.peer->next();
        CO_ASSERT_TRUE(f1 && f2 && f3);
        // a's frame arrives whole, even though its write reported a timeout.
        EXPECT_EQ(f1->payload, blocker);
        EXPECT_EQ(f2->id(), 3u);
        EXPECT_EQ(f2->payload, "original bytes");
        // "second" comes in a frame of its own, not appended to the queued one.
        EXPECT_EQ(f3->id(), 3u);
        EXPECT_EQ(f3->payload, "second");
        co_await rig.close();
    });
}

}  // namespace
}  // namespace skein::test
