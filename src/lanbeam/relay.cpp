#include "lanbeam/relay.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lanbeam/client.h"
#include "lanbeam/local_connect.h"
#include "lanbeam/log_line.h"
#include "lanbeam/text.h"
#include "lanbeam/tunnel_protocol.h"

namespace lanbeam {

namespace asio = boost::asio;

namespace {

std::int64_t nanosecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// The request direction: the first line, the rest of the stream, then the
// local app reads the end of its input. Errors only end the copying.
asio::awaitable<void> passRequest(std::shared_ptr<skein::TcpConn> local, std::string firstLine,
                                  std::shared_ptr<BufferedReader> requests) {
    auto [ec, n] = co_await local->Write(asio::buffer(firstLine));
    if (!ec) {
        co_await requests->copyRest(*local);
    }
    local->CloseWrite();
}

// The response direction: status lines (interim answers passed through),
// the log line for the final one, then every further byte.
asio::awaitable<void> passResponse(std::shared_ptr<skein::TcpConn> local, skein::Conn& stream,
                                   const std::pair<std::string, std::string>& request,
                                   std::chrono::steady_clock::time_point start) {
    BufferedReader answers(local);
    for (;;) {
        BufferedReader::Line line = co_await answers.readLine();
        if (line.bytes.empty()) {
            co_return;
        }
        std::string status = statusOf(line.bytes);
        co_await stream.Write(asio::buffer(line.bytes.data(), line.bytes.size()));
        if (!isInterim(status)) {
            logLine(request.first, request.second, status, nanosecondsSince(start), "");
            co_await answers.copyRest(stream);
            co_return;
        }
        if (!co_await copyHeaders(answers, stream)) {
            co_return;
        }
    }
}

}  // namespace

std::pair<std::string, std::string> parseRequestLine(std::string_view line) {
    std::vector<std::string_view> parts = fields(line);
    if (parts.size() < 2) {
        return {"?", std::string(trimSpace(line))};
    }
    return {std::string(parts[0]), std::string(parts[1])};
}

std::string statusOf(std::string_view line) {
    std::vector<std::string_view> parts = fields(line);
    return parts.size() < 2 ? "?" : std::string(parts[1]);
}

bool isInterim(std::string_view status) {
    return status.size() == 3 && status[0] == '1' && status != "101";
}

asio::awaitable<bool> copyHeaders(BufferedReader& reader, skein::Conn& writer) {
    for (;;) {
        BufferedReader::Line piece = co_await reader.readLine();
        if (!piece.bytes.empty()) {
            co_await writer.Write(asio::buffer(piece.bytes.data(), piece.bytes.size()));
        }
        if (piece.error) {
            co_return false;
        }
        if (!piece.full && (piece.bytes == "\r\n" || piece.bytes == "\n")) {
            co_return true;
        }
    }
}

std::string badGatewayAnswer(std::string_view target, std::string_view connectError) {
    std::string body = "lanbeam: nothing is listening on " + std::string(target) + " on the shared computer (" +
                       std::string(connectError) + ")\n";
    return "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

asio::awaitable<void> client::handle(std::shared_ptr<skein::Conn> stream) {
    auto start = std::chrono::steady_clock::now();
    auto requests = std::make_shared<BufferedReader>(stream);
    // A copy of its own: the reader's buffer is refilled by the request direction.
    std::string firstLine((co_await requests->readLine()).bytes);
    if (firstLine.empty()) {
        co_await stream->Close();
        co_return;
    }
    if (auto reason = closeReason(firstLine)) {
        closedBy = *reason;  // before stop, so the run finds it once it sees the stop
        stop(*reason);
        co_await stream->Close();
        co_return;
    }
    auto request = parseRequestLine(firstLine);
    LocalConnection local = co_await connectLocal(target, timing.connectLimit);
    if (!local.conn) {
        logLine(request.first, request.second, "502", nanosecondsSince(start), "local app not reachable");
        std::string answer = badGatewayAnswer(target, local.error);
        co_await stream->Write(asio::buffer(answer));
        co_await stream->Close();
        co_return;
    }
    asio::co_spawn(stream->get_executor(), passRequest(local.conn, std::move(firstLine), requests), asio::detached);
    co_await passResponse(local.conn, *stream, request, start);
    co_await local.conn->Close();
    co_await stream->Close();
}

}  // namespace lanbeam
