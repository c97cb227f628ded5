/*
 * Test helpers that run a coroutine on a private io_context with a time limit, build connected
 * loopback TCP pairs, collect log lines, and drive one end of a connection frame by frame.
 * RawPeer's constructor spawns readFrames, which fills the shared State queue and wakes the
 * arrived waiter. next, quiet and ended consume that queue against deadlines, while pause and
 * resume gate the reader through the resumed waiter. State is held by shared_ptr, so the reader
 * task and any suspended method keep it alive past the RawPeer. pattern and fnv1a give repeatable
 * bytes and a hash to check them with.
 */
#include "support/skein_harness.h"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skein::test {

namespace {
// Completes with an error code instead of throwing, so a cancelled or failed timer wait simply
// returns.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

void run(const std::function<asio::awaitable<void>()>& body, std::chrono::milliseconds limit) {
    asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    // body() is called here to create the coroutine; the handler records completion and any
    // exception, which is rethrown below on the calling thread so the test reports it.
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        done = true;
        failure = e;
    });
    // Returns when no work is left or when limit elapses; in the second case done stays false and
    // the io_context is not stopped, so both checks below fail.
    io.run_for(limit);
    if (failure) std::rethrow_exception(failure);
    EXPECT_TRUE(done) << "the test did not finish within " << limit.count() << " ms";
    EXPECT_TRUE(io.stopped()) << "work was left after the test";
}

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_tuple);
}

asio::awaitable<TcpPair> tcpPair() {
    namespace ip = asio::ip;
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port; the acceptor already listens, so the connect
    // completes from the backlog before async_accept is awaited.
    ip::tcp::acceptor acceptor(ex, {ip::address_v4::loopback(), 0});
    ip::tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    ip::tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
    co_return TcpPair{std::make_shared<TcpConn>(std::move(client)), std::make_shared<TcpConn>(std::move(server))};
}

bool LogLines::has(std::string_view line) const { return count(line) > 0; }

std::size_t LogLines::count(std::string_view line) const {
    std::size_t n = 0;
    // Counts exact whole-line matches only; a line that merely contains the text does not count.
    for (const auto& l : lines) n += l == line;
    return n;
}

std::string LogLines::all() const {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

Config testConfig(const std::shared_ptr<LogLines>& log) {
    Config config;
    // Off, so no keep-alive frames reach a RawPeer unless a test turns it on.
    config.EnableKeepAlive = false;
    config.Logger = log;
    return config;
}

// frames is filled only by readFrames and drained only by next; ended turns true once the reader
// stops and never goes back; reading tells close() when the reader has left.
struct RawPeer::State {
    explicit State(std::shared_ptr<Conn> c)
        : conn(std::move(c)), arrived(conn->get_executor()), resumed(conn->get_executor()) {}

    std::shared_ptr<Conn> conn;
    std::deque<Frame> frames;
    bool ended = false;
    bool reading = false;
    bool paused = false;
    Waiter arrived;
    Waiter resumed;
};

namespace {

// Loops over short reads until n bytes are in out, and returns false on the first read error even
// if some bytes came. The pause check comes before each read, so a read already under way still
// completes; n of 0 returns true without reading.
asio::awaitable<bool> readExactly(RawPeer::State& st, char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        while (st.paused) co_await st.resumed.wait();
        auto [ec, got] = co_await st.conn->Read(asio::buffer(out + done, n - done));
        done += got;
        if (ec) co_return false;
    }
    co_return true;
}

asio::awaitable<void> readFrames(std::shared_ptr<RawPeer::State> st);

}  // namespace

