// Pings: answering the peer's, sending our own, and the keep-alive task.
#include "skein/session.h"

#include <boost/asio/error.hpp>

namespace skein {

asio::awaitable<void> Session::sendPingReply(std::uint32_t id, TaskToken) {
    auto hdr = std::make_shared<header>();
    // The ACK reply carries the ping id in the length field, where handlePing reads it.
    hdr->encode(framePing, ACK, 0, id);
    // sendNoWait only waits for room in the queue, not for the write; a failure is logged and
    // nothing else.
    if (auto err = co_await sendNoWait(hdr)) {
        logf("[WARN] skein: failed to send ping reply: " + err.message());
    }
}

asio::awaitable<std::tuple<error_code, std::chrono::nanoseconds>> Session::Ping() {
    auto self = shared_from_this();
    co_return co_await cancelAsResult(ping());
}

asio::awaitable<std::tuple<error_code, std::chrono::nanoseconds>> Session::ping() {
    using result = std::tuple<error_code, std::chrono::nanoseconds>;
    auto w = waiters.acquire();
    pingWait waiting;
    waiting.waiter = w.get();
    const std::uint32_t id = pingID++;
    // The map points at this frame's stack record, so every return before an answer must remove it
    // through forget.
    pings[id] = &waiting;
    auto forget = [&] {
        // Erases only if the entry is still this call's, since handlePing may already have removed
        // it and a wrapped pingID can reuse the key.
        if (auto it = pings.find(id); it != pings.end() && it->second == &waiting) pings.erase(it);
    };

    auto hdr = std::make_shared<header>();
    hdr->encode(framePing, SYN, 0, id);
    if (auto err = co_await waitForSend(hdr, {})) {
        forget();
        co_return result{err, {}};
    }
    const time_point start = clock::now();
    // The answer has its own ConnectionWriteTimeout, counted from after the write.
    const time_point deadline = deadlineAfter(config.ConnectionWriteTimeout);
    for (;;) {
        if (waiting.answered) co_return result{error_code{}, clock::now() - start};
        if (shutdown) {
            forget();
            co_return result{errc::session_shutdown, {}};
        }
        const Wake wake = co_await w->waitOrCancel(deadline);
        // An answer that arrives with a deadline or cancel wake still counts as success.
        if (waiting.answered) continue;
        if (wake == Wake::deadline) {
            forget();
            co_return result{errc::timeout, {}};
        }
        if (wake == Wake::cancelled) {
            forget();
            co_return result{asio::error::operation_aborted, {}};
        }
    }
}

asio::awaitable<void> Session::keepaliveTask(TaskToken) {
    if (error_code err = co_await keepalive()) exitErr(err);
}

asio::awaitable<error_code> Session::keepalive() {
    auto w = waiters.acquire();
    for (;;) {
        const time_point next = deadlineAfter(config.KeepAliveInterval);
        // Sleeps until next; a wake from the shutdown broadcast ends the sleep only once shutdown
        // is set.
        while (!shutdown && co_await w->wait(next)) {
        }
        if (shutdown) co_return error_code{};

        auto [err, rtt] = co_await ping();
        if (!err) continue;
        if (err == errc::session_shutdown) co_return error_code{};
        logf("[ERR] skein: keepalive failed: " + err.message());
        // Any ping failure other than shutdown ends the session through exitErr.
        co_return errc::keepalive_timeout;
    }
}

}  // namespace skein
