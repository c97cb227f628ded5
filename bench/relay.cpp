// The stream relay's throughput and memory: downloads and uploads of growing
// size through `handle`, then many exchanges at once. A loopback TCP pair
// stands in for the multiplexer stream; the local app is in-process. The
// resident set must not grow with body size: an exchange holds two 4096-byte
// buffers and its first line.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lanbeam/relay.h"
#include "skein/tcp_conn.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t chunk = 64 * 1024;

// Resident set size in KiB (Linux); 0 elsewhere.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

asio::awaitable<std::size_t> drain(tcp::socket& s) {
    std::vector<char> buf(chunk);
    std::size_t total = 0;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
        total += n;
        if (ec) co_return total;
    }
}

asio::awaitable<void> pour(tcp::socket& s, std::size_t n) {
    std::vector<char> buf(chunk, 'x');
    while (n > 0) {
        std::size_t k = std::min(n, buf.size());
        auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), k), use_tuple);
        if (ec) co_return;
        n -= k;
    }
}

// The local app: reads the request head, then either drinks an upload of
// `up` bytes or sends a download of `down` bytes, and closes.
asio::awaitable<void> app(tcp::socket s, std::size_t up, std::size_t down) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), use_tuple);
        if (ec) co_return;
        head += c;
    }
    if (up > 0) {
        std::vector<char> buf(chunk);
        for (std::size_t got = 0; got < up;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
            got += n;
            if (ec) co_return;
        }
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(down) + "\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(answer), use_tuple);
    co_await pour(s, down);
}

asio::awaitable<void> serveApps(tcp::acceptor& acceptor, std::size_t up, std::size_t down) {
    for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(use_tuple);
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), app(std::move(s), up, down), asio::detached);
    }
}

// One exchange through handle; returns the bytes the service side received.
asio::awaitable<std::size_t> exchange(std::shared_ptr<lanbeam::Client> client, std::size_t up) {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor pair(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket service(ex);
    co_await service.async_connect(pair.local_endpoint(), asio::use_awaitable);
    auto programEnd = std::make_shared<skein::TcpConn>(co_await pair.async_accept(asio::use_awaitable));
    asio::co_spawn(ex, lanbeam::handle(client, programEnd), asio::detached);
    std::string head = up > 0 ? "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(up) + "\r\n\r\n"
                              : "GET /down HTTP/1.1\r\n\r\n";
    co_await asio::async_write(service, asio::buffer(head), use_tuple);
    co_await pour(service, up);
    co_return co_await drain(service);
}

struct Figures {
    double seconds;
    std::size_t received;
    long rssBefore;
    long rssAfter;
};

Figures measure(std::size_t up, std::size_t down, int parallel) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto client = std::make_shared<lanbeam::Client>();
    client->target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    client->stop = [](std::string) {};
    asio::co_spawn(io, serveApps(acceptor, up, down), asio::detached);
    Figures f{0, 0, residentKiB(), 0};
    int left = parallel;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < parallel; ++i) {
        asio::co_spawn(io, exchange(client, up), [&](std::exception_ptr, std::size_t n) {
            f.received += n;
            if (--left == 0) {
                f.rssAfter = residentKiB();
                io.stop();
            }
        });
    }
    io.run();
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return f;
}

void print(const char* what, std::size_t bytes, int parallel, const Figures& f) {
    double mb = static_cast<double>(bytes) * parallel / 1e6;
    std::fprintf(stderr, "%-9s %9.1f MB  %4d at once  %8.1f MB/s  resident %6ld KiB -> %6ld KiB (%+ld)\n", what, mb,
                parallel, mb / f.seconds, f.rssBefore, f.rssAfter, f.rssAfter - f.rssBefore);
}

}  // namespace

int main() {
    // Each exchange writes its log line to standard output; the figures go to
    // standard error (run with >/dev/null to see them alone).
    for (std::size_t mb : {8, 64, 256}) {
        std::size_t bytes = mb * 1000 * 1000;
        print("download", bytes, 1, measure(0, bytes, 1));
        print("upload", bytes, 1, measure(bytes, 0, 1));
    }
    for (int parallel : {64, 256}) {
        std::size_t bytes = 1000 * 1000;
        print("download", bytes, parallel, measure(0, bytes, parallel));
    }
    return 0;
}
