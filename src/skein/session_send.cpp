// The send task and the ways to reach it: the only writer of the connection.
#include "skein/session.h"

namespace skein {

asio::awaitable<void> Session::send() {
    error_code err = co_await sendLoop();
    sendDoneCh.fire();
    if (err) exitErr(err);
}

asio::awaitable<error_code> Session::sendLoop() {
    auto w = waiters.acquire();
    for (;;) {
        auto entry = co_await sendCh.receive(*w);
        if (!entry) co_return error_code{};
        sendBuf.clear();
        bool withBody = false;
        // Whatever else piled up while the last write ran goes out in the
        // same write: one system call (one WebSocket message) for a run of
        // frames instead of one or two for each.
        do {
            withBody = takeForSend(*entry) || withBody;
        } while (sendBuf.size() < sendBatchLimit && (entry = sendCh.tryReceive()));

        error_code ec;
        if (!sendBuf.empty()) {
            auto [written, n] = co_await conn->Write(asio::buffer(sendBuf));
            ec = written;
        }
        if (ec) {
            // Named for what the failed write carried.
            logf((withBody ? "[ERR] skein: Failed to write body: " : "[ERR] skein: Failed to write header: ") +
                 ec.message());
        }
        for (const auto& slot : sendSlots) slot->report(ec);
        sendSlots.clear();
        if (ec) co_return ec;
    }
}

bool Session::takeForSend(sendReady& entry) {
    if (entry.Hdr) sendBuf.insert(sendBuf.end(), entry.Hdr->bytes.begin(), entry.Hdr->bytes.end());
    // The body is copied now: from here on its sender may give up and free
    // its bytes, and nothing is left in the queue to copy them.
    const bool withBody = entry.Body.size() > 0;
    if (withBody) {
        const auto* bytes = static_cast<const std::uint8_t*>(entry.Body.data());
        sendBuf.insert(sendBuf.end(), bytes, bytes + entry.Body.size());
    }
    if (entry.Err) sendSlots.push_back(std::move(entry.Err));
    entry = sendReady{};
    return withBody;
}

asio::awaitable<void> Session::runDeadlines(TaskToken) { co_await sendDeadlines.run(); }

asio::awaitable<error_code> Session::waitForSendErr(std::shared_ptr<header> hdr, asio::const_buffer body,
                                                    std::shared_ptr<ResultSlot> errSlot) {
    auto self = shared_from_this();
    auto w = waiters.acquire();
    // One limit for both phases: finding room, and the write itself.
    const Deadline deadline(sendDeadlines, *w, deadlineAfter(config.ConnectionWriteTimeout));
    // Named, not a braced temporary: g++ 12 destroys aggregate temporaries
    // of a co_await expression twice.
    sendReady entry{std::move(hdr), body, {}, errSlot};
    auto [queueErr, ticket] = co_await sendCh.send(std::move(entry), deadline, *w);
    if (queueErr) co_return queueErr;

    errSlot->waiter = w.get();
    for (;;) {
        if (errSlot->value) {
            error_code result = *errSlot->value;
            errSlot->value.reset();
            errSlot->waiter = nullptr;
            co_return result;
        }
        error_code giveUp;
        if (shutdown) {
            giveUp = errc::session_shutdown;
        } else {
            co_await w->wait();
            if (!errSlot->value && deadline.passed()) giveUp = errc::connection_write_timeout;
        }
        if (giveUp) {
            // The entry may still be written; it must not read the caller's
            // bytes after this, nor wake a waiter that is gone.
            errSlot->waiter = nullptr;
            sendCh.abandon(ticket);
            co_return giveUp;
        }
    }
}

asio::awaitable<error_code> Session::waitForSend(std::shared_ptr<header> hdr, asio::const_buffer body) {
    co_return co_await waitForSendErr(std::move(hdr), body, std::make_shared<ResultSlot>());
}

asio::awaitable<error_code> Session::sendNoWait(std::shared_ptr<header> hdr) {
    auto self = shared_from_this();
    auto w = waiters.acquire();
    const Deadline deadline(sendDeadlines, *w, deadlineAfter(config.ConnectionWriteTimeout));
    sendReady entry{std::move(hdr), {}, {}, nullptr};
    auto [err, ticket] = co_await sendCh.send(std::move(entry), deadline, *w);
    co_return err;
}

std::shared_ptr<header> Session::goAway(std::uint32_t code) {
    localGoAway = true;
    auto hdr = std::make_shared<header>();
    hdr->encode(frameGoAway, 0, 0, code);
    return hdr;
}

}  // namespace skein
