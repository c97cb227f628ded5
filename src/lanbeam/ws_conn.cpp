/*
 * Presents a WebSocket connection as a plain byte stream with framing done by hand. Read takes
 * frame headers through nextFrame, answers pings and close frames on the way, and copies data
 * payloads out through readPayload, using rbuf_ only for headers, control payloads and bytes
 * already buffered. Write and every control frame go through writeFrame while holding writeMutex_,
 * so frames never interleave on the wire. Once ended_ is set it stays set, and endError_ keeps the
 * first reason. Close sends our close frame, waits for the peer's close frame and then shuts TLS
 * down, each step with its own time limit.
 */
#include "lanbeam/ws_conn.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lanbeam/platform/platform.h"
#include "lanbeam/with_timeout.h"
#include "lanbeam/ws_errors.h"

namespace lanbeam {

namespace {

// Completion token that makes awaited operations return (error_code, result) tuples instead of
// throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The smallest rbuf_ size; the constructor grows it when the handshake leftover is larger.
constexpr std::size_t readBufferSize = 16 * 1024;
// Outgoing payloads are masked into a copy, this much at a time.
constexpr std::size_t writeChunk = 256 * 1024;
// Random bytes fetched per refill, which is 256 four-byte mask keys.
constexpr std::size_t maskPoolSize = 1024;

// 1000 and 1001 from the peer count as an orderly end; we send 1000 on Close, 1002 for protocol
// violations and 1003 for text messages.
constexpr std::uint16_t closeNormal = 1000;
constexpr std::uint16_t closeGoingAway = 1001;
constexpr std::uint16_t closeProtocolError = 1002;
constexpr std::uint16_t closeUnsupportedData = 1003;

// The peer ending the TCP connection without a close frame is a failure,
// not the end of the byte stream.
error_code transportError(error_code ec) {
    return ec == asio::error::eof ? error_code(ws_errc::dropped) : ec;
}

}  // namespace

// Counts Reads and Writes in progress so Close can tell whether one is blocked; the count also
// drops when a suspended coroutine frame is destroyed.
struct wsConn::Busy {
    explicit Busy(wsConn& c) : conn(c) { ++conn.busy_; }
    ~Busy() { --conn.busy_; }
    wsConn& conn;
};

// rbuf_ is sized to hold at least all of pending. wbuf_ has room for a maximal header plus one
// chunk, so a frame's header and its first chunk go out in a single write.
wsConn::wsConn(std::unique_ptr<ByteStream> stream, std::string pending, ws::Role role, WsConnLimits limits)
    : stream_(std::move(stream)),
      role_(role),
      limits_(limits),
      readMutex_(stream_->get_executor()),
      writeMutex_(stream_->get_executor()),
      rbuf_(std::max(readBufferSize, pending.size())),
      wbuf_(std::make_unique_for_overwrite<std::uint8_t[]>(ws::maxHeaderSize + writeChunk)) {
    std::memcpy(rbuf_.data(), pending.data(), pending.size());
    rend_ = pending.size();
}

wsConn::~wsConn() = default;

// Each call returns bytes from one data frame at most. Frames of zero length, and control frames,
// leave frameLeft_ at 0, so the loop reads another header.
asio::awaitable<std::tuple<error_code, std::size_t>> wsConn::Read(asio::mutable_buffer buf) {
    if (buf.size() == 0) {
        co_return std::tuple{error_code(), std::size_t{0}};
    }
    Busy busy(*this);
    // An empty guard means the wait for the lock was abandoned, and the caller gets
    // operation_aborted.
    auto guard = co_await readMutex_.lock();
    if (!guard) {
        co_return std::tuple{error_code(asio::error::operation_aborted), std::size_t{0}};
    }
    while (!ended_) {
        if (frameLeft_ > 0) {
            co_return co_await readPayload(buf);
        }
        co_await nextFrame(Next::payload);
    }
    // After the peer closes with 1000 or 1001 this is eof, so the caller sees a normal end of
    // stream.
    co_return std::tuple{endError_, std::size_t{0}};
}

// The whole buffer becomes one binary frame. An empty buffer still sends an empty frame, because
// writeFrame's loop always runs once.
asio::awaitable<std::tuple<error_code, std::size_t>> wsConn::Write(asio::const_buffer buf) {
    Busy busy(*this);
    auto guard = co_await writeMutex_.lock();
    if (!guard) {
        co_return std::tuple{error_code(asio::error::operation_aborted), std::size_t{0}};
    }
    // closeCalled_ turns Writes away as soon as Close starts, even before the connection has
    // ended.
    if (ended_ || closeCalled_) {
        co_return std::tuple{error_code(ws_errc::closed), std::size_t{0}};
    }
    if (auto ec = co_await writeFrame(ws::Opcode::binary, buf)) {
        // A frame that failed partway cannot be resumed, so the connection is ended.
        end(ec);
        co_return std::tuple{ec, std::size_t{0}};
    }
    co_return std::tuple{error_code(), buf.size()};
}

// Close returns success even when the handshake times out or fails. A second call returns closed.
// Because markEnded keeps the first reason, a peer's eof recorded earlier survives the final
// end(closed).
asio::awaitable<error_code> wsConn::Close() {
    if (closeCalled_) {
        co_return ws_errc::closed;
    }
    closeCalled_ = true;
    if (busy_ > 0) {
        // A waiting Read or Write is abandoned; closing the connection is
        // the only way to stop it in the middle of a frame.
        end(ws_errc::closed);
    }
    if (!ended_) {
        auto ec = co_await writeControl(ws::Opcode::close, ws::closePayload(closeNormal, ""));
        if (!ec) {
            // Timing out yields nullopt, which value_or treats as "no close frame".
            auto peerClosed = co_await withTimeout(awaitPeerClose(), limits_.closeWait);
            if (peerClosed.value_or(false)) {
                // The close handshake is complete; end TLS in order too.
                co_await withTimeout(stream_->async_shutdown(use_tuple), limits_.tlsShutdown);
            }
        }
    }
    end(ws_errc::closed);
    co_return error_code();
}

// Copies payload bytes of the current data frame into buf: buffered bytes
// first, else straight from the connection.
asio::awaitable<std::tuple<error_code, std::size_t>> wsConn::readPayload(asio::mutable_buffer buf) {
    auto* out = static_cast<std::uint8_t*>(buf.data());
    // Never reads past the current frame. Since the result is at most buf.size(), it fits in
    // size_t.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), frameLeft_));
    std::size_t n = 0;
    if (rend_ > rstart_) {
        n = std::min(want, rend_ - rstart_);
        std::memcpy(out, rbuf_.data() + rstart_, n);
        rstart_ += n;
    } else {
        // Reads straight into the caller's buffer with no copy. read_some may return fewer than
        // want bytes.
        auto [ec, got] = co_await stream_->async_read_some(asio::buffer(out, want), use_tuple);
        if (ec) {
            end(transportError(ec));
            co_return std::tuple{endError_, std::size_t{0}};
        }
        n = got;
    }
    if (frameMasked_) {
        // frameOffset_ tells applyMask where these bytes sit in the frame, so unmasking carries on
        // correctly across partial reads.
        ws::applyMask({out, n}, frameMask_, frameOffset_);
    }
    frameOffset_ += n;
    frameLeft_ -= n;
    co_return std::tuple{error_code(), n};
}

// Reads the next frame header and acts on it: control frames are answered
// here, a data frame becomes the current frame. Failures end the connection.
// Close's wait for the peer passes skip: data is thrown away and only the
// peer's close frame matters.
asio::awaitable<void> wsConn::nextFrame(Next mode) {
    // When readHeader returns nullopt, the connection has already been ended.
    auto header = co_await readHeader();
    if (!header) {
        co_return;
    }
    // messageOpen_ lets checkFrame judge a frame against whether a message is still unfinished.
    if (auto violation = ws::checkFrame(*header, role_, messageOpen_)) {
        co_await failWith(closeProtocolError, *violation, ws_errc::protocol_violation);
        co_return;
    }
    if (header->isControl()) {
        if (auto payload = co_await readControlPayload(*header)) {
            co_await handleControl(*header, std::move(*payload), mode);
        }
        co_return;
    }
    // Only Read rejects text frames. Close's skip mode reads them and throws them away.
    if (header->opcode == static_cast<std::uint8_t>(ws::Opcode::text) && mode == Next::payload) {
        co_await failWith(closeUnsupportedData,
                          "unexpected frame type read (expected MessageBinary): " +
                              ws::messageTypeName(header->opcode),
                          ws_errc::unexpected_message_type);
        co_return;
    }
    // Stays true across continuation frames until a frame with FIN arrives.
    messageOpen_ = !header->fin;
    frameLeft_ = header->length;
    frameOffset_ = 0;
    frameMasked_ = header->masked;
    frameMask_ = header->mask;
}

asio::awaitable<std::optional<ws::FrameHeader>> wsConn::readHeader() {
    for (;;) {
        // Each time the header is incomplete, fill asks for at least one byte more than is
        // buffered, then decoding is tried again.
        auto decoded = ws::decodeHeader({rbuf_.data() + rstart_, rend_ - rstart_});
        if (decoded.status == ws::HeaderDecode::ok) {
            rstart_ += decoded.size;
            co_return decoded.header;
        }
        if (decoded.status == ws::HeaderDecode::invalid) {
            co_await failWith(closeProtocolError, "invalid frame payload length", ws_errc::protocol_violation);
            co_return std::nullopt;
        }
        if (co_await fill(rend_ - rstart_ + 1)) {
            co_return std::nullopt;
        }
    }
}

asio::awaitable<std::optional<std::string>> wsConn::readControlPayload(const ws::FrameHeader& header) {
    // The whole control payload is buffered before it is used, relying on fill's assumption that
    // it is small.
    const auto size = static_cast<std::size_t>(header.length);
    if (co_await fill(size)) {
        co_return std::nullopt;
    }
    std::string payload(reinterpret_cast<const char*>(rbuf_.data() + rstart_), size);
    rstart_ += size;
    if (header.masked) {
        // A control payload is unmasked in one pass, so its offset starts at 0.
        ws::applyMask({reinterpret_cast<std::uint8_t*>(payload.data()), size}, header.mask, 0);
    }
    co_return payload;
}

// Makes at least want bytes available in rbuf_ (want is at most a header or
// a control payload, far below the buffer's size).
asio::awaitable<error_code> wsConn::fill(std::size_t want) {
    // An empty buffer is rewound to its start. Otherwise, when the space after rstart_ is shorter
    // than want, the unconsumed bytes are moved to the front. Example: with a size of 16384,
    // rstart_ at 16380, rend_ at 16384 and want of 6, the 4 bytes move to 0 and rend_ becomes 4.
    // Either way there is free space after rend_, so the read never gets a zero-length buffer.
    while (rend_ - rstart_ < want) {
        if (rstart_ == rend_) {
            rstart_ = rend_ = 0;
        } else if (rbuf_.size() - rstart_ < want) {
            std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
            rend_ -= rstart_;
            rstart_ = 0;
        }
        auto [ec, n] =
            co_await stream_->async_read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_), use_tuple);
        if (ec) {
            end(transportError(ec));
            co_return endError_;
        }
        rend_ += n;
    }
    co_return error_code();
}

