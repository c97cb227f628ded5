// How the send loop writes: frames that pile up while a write is under way
// leave together in the next single write, whole and in queue order, and a
// failed write fails every frame it carried.
#include <algorithm>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>

#include "rig.h"

namespace skein::test {
namespace {

// Passes writes on to the pipe and keeps a copy of each, one per call. It can
// hold writes back, as a connection with a full send buffer does, and fail
// them.
class RecordingConn final : public Conn {
public:
    RecordingConn(std::shared_ptr<Conn> inner, const asio::any_io_executor& ex)
        : inner_(std::move(inner)), gate_(ex) {}

    asio::any_io_executor get_executor() override { return inner_->get_executor(); }
    asio::awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer buf) override {
        return inner_->Read(buf);
    }
    asio::awaitable<std::tuple<error_code, std::size_t>> Write(asio::const_buffer buf) override {
        const std::size_t index = writes.size();
        writes.emplace_back(static_cast<const char*>(buf.data()), buf.size());
        while (held_ && !closed_) co_await gate_.wait();
        if (closed_) co_return std::tuple{error_code(asio::error::operation_aborted), std::size_t{0}};
        if (index >= failFrom) co_return std::tuple{error_code(asio::error::broken_pipe), std::size_t{0}};
        co_return co_await inner_->Write(buf);
    }
    asio::awaitable<error_code> Close() override {
        closed_ = true;
        gate_.wake();
        return inner_->Close();
    }

    void hold() { held_ = true; }
    void release() {
        held_ = false;
        gate_.wake();
    }

    std::vector<std::string> writes;
    std::size_t failFrom = SIZE_MAX;  // the writes from this index on fail

private:
    std::shared_ptr<Conn> inner_;
    Waiter gate_;
    bool held_ = false;
    bool closed_ = false;
};

struct RecordedRig {
    Rig rig;
    std::shared_ptr<RecordingConn> conn;
};

RecordedRig makeRecordedRig(const asio::any_io_executor& ex) {
    RecordedRig r;
    auto [ours, theirs] = makePipe(ex);
    r.conn = std::make_shared<RecordingConn>(ours, ex);
    auto [err, session] = Session::Server(r.conn, testConfig(r.rig.log));
    EXPECT_FALSE(err) << err.message();
    r.rig.session = session;
    r.rig.peer = std::make_unique<RawPeer>(theirs);
    return r;
}

// The frames in one write's bytes; a frame cut off at the end shows as a
// frame whose payload is short of its length.
std::vector<Frame> framesOf(const std::string& bytes) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (at < bytes.size()) {
        Frame f;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), std::min(headerSize, bytes.size() - at),
                    f.hdr.bytes.begin());
        at += headerSize;
        if (f.type() == frameData && at < bytes.size()) {
            f.payload = bytes.substr(at, f.length());
            at += f.payload.size();
        }
        frames.push_back(f);
    }
    return frames;
}

struct Writer {
    bool done = false;
    error_code err;
};

void spawnWrite(const std::shared_ptr<Stream>& s, const std::string& data, Writer& w) {
    asio::co_spawn(s->get_executor(), [s, &data, &w]() -> asio::awaitable<void> {
        auto [err, n] = co_await s->Write(asio::buffer(data));
        w.err = err;
        w.done = true;
    }, asio::detached);
}

