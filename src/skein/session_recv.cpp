// The receive task: reads every frame and hands it to its stream or handler.
#include <string>

#include <boost/asio/error.hpp>

#include "skein/session.h"
#include "skein/stream.h"

namespace skein {

namespace {

// Failures that only say the connection was closed are not worth a log line.
// The known values are recognised as such; the texts catch the rest.
bool quietReadError(const error_code& ec) {
    // Known closed-connection codes are matched first.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        ec == asio::error::connection_reset) {
        return true;
    }
    const std::string text = ec.message();
    // Other errors are judged by substring of their message text.
    return text.find("closed") != std::string::npos || text.find("reset by peer") != std::string::npos;
}

std::shared_ptr<header> refusal(std::uint32_t id) {
    auto hdr = std::make_shared<header>();
    // Refuses a stream with a window update flagged RST and zero length.
    hdr->encode(frameWindowUpdate, RST, id, 0);
    return hdr;
}

}  // namespace

asio::awaitable<void> Session::recv() {
    error_code err = co_await recvLoop();
    // recvDoneCh fires before exitErr, so the finishClose it may spawn finds it already set; a
    // clean eof also becomes the shutdown reason unless one is recorded.
    recvDoneCh.fire();
    exitErr(err);
}

asio::awaitable<error_code> Session::recvLoop() {
    for (;;) {
        // Bytes already buffered complete the header without suspending.
        if (!bufRead.tryReadFull(recvHdr.buffer())) {
            auto [ec, n] = co_await bufRead.readFull(recvHdr.buffer());
            if (ec) {
                // An eof after part of a header becomes unexpected_eof; an eof at a frame boundary
                // stays eof and is not logged.
                if (ec == asio::error::eof && n > 0) ec = errc::unexpected_eof;
                // Once the session closed the connection itself, a read cut
                // short is expected, whatever error the platform reports for it.
                if (ec != asio::error::eof && !shutdown && !quietReadError(ec)) {
                    logf("[ERR] skein: Failed to read header: " + ec.message());
                }
                co_return ec;
            }
        }
        if (recvHdr.Version() != protoVersion) {
            logf("[ERR] skein: Invalid protocol version: " + std::to_string(recvHdr.Version()));
            co_return errc::invalid_protocol_version;
        }
        error_code err;
        switch (recvHdr.MsgType()) {
        case frameData:
        case frameWindowUpdate: err = co_await handleStreamMessage(recvHdr); break;
        case framePing: err = handlePing(recvHdr); break;
        case frameGoAway: err = handleGoAway(recvHdr); break;
        // An unknown type ends the session without sending a go-away.
        default: co_return errc::invalid_msg_type;
        }
        if (err) co_return err;
    }
}

asio::awaitable<error_code> Session::handleStreamMessage(const header& hdr) {
    const std::uint8_t type = hdr.MsgType();
    const std::uint16_t flags = hdr.Flags();
    const std::uint32_t id = hdr.StreamID();
    const std::uint32_t length = hdr.Length();

    // A SYN registers the stream first, so the same frame's window or data reaches it.
    if (flags & SYN) {
        if (auto err = co_await incomingStream(id)) co_return err;
    }
    std::shared_ptr<Stream> stream;
    if (auto it = streams.find(id); it != streams.end()) stream = it->second;

    if (stream) {
        error_code err;
        if (type == frameWindowUpdate) {
            err = co_await stream->incrSendWindow(hdr, flags);
        } else {
            err = co_await stream->readData(hdr, flags, bufRead);
        }
        if (err) {
            // A stream-level error queues a protocol-error go-away, then ends the session with the
            // stream's error.
            if (auto sendErr = co_await sendNoWait(goAway(goAwayCodeProtocolError))) {
                logf("[WARN] skein: failed to send go away: " + sendErr.message());
            }
            co_return err;
        }
        co_return error_code{};
    }

    // Data for an unknown stream is skipped by its length so the next header is read at the right
    // offset; a discard failure is only logged.
    if (type == frameData && length > 0) {
        logf("[WARN] skein: Discarding data for stream: " + std::to_string(id));
        auto [ec, n] = co_await bufRead.discard(length);
        if (ec) logf("[ERR] skein: Failed to discard data: " + ec.message());
        co_return error_code{};
    }
    logf("[WARN] skein: frame for missing stream: " + hdr.String());
    co_return error_code{};
}

asio::awaitable<error_code> Session::incomingStream(std::uint32_t id) {
    // After this side has sent a go-away, every new stream is refused.
    if (localGoAway) co_return co_await sendNoWait(refusal(id));

    auto stream = newStream(shared_from_this(), id, stateSYNReceived);
    auto lock = co_await streamLock.lock(waiters);
    if (streams.contains(id)) {
        logf("[ERR] skein: duplicate stream declared");
        if (auto err = co_await sendNoWait(goAway(goAwayCodeProtocolError))) {
            logf("[WARN] skein: failed to send go away: " + err.message());
        }
        co_return errc::duplicate_stream;
    }
    streams.emplace(id, stream);
    // Example: with AcceptBacklog 4 and four streams still unaccepted, a fifth is removed again
    // and refused with RST.
    if (static_cast<std::int64_t>(acceptCh.size()) < config.AcceptBacklog) {
        acceptCh.push_back(std::move(stream));
        wakeAll(acceptWaiters);
        co_return error_code{};
    }
    logf("[WARN] skein: backlog exceeded, forcing connection reset");
    streams.erase(id);
    co_return co_await sendNoWait(refusal(id));
}

error_code Session::handlePing(const header& hdr) {
    // The ping id travels in the length field.
    const std::uint32_t id = hdr.Length();
    if (hdr.Flags() & SYN) {
        // Answered from a task of its own: the receive loop never waits for room.
        spawn(sendPingReply(id, newTask()));
        return {};
    }
    if (auto it = pings.find(id); it != pings.end()) {
        // answered is set before the wake so ping sees it; erasing makes a repeated ACK a no-op.
        it->second->answered = true;
        it->second->waiter->wake();
        pings.erase(it);
    }
    return {};
}

error_code Session::handleGoAway(const header& hdr) {
    // A normal go-away only stops new streams opening here; every other code ends the session.
    switch (hdr.Length()) {
    case goAwayCodeNormal:
        remoteGoAway = true;
        return {};
    case goAwayCodeProtocolError:
        logf("[ERR] skein: received protocol error go away");
        return errc::go_away_protocol_error;
    case goAwayCodeInternalError:
        logf("[ERR] skein: received internal error go away");
        return errc::go_away_internal_error;
    default:
        logf("[ERR] skein: received unexpected go away");
        return errc::go_away_unexpected;
    }
}

}  // namespace skein
