/*
 * Carries a stream's outgoing data and control frames through its session and hands buffered
 * incoming bytes to readers. Read and Write run the internal read and writeAll through
 * cancelAsResult, so a caller's cancellation comes back as operation_aborted and never stops a
 * step halfway. read drains recvBuf and then may return credit through sendWindowUpdate. write
 * sends data frames no larger than sendWindow and waits on sendNotifyCh for more credit. Window
 * updates and FIN share controlHdr under controlHdrLock, while data frames use sendHdr under
 * sendLock; sendFlags puts SYN or ACK on the first of these frames and moves the state forward.
 */
#include "skein/stream.h"

#include <algorithm>

#include <boost/asio/error.hpp>

#include "skein/session.h"

namespace skein {

namespace {

// Stream treats a default-constructed time_point as "no deadline"; it becomes never, so the
// waiter's timer waits until woken.
time_point deadlineOf(Stream::time_point t) { return t == Stream::time_point{} ? never : t; }

// After these the abandoned entry may still be written and reported.
bool abandoned(const error_code& err) {
    return err == errc::session_shutdown || err == errc::connection_write_timeout;
}

}  // namespace

std::shared_ptr<Stream> newStream(std::shared_ptr<Session> session, std::uint32_t id, streamState state) {
    // The Private tag means a Stream can only be built by code that can name it, and this function
    // puts each one in a shared_ptr, which the shared_from_this calls below require.
    return std::make_shared<Stream>(Stream::Private{}, std::move(session), id, state);
}

Stream::Stream(Private, std::shared_ptr<Session> owner, std::uint32_t streamID, streamState initial)
    : recvWindow(initialStreamWindow),
      sendWindow(initialStreamWindow),
      id(streamID),
      session(std::move(owner)),
      state(initial),
      controlHdr(std::make_shared<header>()),
      controlErr(std::make_shared<ResultSlot>()),
      sendHdr(std::make_shared<header>()),
      sendErr(std::make_shared<ResultSlot>()) {}

Stream::~Stream() = default;

asio::any_io_executor Stream::get_executor() { return session->get_executor(); }

std::optional<std::string> Stream::RemoteAddr() const { return session->RemoteAddr(); }

asio::awaitable<std::tuple<error_code, std::size_t>> Stream::Read(asio::mutable_buffer buf) {
    // Holds the stream alive across every suspension, even if the caller drops its own reference
    // while the read waits.
    auto self = shared_from_this();
    co_return co_await cancelAsResult(read(buf));
}

// Reset is checked before eof, so a reset stream reports connection_reset even with bytes still
// buffered. After a FIN, buffered bytes are still handed out until recvBuf is empty, and only then
// eof. One pooled waiter serves every pass of the loop.
asio::awaitable<std::tuple<error_code, std::size_t>> Stream::read(asio::mutable_buffer buf) {
    using result = std::tuple<error_code, std::size_t>;
    std::optional<WaiterPool::Handle> w;
    for (;;) {
        if (state == stateReset) co_return result{errc::connection_reset, 0};
        if ((state == stateRemoteClose || state == stateClosed) && recvBuf.size() == 0) {
            co_return result{asio::error::eof, 0};
        }
        if (recvBuf.size() > 0) {
            const std::size_t n = recvBuf.take(buf);
            error_code err = co_await sendWindowUpdate();
            // The n bytes have already left recvBuf, so a session shutdown while sending credit
            // must not hide them; any other error is returned together with n.
            if (err == errc::session_shutdown) err = {};
            co_return result{err, n};
        }
        if (!w) w.emplace(session->waiters.acquire());
        // Enlisted for this pass only. readData, notifyWaiting and SetReadDeadline wake
        // recvNotifyCh, and the loop then checks state and recvBuf again.
        Enlist in(recvNotifyCh, **w);
        // readDeadline is read on each pass, so after SetReadDeadline wakes the list the wait
        // restarts with the new deadline.
        switch (co_await (*w)->waitOrCancel(deadlineOf(readDeadline))) {
        case Wake::woken: break;
        case Wake::deadline: co_return result{errc::timeout, 0};
        case Wake::cancelled: co_return result{asio::error::operation_aborted, 0};
        }
    }
}

asio::awaitable<std::tuple<error_code, std::size_t>> Stream::Write(asio::const_buffer data) {
    auto self = shared_from_this();
    co_return co_await cancelAsResult(writeAll(data));
}

asio::awaitable<std::tuple<error_code, std::size_t>> Stream::writeAll(asio::const_buffer data) {
    using result = std::tuple<error_code, std::size_t>;
    if (data.size() == 0) co_return result{error_code{}, 0};
    // sendLock is held for the whole Write so that frames of two Writes never interleave; tryLock
    // avoids a suspension when it is free.
    auto lock = sendLock.tryLock();
    if (!lock) lock.emplace(co_await sendLock.lock(session->waiters));

    std::size_t total = 0;
    while (total < data.size()) {
        // A frame in flight is finished, but no new one starts once the
        // caller gave up.
        if (total > 0 && co_await cancelled()) co_return result{asio::error::operation_aborted, total};
        // Each call sends at most sendWindow bytes. With 10000 bytes and a window of 4096, the
        // first call sends 4096 and leaves the window at 0; the next call waits for incrSendWindow
        // to add credit.
        auto [err, n] = co_await write(data + total);
        total += n;
        // On error, total counts only the bytes of frames whose send succeeded.
        if (err) co_return result{err, total};
    }
    co_return result{error_code{}, total};
}

asio::awaitable<std::tuple<error_code, std::size_t>> Stream::write(asio::const_buffer rest) {
    using result = std::tuple<error_code, std::size_t>;
    std::optional<WaiterPool::Handle> w;
    for (;;) {
        // RemoteClose is not listed, so a half-closed stream can still send after the peer's FIN.
        if (state == stateLocalClose || state == stateClosed) co_return result{errc::stream_closed, 0};
        if (state == stateReset) co_return result{errc::connection_reset, 0};
        if (sendWindow > 0) break;
        if (!w) w.emplace(session->waiters.acquire());
        Enlist in(sendNotifyCh, **w);
        switch (co_await (*w)->waitOrCancel(deadlineOf(writeDeadline))) {
        case Wake::woken: break;
        case Wake::deadline: co_return result{errc::timeout, 0};
        case Wake::cancelled: co_return result{asio::error::operation_aborted, 0};
        }
    }
    w.reset();

    // Called only once credit is there, so any SYN or ACK goes onto the frame encoded next.
    const std::uint16_t flags = sendFlags();
    // The frame size is the smaller of credit and what remains, for example min(4096, 10000) =
    // 4096; it fits the header's 32-bit length because sendWindow is 32-bit.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(sendWindow, rest.size()));
    sendHdr->encode(frameData, flags, id, n);
    if (auto err = co_await session->waitForSendErr(sendHdr, asio::buffer(rest.data(), n), sendErr)) {
        if (abandoned(err)) {
            sendHdr = std::make_shared<header>();
            sendErr = std::make_shared<ResultSlot>();
        }
        co_return result{err, 0};
    }
    // Credit is spent only after the session reports the frame sent; a failed send returns 0 bytes
    // and leaves the window as it was.
    sendWindow -= n;
    co_return result{error_code{}, n};
}

// The first outgoing frame of a stream carries SYN when it was opened here, or ACK when the peer
// opened it. Because the state changes, later calls return 0, so call it only when a frame is
// actually being encoded.
std::uint16_t Stream::sendFlags() {
    switch (state) {
    case stateInit:
        state = stateSYNSent;
        return SYN;
    case stateSYNReceived:
        state = stateEstablished;
        return ACK;
    default:
        return 0;
    }
}

asio::awaitable<error_code> Stream::sendWindowUpdate() {
    auto self = shared_from_this();
    auto lock = controlHdrLock.tryLock();
    if (!lock) lock.emplace(co_await controlHdrLock.lock(session->waiters));

    const std::uint16_t flags = sendFlags();
    const std::uint32_t max = session->config.MaxStreamWindowSize;
    const auto buffered = static_cast<std::uint32_t>(recvBuf.size());
    // Credit to return is the room left in a full window. For example, with max 262144, 0 bytes
    // buffered and recvWindow 100000, delta is 162144, which is above 131072, so an update is
    // sent. With recvWindow 200000, delta is 62144 and nothing is sent unless flags are due.
    const std::uint32_t delta = max - buffered - recvWindow;
    // Credit goes out in steps of half a window, unless flags must go now.
    if (delta < max / 2 && flags == 0) co_return error_code{};
    // Raised while controlHdrLock is still held, so a later caller computes its delta against the
    // new window and the same credit is not granted twice.
    recvWindow += delta;

    controlHdr->encode(frameWindowUpdate, flags, id, delta);
    // A window-update frame has no payload; its length field carries delta.
    error_code err = co_await session->waitForSendErr(controlHdr, {}, controlErr);
    if (abandoned(err)) {
        controlHdr = std::make_shared<header>();
        controlErr = std::make_shared<ResultSlot>();
    }
    co_return err;
}

asio::awaitable<error_code> Stream::sendClose() {
    auto self = shared_from_this();
    // Unlike sendWindowUpdate, this does not try tryLock first; it always waits its turn for
    // controlHdr.
    auto lock = co_await controlHdrLock.lock(session->waiters);
    // FIN goes as a window update with zero credit. sendFlags adds SYN or ACK when no frame has
    // gone out yet, so a stream closed before sending data still opens or acknowledges.
    controlHdr->encode(frameWindowUpdate, static_cast<std::uint16_t>(sendFlags() | FIN), id, 0);
    error_code err = co_await session->waitForSendErr(controlHdr, {}, controlErr);
    if (abandoned(err)) {
        controlHdr = std::make_shared<header>();
        controlErr = std::make_shared<ResultSlot>();
    }
    co_return err;
}

asio::awaitable<void> Stream::sendReset() {
    auto self = shared_from_this();
    // After any data frame that a Write is sending, never inside it.
    auto lock = co_await sendLock.lock(session->waiters);
    // A header of its own, not controlHdr, so the reset needs no controlHdrLock and shares no
    // buffer with a pending window update or FIN.
    auto hdr = std::make_shared<header>();
    hdr->encode(frameWindowUpdate, RST, id, 0);
    co_await session->sendNoWait(hdr);
}

void Stream::SetDeadline(time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
}

void Stream::SetReadDeadline(time_point t) {
    readDeadline = t;
    // Waking blocked readers makes them start their wait again with the new deadline.
    wakeAll(recvNotifyCh);
}

void Stream::SetWriteDeadline(time_point t) {
    writeDeadline = t;
    wakeAll(sendNotifyCh);
}

}  // namespace skein
