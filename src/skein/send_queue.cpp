/*
 * Runs a 64-slot ring indexed by ever-growing tickets (slot = ticket % 64) plus a line of senders
 * waiting for room. pop frees a slot and at once pushes the first waiting sender's entry into it,
 * so entries reach the send loop in the order send was called.
 */
#include "skein/send_queue.h"

#include "skein/errors.h"

namespace skein {

asio::awaitable<std::tuple<error_code, std::uint64_t>> SendQueue::send(sendReady entry,
                                                                       const Deadline& deadline,
                                                                       Waiter& waiter) {
    if (shutdown_) co_return std::tuple{make_error_code(errc::session_shutdown), std::uint64_t{0}};
    // The fast path needs an empty line as well as room, so a new sender never overtakes one
    // already waiting.
    if (!full() && line_.empty()) co_return std::tuple{error_code{}, push(std::move(entry))};

    Pending pending;
    pending.waiter = &waiter;
    pending.entry = std::move(entry);
    line_.push_back(pending);
    for (;;) {
        co_await waiter.wait();
        // Being queued is checked first: an entry placed by pop counts as sent even if shutdown or
        // the deadline came at the same time.
        if (pending.queued) co_return std::tuple{error_code{}, pending.ticket};
        if (shutdown_) co_return std::tuple{make_error_code(errc::session_shutdown), std::uint64_t{0}};
        if (deadline.passed()) {
            co_return std::tuple{make_error_code(errc::connection_write_timeout), std::uint64_t{0}};
        }
    }
}

asio::awaitable<std::optional<sendReady>> SendQueue::receive(Waiter& waiter) {
    for (;;) {
        // What is queued goes out first: above all the go-away that a
        // protocol error queues just before it ends the session.
        if (size() > 0) co_return pop();
        if (shutdown_) co_return std::nullopt;
        receiver_ = &waiter;
        co_await waiter.wait();
        receiver_ = nullptr;
    }
}

std::optional<sendReady> SendQueue::tryReceive() {
    if (size() == 0) return std::nullopt;
    return pop();
}

void SendQueue::abandon(std::uint64_t ticket) {
    // Example: with head 130 and tail 140, ticket 135 is still queued, in slot 135 % 64 = 7.
    if (ticket < head_ || ticket >= tail_) return;  // already taken by the send loop
    sendReady& entry = ring_[ticket % capacity];
    if (entry.Body.size() == 0 || !entry.ownBody.empty()) return;
    const auto* bytes = static_cast<const std::uint8_t*>(entry.Body.data());
    entry.ownBody.assign(bytes, bytes + entry.Body.size());
    entry.Body = boost::asio::buffer(entry.ownBody);
}

std::uint64_t SendQueue::push(sendReady&& entry) {
    std::uint64_t ticket = tail_++;
    ring_[ticket % capacity] = std::move(entry);
    if (receiver_) receiver_->wake();
    return ticket;
}

sendReady SendQueue::pop() {
    sendReady entry = std::move(ring_[head_ % capacity]);
    // Resetting the slot releases its header and result slot now rather than when the slot is
    // reused.
    ring_[head_ % capacity] = sendReady{};
    ++head_;
    // The room goes to the first sender in line.
    if (Pending* next = line_.pop_front()) {
        next->ticket = push(std::move(next->entry));
        next->queued = true;
        next->waiter->wake();
    }
    return entry;
}

}  // namespace skein
