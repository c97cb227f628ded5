// Figures for the skein multiplexer: two sessions over loopback TCP on one
// thread, next to a plain TCP copy made in the same run.
//
//   bench_skein [MiB for the bulk runs, default 512] [only: plain|one|many|small|idle]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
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

constexpr std::size_t chunk = 64 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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

std::size_t heapInUse() {
#ifdef __GLIBC__
    return mallinfo2().uordblks;
#else
    return 0;
#endif
}

struct Measure {
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = cpuSeconds();

    void print(const char* what, std::uint64_t bytes) const {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
        const double cpuUsed = cpuSeconds() - cpu;
        const double mb = static_cast<double>(bytes) / 1e6;
        std::printf("%-34s %9.1f MB/s  %6.2f CPU s/GB  (%.0f MB in %.2f s)\n", what, mb / secs,
                    cpuUsed / (mb / 1000), mb, secs);
    }
};

// Runs body on a fresh io_context (one thread) to the end.
void run(std::function<asio::awaitable<void>()> body) {
    asio::io_context io;
    asio::co_spawn(io, body(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

asio::awaitable<std::pair<tcp::socket, tcp::socket>> loopbackPair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    tcp::socket a(ex);
    co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket b = co_await acceptor.async_accept(asio::use_awaitable);
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
    co_return std::pair{std::move(a), std::move(b)};
}

struct Sessions {
    std::shared_ptr<skein::Session> client;
    std::shared_ptr<skein::Session> server;
};

asio::awaitable<Sessions> sessions() {
    auto [a, b] = co_await loopbackPair();
    skein::Config config = skein::DefaultConfig();
    config.LogOutput = skein::DiscardOutput();
    auto [e1, client] = skein::Session::Client(std::make_shared<skein::TcpConn>(std::move(a)), config);
    auto [e2, server] = skein::Session::Server(std::make_shared<skein::TcpConn>(std::move(b)), config);
    if (e1 || e2) throw std::runtime_error("session: " + (e1 ? e1 : e2).message());
    co_return Sessions{client, server};
}

// A latch for n background tasks.
struct Latch {
    explicit Latch(asio::any_io_executor ex, int n) : left(n), waiter(std::move(ex)) {}
    void done() {
        if (--left == 0) waiter.wake();
    }
    asio::awaitable<void> wait() {
        while (left > 0) co_await waiter.wait();
    }
    int left;
    skein::Waiter waiter;
};

asio::awaitable<void> plainCopy(std::uint64_t total) {
    auto [a, b] = co_await loopbackPair();
    auto ex = co_await asio::this_coro::executor;
    Latch latch(ex, 1);
    Measure m;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        std::vector<char> buf(chunk);
        std::uint64_t got = 0;
        while (got < total) {
            auto [ec, n] = co_await b.async_read_some(asio::buffer(buf), use_tuple);
            if (ec) break;
            got += n;
        }
        latch.done();
    }, asio::detached);
    std::vector<char> data(chunk, 'x');
    for (std::uint64_t sent = 0; sent < total; sent += chunk) {
        co_await asio::async_write(a, asio::buffer(data), asio::use_awaitable);
    }
    co_await latch.wait();
    m.print("plain TCP copy, 64 KiB writes", total);
}

