// Figures for the skein multiplexer: two sessions over loopback TCP on one
// thread, next to a plain TCP copy made in the same run.
//
//   bench_skein [MiB for the bulk runs, default 512] [only: one|many|small|idle]
//
// Bulk runs write 64 KiB at a time. CPU seconds are the whole process's.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef __unix__
#include <sys/resource.h>
#endif

#include "skein/header.h"
#include "skein/session.h"
#include "skein/stream.h"
#include "skein/tcp_conn.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Bulk writes and reads move 64 KiB at a time, so the plain TCP copy and the one-stream skein run
// move data in the same block size and their figures compare directly.
constexpr std::size_t chunk = 64 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Adds user and system time from getrusage, seconds and microseconds summed separately; without
// getrusage, std::clock gives the processor time instead.
double cpuSeconds() {
#ifdef __unix__
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
#else
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
#endif
}

// uordblks is glibc's count of bytes held in allocated chunks, so the difference of two readings
// is what was allocated in between and not yet freed; returning 0 elsewhere makes any such
// difference 0.
std::size_t heapInUse() {
#ifdef __GLIBC__
    return mallinfo2().uordblks;
#else
    return 0;
#endif
}

// Both members are set when the object is built, so constructing a Measure starts the clock and
// print measures from that moment to its own call.
struct Measure {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = cpuSeconds();

    void print(const char* what, std::uint64_t bytes) const {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        const double cpuUsed = cpuSeconds() - cpu;
        const double mb = static_cast<double>(bytes) / 1e6;
        // CPU s/GB divides CPU seconds by gigabytes: 2.0 CPU seconds over 512 MiB (536.9 MB)
        // prints 2.0 / 0.5369, about 3.73.
        std::printf("%-34s %9.1f MB/s  %6.2f CPU s/GB  (%.0f MB in %.2f s)\n", what, mb / secs,
                    cpuUsed / (mb / 1000), mb, secs);
    }
};

