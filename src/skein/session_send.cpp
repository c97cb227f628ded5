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
        sendBuf.clear();
        auto entry = co_await sendCh.receive(*w);
        if (!entry) co_return error_code{};

        // Copy the body before anything else: from here on the sender may give
        // up and free its bytes, and nothing is left in the queue to copy.
        if (entry->Body.size() > 0) {
            const auto* bytes = static_cast<const std::uint8_t*>(entry->Body.data());
            sendBuf.insert(sendBuf.end(), bytes, bytes + entry->Body.size());
            entry->Body = {};
            entry->ownBody = {};
        }
        auto report = [&](error_code ec) {
            if (entry->Err) entry->Err->report(ec);
        };
        if (entry->Hdr) {
            // With a body to follow, the connection may send both together.
            std::tuple<error_code, std::size_t> written;
            if (sendBuf.empty()) {
                written = co_await conn->Write(entry->Hdr->buffer());
            } else {
                written = co_await conn->WriteMore(entry->Hdr->buffer());
            }
            if (auto ec = std::get<0>(written)) {
                logf("[ERR] skein: Failed to write header: " + ec.message());
                report(ec);
                co_return ec;
            }
        }
        if (!sendBuf.empty()) {
            auto [ec, n] = co_await conn->Write(asio::buffer(sendBuf));
            if (ec) {
                logf("[ERR] skein: Failed to write body: " + ec.message());
                report(ec);
                co_return ec;
            }
        }
        report({});
    }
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
