/*
 * Serves one request that arrives on a tunnel stream. The first line is either a close message,
 * which stops the client, or an HTTP request, which is relayed to the local app. The rest of the
 * request is copied in a detached task while this coroutine reads the response. Interim 1xx
 * responses are forwarded with their headers, the final status is logged, and then the remainder
 * is copied. If the local app cannot be reached, a 502 page answers instead.
 */
#include "lanbeam/relay.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "lanbeam/local_connect.h"
#include "lanbeam/log_line.h"
#include "lanbeam/text.h"

namespace lanbeam {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The length is given explicitly because the literal starts with a NUL byte. That byte also means
// no HTTP request line can match. The NUL plus the 13 characters of "tunnel-close " make 14.
constexpr std::string_view closePrefix{"\0tunnel-close ", 14};
constexpr auto connectLimit = std::chrono::seconds(5);

// Content-Length counts the body's bytes. Connection: close matches the stream being closed right
// after the write.
std::string badGateway(const std::string& target, const std::string& error) {
    std::string body = "lanbeam: nothing is listening on " + target + " on the shared computer (" + error + ")\n";
    return "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Status of a status line: its second field, "?" without one.
std::string statusOf(std::string_view line) {
    auto f = fields(line);
    return f.size() >= 2 ? std::string(f[1]) : std::string("?");
}

// A 1xx status other than 101 is interim: "100" is interim, while "101", "200" and "?" are final.
// A 101 ends HTTP framing, so its bytes go through the raw copy.
bool isInterim(std::string_view status) {
    return status.size() == 3 && status[0] == '1' && status != "101";
}

// Request direction: the first line, the rest of the stream, then the
// local app reads the end of the request. Errors only end the copy.
asio::awaitable<void> passRequest(std::shared_ptr<skein::TcpConn> local, std::unique_ptr<BufferedReader> reader) {
    co_await reader->copyRest(*local);
    local->CloseWrite();
}

asio::awaitable<void> closeBoth(skein::Conn& local, skein::Conn& stream) {
    co_await local.Close();
    co_await stream.Close();
}

}  // namespace

// Compares the raw first line, NUL byte included. A shorter line never matches.
bool isCloseMessage(std::string_view firstLine) {
    return firstLine.size() >= closePrefix.size() && firstLine.substr(0, closePrefix.size()) == closePrefix;
}

// "GET /x HTTP/1.1" gives {"GET", "/x"}. A line with fewer than two fields gives {"?", the trimmed
// line}.
std::pair<std::string, std::string> parseRequestLine(std::string_view line) {
    auto f = fields(line);
    if (f.size() >= 2) {
        return {std::string(f[0]), std::string(f[1])};
    }
    return {"?", std::string(trimSpace(line))};
}

// Forwards a header block piece by piece as it is read. A piece flagged full is passed on without
// the blank-line check. Returns true on the blank line that ends the head, false on a read error.
asio::awaitable<bool> copyHeaders(BufferedReader& reader, skein::Conn& writer) {
    for (;;) {
        auto piece = co_await reader.readLine();
        if (!piece.bytes.empty()) {
            co_await writer.Write(asio::buffer(piece.bytes));
        }
        if (piece.error) {
            co_return false;
        }
        if (piece.full) {
            continue;
        }
        if (piece.bytes == "\r\n" || piece.bytes == "\n") {
            co_return true;
        }
    }
}

asio::awaitable<void> handle(std::shared_ptr<Client> client, std::shared_ptr<skein::Conn> stream) {
    const auto start = Clock::now();
    auto requestReader = std::make_unique<BufferedReader>(stream);
    // An empty first read means the stream ended before any request arrived.
    auto first = co_await requestReader->readLine();
    if (first.bytes.empty()) {
        co_await stream->Close();
        co_return;
    }
    // Valid until the reader's next read, which the request task makes.
    const std::string_view firstLine = first.bytes;

    if (isCloseMessage(firstLine)) {
        std::string reason(trimSpace(firstLine.substr(closePrefix.size())));
        client->closedBy = reason;  // before stop, so the run loop finds it
        client->stop(reason);
        co_await stream->Close();
        co_return;
    }

    auto [method, target] = parseRequestLine(firstLine);
    // connectLimit bounds the wait at 5 seconds before the 502 path is taken.
    auto connected = co_await connectLocal(client->target, connectLimit);
    if (!connected.conn) {
        logLine(method, target, "502", Clock::now() - start, "local app not reachable");
        auto answer = badGateway(client->target, connected.error);
        co_await stream->Write(asio::buffer(answer));
        co_await stream->Close();
        co_return;
    }
    auto local = connected.conn;
    auto ex = co_await asio::this_coro::executor;
    requestReader->unreadLine();  // the request line goes on to the local app with the rest
    // Detached, so the request body can flow while the response below is read. Waiting for it
    // first could stall an app that answers before reading everything.
    asio::co_spawn(ex, passRequest(local, std::move(requestReader)), asio::detached);

    BufferedReader responseReader(local);
    for (;;) {
        auto line = co_await responseReader.readLine();
        // An empty read means the local app closed or failed before sending another status line.
        if (line.bytes.empty()) {
            co_await closeBoth(*local, *stream);
            co_return;
        }
        auto status = statusOf(line.bytes);
        if (!isInterim(status)) {
            responseReader.unreadLine();  // sent on with what follows it
            logLine(method, target, status, Clock::now() - start, "");
            break;
        }
        // An interim response goes out with its headers, and the loop reads the next status. For
        // example, 100 Continue is sent on and then a 200 is logged.
        co_await stream->Write(asio::buffer(line.bytes));
        if (!co_await copyHeaders(responseReader, *stream)) {
            co_await closeBoth(*local, *stream);
            co_return;
        }
    }
    // Copies the final response until the local side ends, then closes both connections.
    co_await responseReader.copyRest(*stream);
    co_await closeBoth(*local, *stream);
}

}  // namespace lanbeam