// Each case: the bodies that three streams write while the connection holds
// the write before them, and how many frames each later write then carries.
TEST(SendBatch, FramesQueuedDuringAWriteLeaveTogetherInOrder) {
    struct Case {
        const char* name;
        std::vector<std::size_t> bodies;
        std::vector<std::size_t> framesPerWrite;
    };
    const Case cases[] = {
        {"small frames share one write", {10, 300, 4000}, {3}},
        {"a write ends once it passes the limit", {200'000, 200'000, 10}, {2, 1}},
        {"a frame as large as the limit goes alone", {sendBatchLimit, 10, 10}, {1, 2}},
    };
    for (const auto& c : cases) {
        run([&]() -> asio::awaitable<void> {
            auto r = makeRecordedRig(co_await asio::this_coro::executor);
            auto a = co_await acceptFromPeer(r.rig, 1);
            std::vector<std::shared_ptr<Stream>> streams;
            for (std::uint32_t id : {3u, 5u, 7u}) streams.push_back(co_await acceptFromPeer(r.rig, id));
            const std::size_t before = r.conn->writes.size();

            r.conn->hold();
            const std::string first = "held";
            Writer held;
            spawnWrite(a, first, held);
            co_await sleepFor(1ms);
            std::vector<std::string> bodies;
            for (std::size_t i = 0; i < c.bodies.size(); ++i) bodies.push_back(pattern(c.bodies[i], 10 + i));
            std::vector<Writer> writers(bodies.size());
            for (std::size_t i = 0; i < bodies.size(); ++i) spawnWrite(streams[i], bodies[i], writers[i]);
            co_await sleepFor(5ms);
            EXPECT_EQ(r.conn->writes.size(), before + 1) << c.name << ": nothing more while a write is held";

            r.conn->release();
            for (int i = 0; i < 200 && !(held.done && writers.back().done); ++i) co_await sleepFor(1ms);
            CO_ASSERT_TRUE(held.done && writers.back().done);
            EXPECT_FALSE(held.err) << c.name;
            for (const auto& w : writers) EXPECT_FALSE(w.err) << c.name;

            // The held write is one whole frame: header and body together.
            const auto heldFrames = framesOf(r.conn->writes[before]);
            CO_ASSERT_TRUE(heldFrames.size() == 1);
            EXPECT_EQ(heldFrames[0].id(), 1u);
            EXPECT_EQ(heldFrames[0].payload, first);

            std::vector<std::size_t> perWrite;
            std::vector<Frame> sent;
            for (std::size_t i = before + 1; i < r.conn->writes.size(); ++i) {
                auto frames = framesOf(r.conn->writes[i]);
                perWrite.push_back(frames.size());
                sent.insert(sent.end(), frames.begin(), frames.end());
            }
            EXPECT_EQ(perWrite, c.framesPerWrite) << c.name;
            CO_ASSERT_TRUE(sent.size() == bodies.size());
            for (std::size_t i = 0; i < sent.size(); ++i) {
                EXPECT_EQ(sent[i].type(), frameData) << c.name;
                EXPECT_EQ(sent[i].id(), streams[i]->StreamID()) << c.name << " frame " << i;
                EXPECT_EQ(sent[i].length(), bodies[i].size()) << c.name << " frame " << i;
                EXPECT_TRUE(sent[i].payload == bodies[i]) << c.name << " frame " << i;
            }
            // And the peer reads the same frames off the byte stream.
            auto f = co_await r.rig.peer->next();
            EXPECT_TRUE(f && f->payload == first) << c.name;
            for (std::size_t i = 0; i < bodies.size(); ++i) {
                f = co_await r.rig.peer->next();
                EXPECT_TRUE(f && f->id() == streams[i]->StreamID() && f->payload == bodies[i])
                    << c.name << " frame " << i;
            }
            co_await r.rig.close();
            EXPECT_EQ(r.rig.log->all(), "") << c.name;
        });
    }
}

// The write after the held one fails: every frame it carried gets that
// failure (not the session's end that follows it), nothing more is written,
// and the failure ends the session.
TEST(SendBatch, FailedWriteFailsEveryFrameItCarriedAndEndsTheSession) {
    run([]() -> asio::awaitable<void> {
        auto r = makeRecordedRig(co_await asio::this_coro::executor);
        auto a = co_await acceptFromPeer(r.rig, 1);
        auto b = co_await acceptFromPeer(r.rig, 3);
        auto c = co_await acceptFromPeer(r.rig, 5);
        const std::size_t before = r.conn->writes.size();

        r.conn->hold();
        const std::string held = "held", one = "one", two = "two";
        Writer wa, wb, wc;
        spawnWrite(a, held, wa);
        co_await sleepFor(1ms);
        spawnWrite(b, one, wb);
        spawnWrite(c, two, wc);
        co_await r.rig.peer->send(framePing, SYN, 0, 9);  // its answer joins them
        co_await sleepFor(5ms);

        r.conn->failFrom = before + 1;
        r.conn->release();
        co_await r.rig.session->Wait();
        for (int i = 0; i < 200 && !(wa.done && wb.done && wc.done); ++i) co_await sleepFor(1ms);
        CO_ASSERT_TRUE(wa.done && wb.done && wc.done);
        EXPECT_FALSE(wa.err) << wa.err.message();
        EXPECT_EQ(wb.err, asio::error::broken_pipe);
        EXPECT_EQ(wc.err, asio::error::broken_pipe);
        EXPECT_EQ(r.rig.session->ShutdownErr(), asio::error::broken_pipe);

        CO_ASSERT_TRUE(r.conn->writes.size() == before + 2);
        const auto batch = framesOf(r.conn->writes[before + 1]);
        CO_ASSERT_TRUE(batch.size() == 3);
        EXPECT_EQ(batch[0].payload, one);
        EXPECT_EQ(batch[1].payload, two);
        EXPECT_TRUE(batch[2].type() == framePing && batch[2].flags() == ACK && batch[2].length() == 9);
        co_await r.rig.close();
        EXPECT_EQ(r.rig.log->all(), "[ERR] skein: Failed to write body: Broken pipe\n");
    });
}

}  // namespace
}  // namespace skein::test
