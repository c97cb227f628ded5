/*
 * Implements the test peer for the tunnel endpoint. Connect dials with lanbeam's own WebSocket
 * client, records the status and lowercased answer headers, and, once it has a connection, starts
 * skein's server-side session on it and spawns serve. serve counts and spawns one serveStream per
 * accepted stream. serveStream either echoes a stream back byte for byte or, if the stream opens
 * with a close message, records its reason and closes the whole session. Wait, Close and Ended all
 * act on that session, while SendRaw writes straight to the WebSocket underneath it.
 */
#include "server/tunnel_peer.h"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lanbeam/text.h"
#include "lanbeam/ws_dial.h"
#include "skein/session.h"
#include "skein/stream.h"

namespace testsupport {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<std::shared_ptr<TunnelPeer>>
TunnelPeer::Connect(asio::any_io_executor executor, unsigned short port, PeerHeaders extra) {
    // It must be created by make_shared, because serve and serveStream call shared_from_this to
    // keep the peer alive in their detached coroutines.
    auto peer = std::make_shared<TunnelPeer>();
    // The client's own dial and WebSocket framing, as lanbeam speaks to the service.
    auto dial = lanbeam::dialWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/_tunnel/connect",
                                       std::move(extra), 10s);
    auto dialed = co_await std::move(dial);
    // A refusal such as 401 or 403 still brings a response, so its status and headers are recorded
    // even when no connection follows.
    if (dialed.response) {
        peer->status = dialed.response->status;
        for (const auto& [name, value] : dialed.response->headers) {
            peer->headers.emplace(lanbeam::toLower(name), value);
        }
    }
    // Without a connection the session stays null: Wait and Close then do nothing and Ended
    // reports true.
    if (!dialed.conn) {
        co_return peer;
    }
    peer->conn_ = dialed.conn;
    auto config = skein::DefaultConfig();
    config.LogOutput = skein::DiscardOutput();
    auto [sec, session] = skein::Session::Server(peer->conn_, config);
    if (sec) {
        // The status is reset to 0, so a dial that got 101 but could not start a session does not
        // look connected.
        peer->status = 0;
        co_return peer;
    }
    peer->session_ = session;
    asio::co_spawn(executor, peer->serve(), asio::detached);
    co_return peer;
}

std::string TunnelPeer::Name() const {
    auto url = headers.find("x-tunnel-url");
    if (url == headers.end()) {
        return "";
    }
    auto start = url->second.find("://");
    auto rest = url->second.substr(start == std::string::npos ? 0 : start + 3);
    return rest.substr(0, rest.find('.'));
}

asio::awaitable<void> TunnelPeer::serve() {
    auto self = shared_from_this();
    for (;;) {
        // AcceptStream fails once the session has ended, which ends this loop.
        auto [ec, stream] = co_await session_->AcceptStream();
        if (ec) {
            co_return;
        }
        ++streamsServed;
        asio::co_spawn(stream->get_executor(), serveStream(stream), asio::detached);
    }
}

asio::awaitable<void> TunnelPeer::serveStream(std::shared_ptr<skein::Conn> stream) {
    auto self = shared_from_this();
    // The explicit length of 14 keeps the leading NUL byte in the prefix.
    static const std::string closePrefix("\0tunnel-close ", 14);
    std::array<char, 16384> buf;
    std::string first;
    bool echoing = false;
    for (;;) {
        auto [ec, n] = co_await stream->Read(asio::buffer(buf));
        if (ec) {
            break;
        }
        if (!echoing) {
            first.append(buf.data(), n);
            // Bytes read so far are held back while they still match the start of the prefix. For
            // example, if the first read brings only 5 bytes that match it, nothing is echoed yet.
            if (first.size() < closePrefix.size() && closePrefix.starts_with(first)) {
                continue;  // could still become a close message
            }
            if (first.starts_with(closePrefix)) {
                // The message ends at the first newline. The reason sits between the prefix and
                // that newline, with trailing CR and spaces removed.
                auto end = first.find('\n');
                if (end == std::string::npos) {
                    continue;
                }
                auto reason = first.substr(closePrefix.size(), end - closePrefix.size());
                while (!reason.empty() && (reason.back() == '\r' || reason.back() == ' ')) {
                    reason.pop_back();
                }
                closeReasons.push_back(reason);
                co_await stream->Close();
                // Closing the session makes Wait complete, so a test can await an expiry.
                co_await session_->Close();
                co_return;
            }
            // Once the bytes can no longer be a close message, all that was held back is echoed in
            // one write, and later reads are echoed as they arrive.
            echoing = true;
            auto [wec, written] = co_await stream->Write(asio::buffer(first));
            if (wec) {
                break;
            }
            continue;
        }
        auto [wec, written] = co_await stream->Write(asio::buffer(buf.data(), n));
        if (wec) {
            break;
        }
    }
    // A read error, such as end of input after the client half-closes, or a write error ends the
    // echo, and closing the stream lets the client's read finish.
    co_await stream->Close();
}

asio::awaitable<void> TunnelPeer::Wait() {
    if (session_) {
        co_await session_->Wait();
    }
}

asio::awaitable<void> TunnelPeer::Close() {
    if (session_) {
        co_await session_->Close();
    }
}

bool TunnelPeer::Ended() const {
    return !session_ || session_->IsClosed();
}

asio::awaitable<void> TunnelPeer::SendRaw(std::string bytes) {
    co_await conn_->Write(asio::buffer(bytes));
}

}  // namespace testsupport
