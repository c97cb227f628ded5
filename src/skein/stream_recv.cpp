// What the session's receive task hands to a stream.
#include <string>

#include <boost/asio/error.hpp>

#include "skein/session.h"
#include "skein/stream.h"

namespace skein {

// Flags are handled before the payload, so a FIN or RST that arrives with data changes state
// first; an error from the flags returns before the payload is read.
asio::awaitable<error_code> Stream::readData(const header& hdr, std::uint16_t flags, BufReader& reader) {
    const std::uint32_t length = hdr.Length();
    if (flags != 0) {
        if (auto err = co_await processFlags(flags)) co_return err;
    }
    if (length == 0) co_return error_code{};
    // For example, with recvWindow 1000 a 1500-byte frame fails here before any payload is read.
    if (length > recvWindow) {
        session->logf("[ERR] skein: receive window exceeded (stream: " + std::to_string(id) +
                      ", remain: " + std::to_string(recvWindow) + ", recv: " + std::to_string(length) + ")");
        co_return errc::recv_window_exceeded;
    }
    // Readers only see the payload once it is whole, together with the
    // smaller window.
    auto [ec, n] = co_await reader.readFull(recvBuf.prepare(length));
    if (ec) {
        // The header promised length bytes, so an end of connection in the middle of the payload
        // is reported as unexpected_eof, not as a normal eof.
        if (ec == asio::error::eof) ec = errc::unexpected_eof;
        session->logf("[ERR] skein: Failed to read stream data: " + ec.message());
        co_return ec;
    }
    recvBuf.commit(n);
    recvWindow -= static_cast<std::uint32_t>(n);
    wakeAll(recvNotifyCh);
    co_return error_code{};
}

asio::awaitable<error_code> Stream::incrSendWindow(const header& hdr, std::uint16_t flags) {
    const std::uint32_t length = hdr.Length();
    if (flags != 0) {
        if (auto err = co_await processFlags(flags)) co_return err;
    }
    // For example, a writer that waits with a window of 0 is woken by an update of 4096 and may
    // then send 4096 bytes.
    sendWindow += length;
    wakeAll(sendNotifyCh);
    co_return error_code{};
}

// Flags are handled in the order ACK, FIN, RST. A frame with ACK and FIN on a SYNSent stream first
// establishes it and then marks it remote-closed; RST moves any state to Reset.
asio::awaitable<error_code> Stream::processFlags(std::uint16_t flags) {
    auto self = shared_from_this();
    bool finished = false;
    if (flags & ACK) {
        if (state == stateSYNSent) state = stateEstablished;
        wakeAll(establishCh);
        co_await session->establishStream(id);
    }
    if (flags & FIN) {
        switch (state) {
        case stateSYNSent:
        case stateSYNReceived:
        case stateEstablished:
            state = stateRemoteClose;
            notifyWaiting();
            break;
        case stateLocalClose:
            state = stateClosed;
            finished = true;
            notifyWaiting();
            break;
        default:
            // A FIN in Init, RemoteClose, Closed or Reset is returned as an error to the receive
            // task.
            session->logf("[ERR] skein: unexpected FIN flag in state " + std::to_string(state));
            co_return errc::unexpected_flag;
        }
    }
    if (flags & RST) {
        state = stateReset;
        finished = true;
        notifyWaiting();
    }
    if (finished) {
        // The stream has ended, so its close timer must not send a reset later.
        stopCloseTimer();
        co_await session->closeStream(id);
    }
    co_return error_code{};
}

}  // namespace skein