// Writes total bytes in pieces of size on s, then closes it.
asio::awaitable<void> writeStream(std::shared_ptr<skein::Stream> s, std::uint64_t total, std::size_t size) {
    std::vector<char> data(size, 'x');
    for (std::uint64_t sent = 0; sent < total; sent += size) {
        auto [ec, n] = co_await s->Write(asio::buffer(data));
        if (ec) throw std::runtime_error("write: " + ec.message());
    }
    co_await s->Close();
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

// Streams opened by the client, read by the server to their end.
asio::awaitable<void> skeinTransfer(const char* what, int streams, std::uint64_t perStream, std::size_t writeSize,
                                    bool framesPerSecond) {
    auto p = co_await sessions();
    auto ex = co_await asio::this_coro::executor;
    Latch latch(ex, streams);
    std::uint64_t received = 0;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < streams; ++i) {
            auto [ec, s] = co_await p.server->AcceptStream();
            if (ec) co_return;
            asio::co_spawn(ex, [&, s]() -> asio::awaitable<void> {
                received += co_await drain(s);
                latch.done();
            }, asio::detached);
        }
    }, asio::detached);

    Measure m;
    for (int i = 0; i < streams; ++i) {
        auto [ec, s] = co_await p.client->OpenStream();
        if (ec) throw std::runtime_error("open: " + ec.message());
        asio::co_spawn(ex, writeStream(s, perStream, writeSize), asio::detached);
    }
    co_await latch.wait();
    if (framesPerSecond) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - m.wall).count();
        const double frames = static_cast<double>(received / writeSize);
        std::printf("%-34s %9.0f frames/s  %6.2f CPU us/frame  (%.0f frames in %.2f s)\n", what, frames / secs,
                    (cpuSeconds() - m.cpu) / frames * 1e6, frames, secs);
    } else {
        m.print(what, received);
    }
    co_await p.client->Close();
    co_await p.server->Close();
}

// Heap per stream accepted by a server session; a raw writer opens them.
asio::awaitable<void> idleStreams(int count, bool withReader) {
    auto [a, b] = co_await loopbackPair();
    auto ex = co_await asio::this_coro::executor;
    skein::Config config = skein::DefaultConfig();
    config.LogOutput = skein::DiscardOutput();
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

    const std::size_t before = heapInUse();
    std::vector<std::uint8_t> syns(static_cast<std::size_t>(count) * skein::headerSize);
    for (int i = 0; i < count; ++i) {
        skein::header h;
        h.encode(skein::frameWindowUpdate, skein::SYN, static_cast<std::uint32_t>(2 * i + 1), 0);
        std::copy(h.bytes.begin(), h.bytes.end(), syns.begin() + static_cast<std::ptrdiff_t>(i * skein::headerSize));
    }
    co_await asio::async_write(*rawPeer, asio::buffer(syns), asio::use_awaitable);
    std::vector<std::shared_ptr<skein::Stream>> accepted;
    accepted.reserve(static_cast<std::size_t>(count));
    Latch readers(ex, withReader ? count : 0);
    for (int i = 0; i < count; ++i) {
        auto [ec, s] = co_await server->AcceptStream();
        if (ec) throw std::runtime_error(ec.message());
        accepted.push_back(s);
        if (withReader) {
            asio::co_spawn(ex, [s, &readers]() -> asio::awaitable<void> {
                char buf[1];
                co_await s->Read(asio::buffer(buf));
                readers.done();
            }, asio::detached);
        }
    }
    co_await asio::post(ex, asio::use_awaitable);
    const std::size_t after = heapInUse();
    const double perStream = static_cast<double>(after - before - syns.size() -
                                                 accepted.capacity() * sizeof(accepted[0])) / count;
    std::printf("%-34s %9.0f bytes/stream  (%d streams%s)\n",
                withReader ? "idle stream with a waiting Read" : "idle accepted stream", perStream, count,
                withReader ? ", reader coroutine included" : "");
    co_await server->Close();
    rawPeer->close();
    co_await readers.wait();
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const std::uint64_t bulk = mib << 20;
    const std::string only = argc > 2 ? argv[2] : "";
    auto wanted = [&](const char* name) { return only.empty() || only == name; };
    std::printf("skein over loopback TCP, both ends on one thread\n");
    if (wanted("plain")) run([&] { return plainCopy(bulk); });
    if (wanted("one")) run([&] { return skeinTransfer("skein, 1 stream, 64 KiB writes", 1, bulk, chunk, false); });
    if (wanted("many")) {
        run([&] { return skeinTransfer("skein, 100 streams, 64 KiB writes", 100, bulk / 100, chunk, false); });
    }
    if (wanted("small")) {
        run([&] { return skeinTransfer("skein, 1 stream, 64-byte writes", 1, 64ull * 200'000, 64, true); });
    }
#ifdef __GLIBC__
    if (wanted("idle")) {
        run([] { return idleStreams(10'000, false); });
        run([] { return idleStreams(10'000, true); });
    }
#endif
    return 0;
}