asio::awaitable<void> wsConn::handleControl(const ws::FrameHeader& header, std::string payload, Next mode) {
    switch (static_cast<ws::Opcode>(header.opcode)) {
    case ws::Opcode::ping:
        // In skip mode our close frame has already gone out, so pings are not answered.
        if (mode == Next::payload) {
            if (auto ec = co_await writeControl(ws::Opcode::pong, std::move(payload))) {
                // Failing to write a pong ends the connection.
                end(ec);
            }
        }
        co_return;
    case ws::Opcode::close:
        co_await peerClosed(std::move(payload), mode);
        co_return;
    default:  // pong: we never ping, so there is nothing to match it with
        co_return;
    }
}

// A malformed close payload is treated as a protocol error. Otherwise the close code decides
// endError_: no code gives closed_without_status, 1000 or 1001 gives eof, and any other code gives
// closed_with_error. markEnded is used instead of end, so in skip mode the stream stays open for
// Close's TLS shutdown.
asio::awaitable<void> wsConn::peerClosed(std::string payload, Next mode) {
    auto parsed = ws::parseClosePayload(
        {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    if (!parsed.payload) {
        co_await failWith(closeProtocolError, parsed.error, ws_errc::protocol_violation);
        co_return;
    }
    if (mode == Next::payload) {
        // Echo the code and reason as received; an empty close gets an empty one.
        co_await writeControl(ws::Opcode::close, std::move(payload));
    }
    peerCloseSeen_ = true;
    const auto code = parsed.payload->code;
    if (!code) {
        markEnded(ws_errc::closed_without_status);
    } else if (*code == closeNormal || *code == closeGoingAway) {
        markEnded(asio::error::eof);
    } else {
        markEnded(ws_errc::closed_with_error);
    }
    if (mode == Next::payload) {
        stream_->close();
    }
    // Otherwise Close is waiting for this frame and ends the connection itself.
}

asio::awaitable<void> wsConn::failWith(std::uint16_t code, std::string reason, error_code ec) {
    // The close frame goes out before the transport is closed so the peer learns the reason. The
    // transport is closed whether or not the write succeeded.
    co_await writeControl(ws::Opcode::close, ws::closePayload(code, reason));
    end(ec);
}

asio::awaitable<error_code> wsConn::writeControl(ws::Opcode opcode, std::string payload) {
    // The limit also covers waiting for writeMutex_ behind a long Write. If time runs out,
    // lockedWrite is cancelled and control_timeout is returned.
    auto result = co_await withTimeout(lockedWrite(opcode, std::move(payload)), limits_.controlWrite);
    co_return result ? *result : error_code(ws_errc::control_timeout);
}

asio::awaitable<error_code> wsConn::lockedWrite(ws::Opcode opcode, std::string payload) {
    auto guard = co_await writeMutex_.lock();
    if (!guard) {
        co_return asio::error::operation_aborted;
    }
    if (ended_) {
        co_return ws_errc::closed;
    }
    // payload lives in this coroutine's frame, so the buffer stays valid for the whole write.
    co_return co_await writeFrame(opcode, asio::buffer(payload));
}

// One frame with FIN, masked into wbuf_ in chunks so a large payload is
// never copied whole; the caller holds writeMutex_.
asio::awaitable<error_code> wsConn::writeFrame(ws::Opcode opcode, asio::const_buffer payload) {
    ws::FrameHeader header;
    header.opcode = static_cast<std::uint8_t>(opcode);
    header.length = payload.size();
    // Only clients mask. A failed key fetch returns no_random before anything is written.
    header.masked = role_ == ws::Role::client;
    if (header.masked) {
        auto key = nextMaskKey();
        if (!key) {
            co_return ws_errc::no_random;
        }
        header.mask = *key;
    }
    // The header is placed at the front of wbuf_ with the first chunk right after it. used drops
    // to 0 afterwards, so later chunks start at the buffer's beginning.
    std::size_t used = ws::encodeHeader(header, wbuf_.get());
    std::uint64_t offset = 0;
    // do-while, so an empty payload still sends its header. Example: a payload of 600 KiB goes out
    // as chunks of 256, 256 and 88 KiB, in three writes.
    do {
        const std::size_t chunk = asio::buffer_copy(asio::buffer(wbuf_.get() + used, writeChunk), payload);
        payload += chunk;
        if (header.masked) {
            ws::applyMask({wbuf_.get() + used, chunk}, header.mask, offset);
        }
        auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(wbuf_.get(), used + chunk), use_tuple);
        if (ec) {
            // The frame may be partly on the wire; every caller ends the connection or closes the
            // stream.
            co_return ec;
        }
        offset += chunk;
        used = 0;
    } while (offset < header.length);
    co_return error_code();
}

// True when the peer's close frame came.
asio::awaitable<bool> wsConn::awaitPeerClose() {
    // Data is discarded until the connection ends. peerCloseSeen_ tells the peer's close frame
    // apart from a transport failure or a protocol failure.
    auto guard = co_await readMutex_.lock();
    if (!guard) {
        co_return false;
    }
    std::uint8_t scratch[4096];
    while (!ended_) {
        if (frameLeft_ > 0) {
            // Errors are not checked here because readPayload ends the connection on failure,
            // which stops the loop.
            co_await readPayload(asio::buffer(scratch));
        } else {
            co_await nextFrame(Next::skip);
        }
    }
    co_return peerCloseSeen_;
}

std::optional<std::array<std::uint8_t, 4>> wsConn::nextMaskKey() {
    // Refills when fewer than 4 bytes remain, including on the first call when the pool is empty.
    // After a failed refill the pool is cleared, so the next call tries again.
    if (maskPoolUsed_ + 4 > maskPool_.size()) {
        maskPool_.resize(maskPoolSize);
        if (!platform::fillRandom(maskPool_)) {
            maskPool_.clear();
            return std::nullopt;
        }
        maskPoolUsed_ = 0;
    }
    std::array<std::uint8_t, 4> key;
    std::memcpy(key.data(), maskPool_.data() + maskPoolUsed_, 4);
    maskPoolUsed_ += 4;
    return key;
}

// The first reason wins. For example, after a peer's 1000 close has stored eof, Close's later
// end(closed) leaves Read still returning eof.
void wsConn::markEnded(error_code ec) {
    if (!ended_) {
        ended_ = true;
        endError_ = ec;
    }
}

// Records the reason and closes the transport, which is what stops a Read or Write blocked on it.
void wsConn::end(error_code ec) {
    markEnded(ec);
    stream_->close();
}

}  // namespace lanbeam
