// Opening streams from this side (the connecting role), against a raw peer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>

#include "rig.h"

namespace skein {

// Writes Session's nextStreamID directly, so a test can make the next id handed out any value,
// such as the top of the 32-bit range.
struct SessionTestAccess {
    static void setNextStreamID(Session& s, std::uint32_t id) { s.nextStreamID = id; }
};

namespace test {
namespace {

// Rig options for the connecting role. The optional hook edits the Config before the session is
// built.
RigOptions client(std::function<void(Config&)> tune = {}) { return {.client = true, .tune = std::move(tune)}; }

// OpenStream returns a stream with id 1 before any ACK arrives. A write right after it goes out as
// a separate data frame with flags 0. Once the peer's ACK and its FIN-flagged data arrive, the
// read returns the reply, and the next open gets id 3.
TEST(Open, SynGoesOutAndDataNeedNotWaitForTheAck) {
    run([]() -> asio::awaitable<void> {
        auto rig = makeRig(co_await asio::this_coro::executor, client());
        auto [err, s] = co_await rig.session->OpenStream();
        CO_ASSERT_TRUE(!err);
        EXPECT_EQ(s->StreamID(), 1u);
        auto syn = co_await rig.peer->next();
        CO_ASSERT_TRUE(syn);
        // The open is a window update carrying only SYN, with length 0.
        EXPECT_EQ(syn->hdr.String(), "Vsn:0 Type:1 Flags:1 StreamID:1 Length:0");
        auto [we, n] = co_await s->Write(asio::buffer(std::string_view("GET /")));
        EXPECT_FALSE(we);
        auto data = co_await rig.peer->next();
        CO_ASSERT_TRUE(data);
        EXPECT_EQ(data->flags(), 0) << "only the first frame carries SYN";
        EXPECT_EQ(data->payload, "GET /");

        co_await rig.peer->send(frameWindowUpdate, ACK, 1, 0);
        co_await rig.peer->data(FIN, 1, "200 OK");
        char buf[16];
        auto [re, rn] = co_await s->Read(asio::buffer(buf));
        EXPECT_EQ(std::string_view(buf, rn), "200 OK");

        auto [e2, s2] = co_await rig.session->OpenStream();
        CO_ASSERT_TRUE(!e2);
        EXPECT_EQ(s2->StreamID(), 3u);
        co_await rig.close();
        EXPECT_EQ(rig.log->all(), "");
    });
}

// With a backlog of 2, two opens that have had no ACK hold every place, and a third OpenStream
// waits. With an open timeout of zero, the two unacknowledged opens are neither reset nor logged
// here; the log stays empty.
TEST(Open, UnacknowledgedOpensAreBoundedByTheBacklog) {
    run([]() -> asio::awaitable<void> {
        auto rig = makeRig(co_await asio::this_coro::executor, client([](Config& c) {
                               c.AcceptBacklog = 2;
                               c.StreamOpenTimeout = std::chrono::nanoseconds(0);
                           }));
        auto [e1, s1] = co_await rig.session->OpenStream();
        auto [e2, s2] = co_await rig.session->OpenStream();
        CO_ASSERT_TRUE(!e1 && !e2);
        bool third = false;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
            auto [e3, s3] = co_await rig.session->OpenStream();
            EXPECT_FALSE(e3);
            // The ids go 1, 3, 5: the waiting open takes the next id only when it gets a place.
            EXPECT_EQ(s3->StreamID(), 5u);
            third = true;
        }, asio::detached);
        // The pause gives the spawned open time to run up to its wait, so the check below sees it
        // blocked rather than not yet started.
        co_await sleepFor(20ms);
        EXPECT_FALSE(third) << "two opens wait for their ACK";

        co_await rig.peer->send(frameWindowUpdate, RST, 1, 0);  // a refusal also frees a place
        co_await sleepFor(5ms);
        EXPECT_TRUE(third);
        co_await rig.close();
        EXPECT_EQ(rig.log->all(), "");
    });
}

// The first open never gets an ACK. After 40 ms the session sends RST for stream 1 and logs it,
// which frees the only place. The second open was waiting for that place; it then gets id 3 and
// sends its SYN. On the wire this reads SYN 1, RST 1, SYN 3.
TEST(Open, AnOpenNeverAcknowledgedIsReset) {
    run([]() -> asio::awaitable<void> {
        auto rig = makeRig(co_await asio::this_coro::executor, client([](Config& c) {
                               c.AcceptBacklog = 1;
                               c.StreamOpenTimeout = 40ms;
                           }));
        auto [e1, s1] = co_await rig.session->OpenStream();
        CO_ASSERT_TRUE(!e1);
        auto [e2, s2] = co_await rig.session->OpenStream();  // waits for the place of the first
        CO_ASSERT_TRUE(!e2);
        EXPECT_EQ(s2->StreamID(), 3u);
        auto syn1 = co_await rig.peer->next();
        auto rst1 = co_await rig.peer->next();
        auto syn3 = co_await rig.peer->next();
        CO_ASSERT_TRUE(syn1 && rst1 && syn3);
        EXPECT_EQ(rst1->hdr.String(), "Vsn:0 Type:1 Flags:8 StreamID:1 Length:0");
        EXPECT_EQ(syn3->flags(), SYN);
        char buf[4];
        // The reader of the aborted stream sees connection_reset.
        auto [re, n] = co_await s1->Read(asio::buffer(buf));
        EXPECT_EQ(re, errc::connection_reset);
        co_await rig.peer->send(frameWindowUpdate, ACK, 3, 0);
        // After the ACK for stream 3, nothing arrives for 60 ms, longer than the 40 ms timeout, so
        // an acknowledged open is not reset.
        EXPECT_TRUE(co_await rig.peer->quiet(60ms)) << "an acknowledged stream stays";
        co_await rig.close();
        EXPECT_EQ(rig.log->all(), "[ERR] skein: aborted stream open: no ACK for stream 1\n");
    });
}

// The largest 32-bit id is still handed out. The open after it fails with streams_exhausted
// instead of wrapping around to a low id.
TEST(Open, RefusedWhenTheSessionCannotOpenMore) {
    run([]() -> asio::awaitable<void> {
        auto rig = makeRig(co_await asio::this_coro::executor, client());
        SessionTestAccess::setNextStreamID(*rig.session, 4294967295u);
        auto [e1, s1] = co_await rig.session->OpenStream();
        CO_ASSERT_TRUE(!e1);
        EXPECT_EQ(s1->StreamID(), 4294967295u);
        auto [e2, s2] = co_await rig.session->OpenStream();
        EXPECT_EQ(e2, errc::streams_exhausted);
        co_await rig.close();
    });
    // After a go-away from the peer, OpenStream fails with remote_go_away while the session itself
    // stays open. After a local Close it fails with session_shutdown instead.
    run([]() -> asio::awaitable<void> {
        auto rig = makeRig(co_await asio::this_coro::executor, client());
        co_await rig.peer->send(frameGoAway, 0, 0, goAwayCodeNormal);
        // The pause lets the session's reader handle the go-away before the open is tried.
        co_await sleepFor(5ms);
        auto [err, s] = co_await rig.session->OpenStream();
        EXPECT_EQ(err, errc::remote_go_away);
        EXPECT_FALSE(rig.session->IsClosed());
        co_await rig.session->Close();
        auto [e2, s2] = co_await rig.session->OpenStream();
        EXPECT_EQ(e2, errc::session_shutdown);
        co_await rig.close();
    });
}

// In the server role the peer opens stream 2 and takes its ACK, then sends an ACK for that same
// stream. The session never sent a SYN for stream 2, so it logs two errors, one for no tracking
// entry and one for having no semaphore, and stays open.
TEST(Open, AckForAStreamThePeerOpenedIsLogged) {
    run([]() -> asio::awaitable<void> {
        auto rig = makeRig(co_await asio::this_coro::executor);
        auto s = co_await acceptFromPeer(rig, 2);
        co_await rig.peer->send(frameWindowUpdate, ACK, 2, 0);
        co_await sleepFor(5ms);
        EXPECT_FALSE(rig.session->IsClosed());
        co_await rig.close();
        EXPECT_EQ(rig.log->all(),
                  "[ERR] skein: established stream without inflight SYN (no tracking entry)\n"
                  "[ERR] skein: established stream without inflight SYN (didn't have semaphore)\n");
    });
}

}  // namespace
}  // namespace test
}  // namespace skein
