/*
 * Plays the service side of the tunnel on two loopback acceptors: one for tunnel handshakes and
 * one for public visitors. Each handshake is recorded and answered with the next scripted Answer
 * (the last one repeats): by staying silent, by an HTTP refusal, or by a WebSocket upgrade that
 * starts a multiplexer session in the opening role. A State shared by shared_ptr holds the
 * acceptors, the sessions and their raw transports. Cancelling its timer wakes tunnel(), which is
 * what drop, openWith and the tests wait on. Each public connection is relayed through a new
 * stream on the newest session.
 */
#include "tunnel/tunnel_service.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lanbeam/tcp_stream.h"
#include "lanbeam/ws_conn.h"
#include "lanbeam/ws_handshake.h"
#include "skein/tcp_conn.h"

namespace tunneltest {

namespace {

using asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool sameFold(std::string_view a, std::string_view b) {
    // The cast to unsigned char keeps tolower defined for bytes above 127; the comparison is
    // case-insensitive only for ASCII.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

Answer accept(std::vector<std::pair<std::string, std::string>> fields) {
    Answer a;
    a.fields = std::move(fields);
    return a;
}

Answer refuse(int status, std::string reason, std::string body) {
    Answer a;
    a.status = status;
    a.reason = std::move(reason);
    a.body = std::move(body);
    return a;
}

// Scans the CRLF-ended lines of the head, so the request line, which has no colon, never matches.
// The first matching name wins. Leading spaces are stripped from the value but trailing ones are
// kept. A missing field gives "", the same as an empty one.
std::string Handshake::field(std::string_view name) const {
    std::string_view rest = head;
    for (auto eol = rest.find("\r\n"); eol != std::string_view::npos; eol = rest.find("\r\n")) {
        auto line = rest.substr(0, eol);
        rest.remove_prefix(eol + 2);
        auto colon = line.find(':');
        if (colon != std::string_view::npos && sameFold(line.substr(0, colon), name)) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
    }
    return "";
}

bool Handshake::has(std::string_view name) const {
    // The leading CRLF makes the needle match only at the start of a field line. Both sides are
    // lowered, so "X-Tunnel-Guest" also finds "\r\nx-tunnel-guest:".
    std::string needle = "\r\n" + std::string(name) + ":";
    std::string lowerHead = head, lowerNeedle = needle;
    for (auto* s : {&lowerHead, &lowerNeedle})
        std::transform(s->begin(), s->end(), s->begin(), [](unsigned char c) { return std::tolower(c); });
    return lowerHead.find(lowerNeedle) != std::string::npos;
}

struct TunnelService::State {
    explicit State(asio::any_io_executor ex)
        : control(ex, {asio::ip::make_address("127.0.0.1"), 0}),
          front(ex, {asio::ip::make_address("127.0.0.1"), 0}),
          changed(ex, asio::steady_timer::time_point::max()) {}

    tcp::acceptor control;
    tcp::acceptor front;
    // Without a script, every handshake is accepted with no extra fields.
    std::vector<Answer> answers{accept()};
    std::vector<Handshake> handshakes;
    // Sessions are only ever appended, including by drop, so index n always means the n-th
    // accepted handshake.
    std::vector<std::shared_ptr<skein::Session>> sessions;
    // Pushed together with sessions, so both vectors share indexes.
    std::vector<lanbeam::ByteStream*> transports;  // owned by the sessions' connections
    // Set to expire at the maximum time, so it never fires on its own; each cancel wakes all
    // current waiters, and later waits block again.
    asio::steady_timer changed;                    // cancelled to wake waiters
    bool closed = false;
};

namespace {

// Reads until the blank line that ends the head. Bytes that arrived after it are returned as
// early, because they already belong to the WebSocket stream.
asio::awaitable<bool> readHead(lanbeam::ByteStream& stream, std::string& head, std::string& early) {
    char chunk[4096];
    std::string received;
    for (;;) {
        if (auto end = received.find("\r\n\r\n"); end != std::string::npos) {
            head = received.substr(0, end + 4);
            early = received.substr(end + 4);
            co_return true;
        }
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) co_return false;
        received.append(chunk, n);
    }
}

asio::awaitable<void> send(lanbeam::ByteStream& stream, const std::string& bytes) {
    co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
}

asio::awaitable<void> serveHandshake(std::shared_ptr<TunnelService::State> st, tcp::socket socket) {
    auto stream = lanbeam::makeTcpStream(std::move(socket));
    std::string head, early;
    if (!co_await readHead(*stream, head, early)) co_return;
    Handshake handshake{head};
    // Handshake k uses answer k while one exists, and the last answer after that; with one answer,
    // every handshake gets it. It is computed before the push_back below, so k counts only earlier
    // handshakes.
    std::size_t turn = std::min(st->handshakes.size(), st->answers.size() - 1);
    Answer answer = st->answers[turn];
    st->handshakes.push_back(handshake);
    if (answer.silent) {
        char byte;
        // Blocks until the client sends a byte or closes, replying with nothing in the meantime.
        co_await stream->async_read_some(asio::buffer(&byte, 1), use_tuple);
        co_return;
    }
    if (answer.status != 101) {
        // The Content-Length and Connection: close headers let the client read exactly the body
        // before the socket closes.
        co_await send(*stream, "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason +
                                   "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + answer.body);
        co_return;
    }
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " +
                        lanbeam::webSocketAccept(handshake.field("Sec-WebSocket-Key")) + "\r\n";
    for (const auto& [name, value] : answer.fields) reply += name + ": " + value + "\r\n";
    co_await send(*stream, reply + "\r\n");
    // The raw pointer is taken before the stream moves into the connection, so drop can close the
    // transport under a live session.
    lanbeam::ByteStream* transport = stream.get();
    auto conn = std::make_shared<lanbeam::wsConn>(std::move(stream), early, lanbeam::ws::Role::server);
    skein::Config config = skein::DefaultConfig();
    // Keep-alive is off, so no background pings interfere with the pings that tunnel() sends.
    config.EnableKeepAlive = false;
    config.LogOutput = skein::DiscardOutput();
    auto [ec, session] = skein::Session::Client(conn, config);
    if (ec) co_return;
    st->sessions.push_back(session);
    st->transports.push_back(transport);
    // Only after both vectors have grown, so any woken waiter finds its session and transport in
    // place.
    st->changed.cancel();
}

asio::awaitable<void> acceptHandshakes(std::shared_ptr<TunnelService::State> st) {
    for (;;) {
        auto [ec, socket] = co_await st->control.async_accept(use_tuple);
        if (ec) co_return;
        // Each handshake is served on its own coroutine, so a silent one does not hold up the next
        // accept.
        asio::co_spawn(st->control.get_executor(), serveHandshake(st, std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> copyAll(skein::Conn& from, skein::Conn& to) {
    std::vector<char> buf(32 * 1024);
    for (;;) {
        auto [ec, n] = co_await from.Read(asio::buffer(buf));
        // Data read together with an error is still forwarded before the loop stops.
        if (n > 0) {
            auto [wec, wn] = co_await to.Write(asio::buffer(buf.data(), n));
            if (wec) co_return;
        }
        if (ec) co_return;
    }
}

asio::awaitable<void> visitorToStream(skein::TcpConn& visitor, skein::Stream& stream) {
    co_await copyAll(visitor, stream);
    co_await stream.Close();  // FIN: the visitor has sent everything
}

asio::awaitable<void> streamToVisitor(skein::Stream& stream, skein::TcpConn& visitor) {
    co_await copyAll(stream, visitor);
    // Half-closes the visitor socket so that the visitor sees the end of the response.
    visitor.CloseWrite();
}

// One public connection through one new stream of the newest tunnel.
asio::awaitable<void> relayPublic(std::shared_ptr<TunnelService::State> st, tcp::socket socket) {
    auto visitor = std::make_shared<skein::TcpConn>(std::move(socket));
    // A visitor that arrives before any tunnel exists is simply closed.
    if (st->sessions.empty()) {
        co_await visitor->Close();
        co_return;
    }
    auto [ec, stream] = co_await st->sessions.back()->OpenStream();
    if (ec) {
        co_await visitor->Close();
        co_return;
    }
    // Waits for both directions to finish before the socket is closed.
    co_await (visitorToStream(*visitor, *stream) && streamToVisitor(*stream, *visitor));
    co_await visitor->Close();
}

asio::awaitable<void> acceptPublic(std::shared_ptr<TunnelService::State> st) {
    for (;;) {
        auto [ec, socket] = co_await st->front.async_accept(use_tuple);
        if (ec) co_return;
        asio::co_spawn(st->front.get_executor(), relayPublic(st, std::move(socket)), asio::detached);
    }
}

}  // namespace

// Each accept loop holds its own copy of the state, so the state outlives this object until both
// loops end.
TunnelService::TunnelService(asio::any_io_executor ex) : state_(std::make_shared<State>(ex)) {
    asio::co_spawn(ex, acceptHandshakes(state_), asio::detached);
    asio::co_spawn(ex, acceptPublic(state_), asio::detached);
}

TunnelService::~TunnelService() {
    error_code ignored;
    // Closing the acceptors makes their pending accepts fail, which ends both loops.
    state_->control.close(ignored);
    state_->front.close(ignored);
    state_->closed = true;
    // closed together with this cancel releases every tunnel() waiter, and each one then returns
    // null.
    state_->changed.cancel();
    for (auto& session : state_->sessions) {
        asio::co_spawn(session->get_executor(), session->Close(), asio::detached);
    }
}

// Replaces the whole list. Handshakes already served still count, so answer k after this call goes
// to handshake k.
void TunnelService::script(std::vector<Answer> answers) { state_->answers = std::move(answers); }

// The same control port as connectURL, in http form.
std::string TunnelService::server() const {
    return "http://127.0.0.1:" + std::to_string(state_->control.local_endpoint().port());
}

std::string TunnelService::connectURL() const {
    return "ws://127.0.0.1:" + std::to_string(state_->control.local_endpoint().port()) + "/_tunnel/connect";
}

std::uint16_t TunnelService::publicPort() const { return state_->front.local_endpoint().port(); }

std::vector<Handshake> TunnelService::handshakes() const { return state_->handshakes; }

asio::awaitable<std::shared_ptr<skein::Session>> TunnelService::tunnel(std::size_t n) {
    auto st = state_;
    // Loops because one cancel wakes waiters for every index, not only the one whose session has
    // just arrived.
    while (st->sessions.size() <= n && !st->closed) {
        co_await st->changed.async_wait(use_tuple);
    }
    if (n >= st->sessions.size()) co_return nullptr;
    // The client prints its banner before its session reads a frame: once a
    // ping is answered, the tunnel is up on both ends.
    auto session = st->sessions[n];
    co_await session->Ping();
    co_return session;
}

asio::awaitable<std::shared_ptr<skein::Stream>> TunnelService::openWith(std::string bytes) {
    // The newest session, or the first one if none has arrived yet.
    auto session = co_await tunnel(state_->sessions.empty() ? 0 : state_->sessions.size() - 1);
    if (!session) co_return nullptr;
    auto [ec, stream] = co_await session->OpenStream();
    if (ec) co_return nullptr;
    co_await stream->Write(asio::buffer(bytes));
    co_return stream;
}

asio::awaitable<void> TunnelService::drop() {
    auto st = state_;
    if (st->transports.empty()) co_return;
    // Closes the newest transport under its session, then waits for that session to end, so the
    // client has lost its connection by the time this returns. The session stays in the list.
    st->transports.back()->close();
    co_await st->sessions.back()->Wait();
}

asio::awaitable<std::string> readAll(skein::Conn& conn, std::chrono::milliseconds limit) {
    std::string all;
    // Reads until an error, which includes end of stream, and keeps any data that came with it.
    // The timer bounds the whole read, and it returns whatever arrived.
    auto reading = [&]() -> asio::awaitable<void> {
        char buf[4096];
        for (;;) {
            auto [ec, n] = co_await conn.Read(asio::buffer(buf));
            all.append(buf, n);
            if (ec) co_return;
        }
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await (reading() || timer.async_wait(use_tuple));
    co_return all;
}

}  // namespace tunneltest
