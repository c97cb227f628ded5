// The session's send queue (sendCh): the only road to the connection. At most
// 64 frames wait for the send loop; senders beyond that wait in line, in order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "skein/header.h"
#include "skein/wait.h"

namespace skein {

using error_code = boost::system::error_code;

// The send loop stops gathering queued frames into one write once it holds
// this many bytes; a single larger frame still goes out whole.
inline constexpr std::size_t sendBatchLimit = 256 * 1024;

// A one-slot result queue: where the send loop reports the outcome of a
// write. A report that finds the slot full is dropped.
struct ResultSlot {
    std::optional<error_code> value;
    Waiter* waiter = nullptr;  // the task waiting for the result, if any

    void report(error_code ec) {
        if (value) return;
        value = ec;
        if (waiter) waiter->wake();
    }
};

// One entry of the send queue.
struct sendReady {
    std::shared_ptr<header> Hdr;
    boost::asio::const_buffer Body;       // the sender's bytes until the send loop copies them
    std::vector<std::uint8_t> ownBody;    // a private copy, once the sender gave up waiting
    std::shared_ptr<ResultSlot> Err;      // none for sends that do not wait
};

class SendQueue {
public:
    static constexpr std::size_t capacity = 64;

    // shutdown: the session's flag; once set, nothing more is queued or received.
    explicit SendQueue(const bool& shutdown) : shutdown_(shutdown) {}
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Queues the entry, waiting in line for room until the deadline (which
    // wakes the waiter when it passes). Returns the entry's ticket, for
    // abandon(), or connection write timeout or session shutdown, in which
    // case nothing was queued.
    asio::awaitable<std::tuple<error_code, std::uint64_t>> send(sendReady entry, const Deadline& deadline,
                                                                Waiter& waiter);
    // The next entry for the send loop, or none once the session has shut
    // down and nothing is queued.
    asio::awaitable<std::optional<sendReady>> receive(Waiter& waiter);
    // The next entry if one is queued, without waiting: how the send loop
    // gathers what piled up while it was writing.
    std::optional<sendReady> tryReceive();
    // The sender of the ticket's entry stopped waiting: if the entry is still
    // queued, it keeps its own copy of the body from now on.
    void abandon(std::uint64_t ticket);

    std::size_t size() const { return static_cast<std::size_t>(tail_ - head_); }

private:
    struct Pending : Linked<Pending> {
        Waiter* waiter = nullptr;
        sendReady entry;
        bool queued = false;
        std::uint64_t ticket = 0;
    };

    bool full() const { return size() == capacity; }
    std::uint64_t push(sendReady&& entry);
    sendReady pop();

    std::array<sendReady, capacity> ring_;
    std::uint64_t head_ = 0;  // ticket of the oldest queued entry
    std::uint64_t tail_ = 0;  // ticket of the next entry
    List<Pending> line_;
    Waiter* receiver_ = nullptr;
    const bool& shutdown_;
};

}  // namespace skein
