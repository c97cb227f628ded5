/*
 * Copies one public connection's bytes through one tunnel stream in both directions. relayPublic
 * first sends the already-read request head into the stream, then runs toTunnel and toClient
 * together and waits for both. Each direction passes its own end of data on to the other side, and
 * relayPublic closes both ends afterwards whatever happened.
 */
#include "server/relay.h"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace server {

namespace {

using namespace asio::experimental::awaitable_operators;
// 16 KiB per read; each direction keeps its own buffer as a local of its coroutine.
constexpr std::size_t chunkSize = 16 * 1024;

// Client to tunnel; the client's end becomes the stream's FIN.
asio::awaitable<void> toTunnel(std::shared_ptr<PublicConn> client, std::shared_ptr<skein::Conn> stream) {
    std::array<char, chunkSize> buf;
    for (;;) {
        auto [ec, n] = co_await client->Read(asio::buffer(buf));
        if (ec) {
            break;
        }
        auto [wec, written] = co_await stream->Write(asio::buffer(buf.data(), n));
        if (wec) {
            // The tunnel is gone: nothing more can be answered.
            co_await client->Close();
            // Returns without closing the stream; relayPublic closes it once both directions are
            // done.
            co_return;
        }
    }
    co_await stream->Close();
}

// Tunnel to client; the stream's FIN ends the client's answer.
asio::awaitable<void> toClient(std::shared_ptr<skein::Conn> stream, std::shared_ptr<PublicConn> client) {
    std::array<char, chunkSize> buf;
    for (;;) {
        auto [ec, n] = co_await stream->Read(asio::buffer(buf));
        if (ec == asio::error::eof) {
            co_await client->CloseWrite();
            co_return;
        }
        if (ec) {
            co_await client->Close();
            co_return;
        }
        auto [wec, written] = co_await client->Write(asio::buffer(buf.data(), n));
        if (wec) {
            co_await client->Close();
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> relayPublic(std::shared_ptr<PublicConn> client, std::shared_ptr<skein::Conn> stream,
                                  std::string head) {
    // The head goes first so the tunnel sees the request bytes in order, before anything toTunnel
    // reads later.
    auto [ec, n] = co_await stream->Write(asio::buffer(head));
    if (!ec) {
        // The && operator resumes only after both directions finish, so one side ending does not
        // cut off the other's remaining bytes.
        co_await (toTunnel(client, stream) && toClient(stream, client));
    }
    co_await client->Close();
    co_await stream->Close();
}

}  // namespace server
