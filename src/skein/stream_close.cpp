// How a stream ends: Close, the close time-out, resets and the session's end.
#include "skein/session.h"
#include "skein/stream.h"

namespace skein {

// Close reports success whatever close() met, including a failed FIN send, and cancellation cannot
// stop it partway.
asio::awaitable<error_code> Stream::Close() {
    auto self = shared_from_this();
    co_await cancelAsResult(close());
    co_return error_code{};
}

// An open stream moves to LocalClose and may start the close timer, which forces the end if the
// peer never answers. RemoteClose moves to Closed, and the stream is removed from the session
// after the FIN. Init, LocalClose, Closed and Reset return without sending anything.
asio::awaitable<void> Stream::close() {
    bool finished = false;
    switch (state) {
    case stateSYNSent:
    case stateSYNReceived:
    case stateEstablished:
        state = stateLocalClose;
        if (session->config.StreamCloseTimeout > std::chrono::nanoseconds::zero()) startCloseTimer();
        break;
    case stateRemoteClose:
        state = stateClosed;
        finished = true;
        break;
    default:
        co_return;
    }
    co_await sendClose();
    // Wakes a waiting Write so it sees the new state and returns stream_closed.
    notifyWaiting();
    if (finished) co_await session->closeStream(id);
}

void Stream::forceClose() {
    state = stateClosed;
    // A pending close timer would only keep the executor busy: its reset
    // could reach no peer once the session is gone.
    stopCloseTimer();
    notifyWaiting();
}

void Stream::notifyWaiting() {
    wakeAll(recvNotifyCh);
    wakeAll(sendNotifyCh);
    wakeAll(establishCh);
}

void Stream::startCloseTimer() {
    closeTimer.pending = true;
    const time_point deadline = deadlineAfter(session->config.StreamCloseTimeout);
    session->spawn(runCloseTimer(shared_from_this(), session->newTask(), deadline));
}

void Stream::stopCloseTimer() {
    closeTimer.pending = false;
    if (closeTimer.waiter) closeTimer.waiter->wake();
}

asio::awaitable<void> Stream::runCloseTimer(std::shared_ptr<Stream> self, Session::TaskToken,
                                            time_point deadline) {
    bool expired = false;
    {
        auto w = self->session->waiters.acquire();
        self->closeTimer.waiter = w.get();
        while (self->closeTimer.pending && !expired) expired = !co_await w->wait(deadline);
        self->closeTimer.waiter = nullptr;
    }
    // The timer was stopped before or at expiry, for example by the peer's FIN or RST, so no reset
    // is sent.
    if (!self->closeTimer.pending) co_return;
    self->closeTimer.pending = false;
    co_await self->closeTimeout();
}

asio::awaitable<void> Stream::closeTimeout() {
    forceClose();
    co_await session->closeStream(id);
    // sendReset takes sendLock, so the RST goes after any data frame still being sent.
    co_await sendReset();
}

asio::awaitable<void> Stream::abortOpen() {
    state = stateReset;
    stopCloseTimer();
    notifyWaiting();
    co_await session->closeStream(id);
    co_await sendReset();
}

}  // namespace skein