// Runs body on a fresh io_context (one thread) to the end. Only the heap
// measurement uses it, and that needs glibc.
[[maybe_unused]] void run(std::function<asio::awaitable<void>()> body) {
    asio::io_context io;
    // The completion rethrows, so an exception thrown inside body leaves io.run() and ends the
    // program instead of being dropped as with detached.
    asio::co_spawn(io, body(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

asio::awaitable<std::pair<tcp::socket, tcp::socket>> loopbackPair() {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port; the listen backlog completes the connection before
    // accept is called, so awaiting connect and then accept in sequence on one coroutine does not
    // stall.
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    tcp::socket a(ex);
    co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket b = co_await acceptor.async_accept(asio::use_awaitable);
    // Nagle's delay is turned off on both ends so a small write leaves at once instead of waiting
    // for more data or an ACK.
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
    co_return std::pair{std::move(a), std::move(b)};
}

using End = std::function<asio::awaitable<void>(tcp::socket)>;

// The two ends of one loopback connection, on one thread or on one thread
// each (as two programs would be); returns once both have finished.
void runEnds(bool threads, const End& sender, const End& receiver) {
    asio::io_context one;
    asio::io_context two;
    // With threads false, both ends share the context one; the acceptor, and so the accepted
    // socket b, belong to other, which decides where the receiver runs.
    asio::io_context& other = threads ? two : one;
    tcp::acceptor acceptor(other, {asio::ip::address_v4::loopback(), 0});
    tcp::socket a(one);
    // A blocking connect followed by a blocking accept works on one thread because the backlog
    // completes the connection before accept.
    a.connect(acceptor.local_endpoint());
    tcp::socket b = acceptor.accept();
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
    auto rethrow = [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    };
    asio::co_spawn(one, sender(std::move(a)), rethrow);
    asio::co_spawn(other, receiver(std::move(b)), rethrow);
    std::thread second;
    // The second context only gets a thread when threads is set; otherwise one.run() drives both
    // coroutines and returns when both have finished.
    if (threads) second = std::thread([&] { two.run(); });
    one.run();
    if (threads) second.join();
}

// Discards the sessions' log output so writing log lines adds no time to the figures.
skein::Config benchConfig() {
    skein::Config config = skein::DefaultConfig();
    config.LogOutput = skein::DiscardOutput();
    return config;
}

// A latch for n background tasks.
struct Latch {
    explicit Latch(asio::any_io_executor ex, int n) : left(n), waiter(std::move(ex)) {}
    void done() {
        // Only the done() that brings left to 0 wakes the waiter.
        if (--left == 0) waiter.wake();
    }
    // wait loops while left > 0, so a wake counts only once every done() has been called; a Latch
    // made with n = 0 returns from wait at once.
    asio::awaitable<void> wait() {
        while (left > 0) co_await waiter.wait();
    }
    int left;
    skein::Waiter waiter;
};

void plainCopy(bool threads, std::uint64_t total) {
    Measure m;
    runEnds(
        threads,
        [total](tcp::socket a) -> asio::awaitable<void> {
            std::vector<char> data(chunk, 'x');
            // The sender writes whole chunks until sent reaches total, so a total that is not a
            // multiple of 64 KiB is rounded up; 512 MiB is exactly 8192 chunks.
            for (std::uint64_t sent = 0; sent < total; sent += chunk) {
                co_await asio::async_write(a, asio::buffer(data), asio::use_awaitable);
            }
        },
        [total](tcp::socket b) -> asio::awaitable<void> {
            std::vector<char> buf(chunk);
            std::uint64_t got = 0;
            // The receiver stops at total or at the first read error, such as the sender's end
            // closing.
            while (got < total) {
                auto [ec, n] = co_await b.async_read_some(asio::buffer(buf), use_tuple);
                if (ec) break;
                got += n;
            }
        });
    m.print(threads ? "plain TCP copy, 2 threads" : "plain TCP copy, 1 thread", total);
}

asio::awaitable<std::uint64_t> drain(std::shared_ptr<skein::Stream> s) {
    std::vector<char> buf(chunk);
    std::uint64_t got = 0;
    for (;;) {
        auto [ec, n] = co_await s->Read(asio::buffer(buf));
        got += n;
        if (ec) break;
    }
    co_await s->Close();
    co_return got;
}

// Streams opened by a client session and read to their end by a server
// session; writes of writeSize bytes.
void skeinTransfer(const std::string& what, bool threads, int streams, std::uint64_t perStream,
                   std::size_t writeSize, bool framesPerSecond) {
    // received is added to only by the server side's drain coroutines, which all run on the
    // receiver's context.
    std::uint64_t received = 0;
    Measure m;
    runEnds(
        threads,
        [&](tcp::socket a) -> asio::awaitable<void> {
            auto [err, client] = skein::Session::Client(std::make_shared<skein::TcpConn>(std::move(a)), benchConfig());
            if (err) throw std::runtime_error(err.message());
            auto ex = co_await asio::this_coro::executor;
            for (int i = 0; i < streams; ++i) {
                auto [ec, s] = co_await client->OpenStream();
                if (ec) throw std::runtime_error("open: " + ec.message());
                asio::co_spawn(ex, [s, perStream, writeSize]() -> asio::awaitable<void> {
                    std::vector<char> data(writeSize, 'x');
                    // Each stream writes whole writeSize blocks until perStream is reached: with
                    // 512 MiB over 100 streams, perStream is 5368709 bytes, so a stream sends 82
                    // blocks of 65536, 5373952 bytes; received counts what actually arrived.
                    for (std::uint64_t sent = 0; sent < perStream; sent += writeSize) {
                        auto [we, n] = co_await s->Write(asio::buffer(data));
                        if (we) throw std::runtime_error("write: " + we.message());
                    }
                    co_await s->Close();
                }, asio::detached);
            }
            co_await client->Wait();  // the server closes the session once it has everything
        },
        [&](tcp::socket b) -> asio::awaitable<void> {
            auto [err, server] = skein::Session::Server(std::make_shared<skein::TcpConn>(std::move(b)), benchConfig());
            if (err) throw std::runtime_error(err.message());
            auto ex = co_await asio::this_coro::executor;
            // Counts streams drained to their end; the server closes only after all of them, and
            // that close is what lets the client's Wait return.
            Latch latch(ex, streams);
            for (int i = 0; i < streams; ++i) {
                auto [ec, s] = co_await server->AcceptStream();
                if (ec) throw std::runtime_error("accept: " + ec.message());
                // The drain coroutine holds received and latch by reference; latch.wait below
                // keeps this frame, and so latch, alive until each drain has called done.
                asio::co_spawn(ex, [&, s]() -> asio::awaitable<void> {
                    received += co_await drain(s);
                    latch.done();
                }, asio::detached);
            }
            co_await latch.wait();
            co_await server->Close();
        });
    if (framesPerSecond) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - m.wall).count();
        // Integer division counts whole writes received: 64 × 100000 bytes in 64-byte writes gives
        // 100000 frames, and CPU µs per frame is CPU seconds divided by that.
        const double frames = static_cast<double>(received / writeSize);
        std::printf("%-34s %9.0f frames/s  %6.2f CPU us/frame  (%.0f frames in %.2f s)\n", what.c_str(),
                    frames / secs, (cpuSeconds() - m.cpu) / frames * 1e6, frames, secs);
    } else {
        m.print(what.c_str(), received);
    }
}

// Heap per stream accepted by a server session; a raw writer opens them.
// Measured with glibc's heap statistics only.
[[maybe_unused]] asio::awaitable<void> idleStreams(int count, bool withReader) {
    auto [a, b] = co_await loopbackPair();
    auto ex = co_await asio::this_coro::executor;
    skein::Config config = skein::DefaultConfig();
    config.LogOutput = skein::DiscardOutput();
    // The accept backlog is set to count so every SYN, all sent in one write, can wait unaccepted
    // until the loop below takes it.
    config.AcceptBacklog = count;
    auto rawPeer = std::make_shared<tcp::socket>(std::move(a));
    // The ACKs that come back are read and dropped.
    asio::co_spawn(ex, [rawPeer]() -> asio::awaitable<void> {
        std::vector<char> buf(chunk);
        for (;;) {
            auto [ec, n] = co_await rawPeer->async_read_some(asio::buffer(buf), use_tuple);
            if (ec) co_return;
        }
    }, asio::detached);
    auto [err, server] = skein::Session::Server(std::make_shared<skein::TcpConn>(std::move(b)), config);
    if (err) throw std::runtime_error(err.message());

    // The heap is read before the SYN buffer and the accepted vector are allocated; both are
    // subtracted again below.
    const std::size_t before = heapInUse();
    std::vector<std::uint8_t> syns(static_cast<std::size_t>(count) * skein::headerSize);
    for (int i = 0; i < count; ++i) {
        skein::header h;
        // Each header is a window-update frame carrying the SYN flag for stream ID 2i+1, so the
        // IDs run 1, 3, 5 up to 19999 for 10000 streams.
        h.encode(skein::frameWindowUpdate, skein::SYN, static_cast<std::uint32_t>(2 * i + 1), 0);
        std::copy(h.bytes.begin(), h.bytes.end(), syns.begin() + static_cast<std::ptrdiff_t>(i * skein::headerSize));
    }
    co_await asio::async_write(*rawPeer, asio::buffer(syns), asio::use_awaitable);
    std::vector<std::shared_ptr<skein::Stream>> accepted;
    accepted.reserve(static_cast<std::size_t>(count));
    // Without readers the latch starts at 0, so the wait at the end returns at once.
    Latch readers(ex, withReader ? count : 0);
    for (int i = 0; i < count; ++i) {
        auto [ec, s] = co_await server->AcceptStream();
        if (ec) throw std::runtime_error(ec.message());
        accepted.push_back(s);
        if (withReader) {
            // Each reader keeps a coroutine suspended in a one-byte Read, so its frame and pending
            // read count in the per-stream figure.
            asio::co_spawn(ex, [s, &readers]() -> asio::awaitable<void> {
                char buf[1];
                co_await s->Read(asio::buffer(buf));
                readers.done();
            }, asio::detached);
        }
    }
    // Posting once lets handlers already queued, such as the readers starting their Read, run
    // before the heap is read.
    co_await asio::post(ex, asio::use_awaitable);
    const std::size_t after = heapInUse();
    // The bench's own buffers, the SYN bytes and the accepted vector's storage, are taken out of
    // the growth before dividing by the stream count.
    const double perStream = static_cast<double>(after - before - syns.size() -
                                                 accepted.capacity() * sizeof(accepted[0])) / count;
    std::printf("%-34s %9.0f bytes/stream  (%d streams%s)\n",
                withReader ? "idle stream with a waiting Read" : "idle accepted stream", perStream, count,
                withReader ? ", reader coroutine included" : "");
    co_await server->Close();
    rawPeer->close();
    // The readers hold a reference to readers; waiting here keeps that latch alive until every
    // reader has called done.
    co_await readers.wait();
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    // The argument is MiB shifted into bytes: the default 512 gives 536870912.
    const std::uint64_t bulk = mib << 20;
    const std::string only = argc > 2 ? argv[2] : "";
    // With no second argument every group runs; otherwise only the group whose name equals it.
    auto wanted = [&](const char* name) { return only.empty() || only == name; };
    std::printf("skein over loopback TCP: two sessions, on one thread, then on one thread each\n");
    for (bool threads : {false, true}) {
        const std::string where = threads ? ", 2 threads" : ", 1 thread";
        if (wanted("one")) {
            plainCopy(threads, bulk);
            skeinTransfer("skein, 1 stream" + where, threads, 1, bulk, chunk, false);
        }
        // Splits the bulk total over 100 streams, truncating: 536870912 / 100 is 5368709 bytes
        // each.
        if (wanted("many")) skeinTransfer("skein, 100 streams" + where, threads, 100, bulk / 100, chunk, false);
        if (wanted("small")) {
            // 64 × 100000 bytes in 64-byte writes is 100000 small frames, reported as frames per
            // second rather than MB/s.
            skeinTransfer("skein, 64-byte writes" + where, threads, 1, 64ull * 100'000, 64, true);
        }
    }
#ifdef __GLIBC__
    // The idle-stream figures depend on glibc's heap statistics, so they are only built there;
    // each count runs on its own io_context through run.
    if (wanted("idle")) {
        run([] { return idleStreams(10'000, false); });
        run([] { return idleStreams(10'000, true); });
    }
#endif
    return 0;
}
