// An open WebSocket connection seen as one ordered byte stream: every Write
// is one binary message, and Read hands out the payloads of the binary
// messages received as one continuous stream of bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lanbeam/async_mutex.h"
#include "lanbeam/byte_stream.h"
#include "lanbeam/ws_frames.h"
#include "skein/conn.h"

namespace lanbeam {

// Time limits of the connection's own writes and waits.
struct WsConnLimits {
    // Control frames written on our own (pong, close) go out within this.
    std::chrono::steady_clock::duration controlWrite = std::chrono::seconds(5);
    // How long Close waits for the peer's close frame.
    std::chrono::steady_clock::duration closeWait = std::chrono::seconds(5);
    // How long Close waits for the peer's end of TLS.
    std::chrono::steady_clock::duration tlsShutdown = std::chrono::seconds(1);
};

class wsConn final : public skein::Conn {
public:
    // stream: the connection after the opening handshake; pending: bytes
    // already received behind the handshake answer (the first frames).
    wsConn(std::unique_ptr<ByteStream> stream, std::string pending, ws::Role role = ws::Role::client,
           WsConnLimits limits = {});
    ~wsConn() override;

    asio::any_io_executor get_executor() override { return stream_->get_executor(); }
    asio::awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer buf) override;
    asio::awaitable<std::tuple<error_code, std::size_t>> Write(asio::const_buffer buf) override;
    asio::awaitable<error_code> Close() override;

private:
    struct Busy;
    // What a frame read is for: Read wants payload and answers control
    // frames; Close's wait for the peer's close frame throws data away.
    enum class Next { payload, skip };

    asio::awaitable<std::tuple<error_code, std::size_t>> readPayload(asio::mutable_buffer buf);
    asio::awaitable<void> nextFrame(Next mode);
    asio::awaitable<std::optional<ws::FrameHeader>> readHeader();
    asio::awaitable<std::optional<std::string>> readControlPayload(const ws::FrameHeader& header);
    asio::awaitable<error_code> fill(std::size_t want);
    asio::awaitable<void> handleControl(const ws::FrameHeader& header, std::string payload, Next mode);
    asio::awaitable<void> peerClosed(std::string payload, Next mode);
    asio::awaitable<void> failWith(std::uint16_t code, std::string reason, error_code ec);
    asio::awaitable<error_code> writeControl(ws::Opcode opcode, std::string payload);
    asio::awaitable<error_code> lockedWrite(ws::Opcode opcode, std::string payload);
    asio::awaitable<error_code> writeFrame(ws::Opcode opcode, asio::const_buffer payload);
    asio::awaitable<bool> awaitPeerClose();
    std::optional<std::array<std::uint8_t, 4>> nextMaskKey();
    void markEnded(error_code ec);
    void end(error_code ec);

    std::unique_ptr<ByteStream> stream_;
    ws::Role role_;
    WsConnLimits limits_;
    AsyncMutex readMutex_;
    AsyncMutex writeMutex_;

    // Received bytes not yet consumed: rbuf_[rstart_, rend_).
    std::vector<std::uint8_t> rbuf_;
    std::size_t rstart_ = 0;
    std::size_t rend_ = 0;

    // The data frame being read.
    bool messageOpen_ = false;  // a message has started and its last frame is not consumed
    bool frameFin_ = false;
    std::uint64_t frameLeft_ = 0;
    std::uint64_t frameOffset_ = 0;
    std::array<std::uint8_t, 4> frameMask_{};
    bool frameMasked_ = false;

    bool ended_ = false;  // no more data: Read returns endError_
    error_code endError_;
    bool peerCloseSeen_ = false;
    bool closeCalled_ = false;
    int busy_ = 0;  // Reads and Writes in progress

    // Left uninitialised: an idle connection's sends touch only its first page.
    std::unique_ptr<std::uint8_t[]> wbuf_;
    std::vector<std::uint8_t> maskPool_;
    std::size_t maskPoolUsed_ = 0;
};

}  // namespace lanbeam