// reading is set before the spawn, so a close() issued before the reader's first step still waits
// for it; an exception from the reader is rethrown from the handler and leaves the run loop.
RawPeer::RawPeer(std::shared_ptr<Conn> conn) : state_(std::make_shared<State>(std::move(conn))) {
    state_->reading = true;
    asio::co_spawn(state_->conn->get_executor(), readFrames(state_), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
}

RawPeer::~RawPeer() = default;

namespace {

asio::awaitable<void> readFrames(std::shared_ptr<RawPeer::State> st) {
    for (;;) {
        Frame frame;
        // Only data frames with a non-zero length have payload read here; for any other type the
        // length field is not followed by bytes, so the next header is read straight after.
        bool ok = co_await readExactly(*st, reinterpret_cast<char*>(frame.hdr.bytes.data()), headerSize);
        if (ok && frame.hdr.MsgType() == frameData && frame.hdr.Length() > 0) {
            frame.payload.resize(frame.hdr.Length());
            ok = co_await readExactly(*st, frame.payload.data(), frame.payload.size());
        }
        if (!ok) break;
        st->frames.push_back(std::move(frame));
        st->arrived.wake();
    }
    // A failed header or payload read ends the loop and drops any partial frame; the final wake
    // lets next, ended and close stop waiting.
    st->ended = true;
    st->reading = false;
    st->arrived.wake();
}

}  // namespace

// The declared length is not checked against payload, so a test can send frames whose header and
// bytes disagree; header and payload go out in one write.
asio::awaitable<void> RawPeer::send(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                                    std::string_view payload) {
    header hdr;
    hdr.encode(type, flags, id, length);
    std::string bytes(reinterpret_cast<const char*>(hdr.bytes.data()), headerSize);
    bytes.append(payload);
    co_await sendBytes(bytes);
}

asio::awaitable<void> RawPeer::data(std::uint16_t flags, std::uint32_t id, std::string_view payload) {
    co_await send(frameData, flags, id, static_cast<std::uint32_t>(payload.size()), payload);
}

asio::awaitable<void> RawPeer::sendBytes(std::string_view bytes) {
    // The copy keeps State alive if the RawPeer is destroyed while this write is suspended.
    auto keep = state_;
    auto [ec, n] = co_await keep->conn->Write(asio::buffer(bytes.data(), bytes.size()));
    EXPECT_FALSE(ec) << "raw peer write: " << ec.message();
}

asio::awaitable<std::optional<Frame>> RawPeer::next(std::chrono::milliseconds limit) {
    auto keep = state_;
    // The deadline is fixed once, so wakes that bring no frame do not extend the limit; frames
    // queued before the end are still returned after ended is set.
    const time_point deadline = clock::now() + limit;
    while (keep->frames.empty() && !keep->ended) {
        if (!co_await keep->arrived.wait(deadline)) break;
    }
    if (keep->frames.empty()) co_return std::nullopt;
    Frame frame = std::move(keep->frames.front());
    keep->frames.pop_front();
    co_return frame;
}

asio::awaitable<bool> RawPeer::quiet(std::chrono::milliseconds limit) {
    auto frame = co_await next(limit);
    if (frame) ADD_FAILURE() << "unexpected frame: " << frame->hdr.String();
    co_return !frame;
}

asio::awaitable<bool> RawPeer::ended(std::chrono::milliseconds limit) {
    auto keep = state_;
    const time_point deadline = clock::now() + limit;
    while (!keep->ended) {
        if (!co_await keep->arrived.wait(deadline)) break;
    }
    co_return keep->ended;
}

void RawPeer::pause() { state_->paused = true; }

void RawPeer::resume() {
    state_->paused = false;
    state_->resumed.wake();
}

asio::awaitable<void> RawPeer::close() {
    auto keep = state_;
    // resume() comes first so a reader parked on resumed can run, see its read fail after Close
    // and leave; each wait is capped at 10 ms, so reading is rechecked even without a wake.
    resume();
    co_await keep->conn->Close();
    while (keep->reading) co_await keep->arrived.wait(clock::now() + 10ms);
}

std::string pattern(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    // Seed 0 gives a starting state of 1. Each byte is the low eight bits of the state after three
    // shift-xor steps, so a seed always yields the same bytes and a shorter result is a prefix of
    // a longer one.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h) {
    // Each byte is xored in, then the value is multiplied with wraparound modulo 2^64. Passing an
    // earlier result as h continues the hash, so fnv1a(b, fnv1a(a)) equals the hash of a followed
    // by b; empty input returns h.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace skein::test
