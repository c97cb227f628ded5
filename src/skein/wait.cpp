/*
 * Implements skein's single-threaded wait tools. A Waiter parks on its own steady_timer and is
 * woken by cancelling it, and woken_ keeps a wake that arrived before the wait began. WaiterPool
 * reuses Waiters by slot index. DeadlineQueue runs one watcher task that wakes entries in deadline
 * order. Event wakes its list once and stays fired, and AsyncMutex passes ownership straight to
 * the next Ticket in line when it is unlocked.
 */
#include "skein/wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skein {

asio::awaitable<bool> Waiter::wait(time_point deadline) {
    // The empty cancellation slot keeps the caller's cancellation away from the timer; a timer
    // aborted without woken_ set just waits again.
    while (!woken_) {
        timer_.expires_at(deadline);
        waiting_ = true;
        auto [ec] = co_await timer_.async_wait(
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
        waiting_ = false;
        if (!ec) break;  // the deadline passed
    }
    // The wake is consumed, so the next wait starts fresh.
    bool woken = woken_;
    woken_ = false;
    co_return woken;
}

asio::awaitable<Wake> Waiter::waitOrCancel(time_point deadline) {
    if (!woken_) {
        timer_.expires_at(deadline);
        waiting_ = true;
        auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        waiting_ = false;
        // An aborted timer without woken_ set means the caller's cancellation reached it; no error
        // means the deadline passed.
        if (!woken_) co_return ec ? Wake::cancelled : Wake::deadline;
    }
    // Also reached when the wake came before the wait began, without touching the timer.
    woken_ = false;
    co_return Wake::woken;
}

void Waiter::wake() {
    woken_ = true;
    // When nobody waits, woken_ alone is enough: the next wait sees it and returns without arming
    // the timer.
    if (waiting_) timer_.cancel();
}

void wakeAll(WaitList& list) {
    list.forEach([](Waiter& w) { w.wake(); });
}

WaiterPool::Handle WaiterPool::acquire() {
    std::size_t index;
    if (free_.empty()) {
        index = slots_.size();
        // Waiters sit behind unique_ptr, so their addresses stay fixed when slots_ grows; Handles
        // refer to them by index.
        slots_.push_back({std::make_unique<Waiter>(ex_), false});
    } else {
        index = free_.back();
        free_.pop_back();
    }
    slots_[index].inUse = true;
    // Clears any wake left over from the slot's previous user.
    slots_[index].waiter->reset();
    return Handle(this, index);
}

void WaiterPool::release(std::size_t index) {
    slots_[index].inUse = false;
    // Taken out of any wait list, so wakes meant for the old user cannot reach the next one.
    slots_[index].waiter->unlink();
    free_.push_back(index);
}

void WaiterPool::wakeAll() {
    for (auto& slot : slots_) {
        if (slot.inUse) slot.waiter->wake();
    }
}

void DeadlineQueue::add(Entry& entry) {
    entries_.insertSorted(entry, [](const Entry& a, const Entry& b) { return a.deadline < b.deadline; });
    // A watcher that wakes before this deadline anyway looks at it then.
    if (entry.deadline < wakeAt_) watcher_.wake();
}

asio::awaitable<void> DeadlineQueue::run() {
    while (!stopped_) {
        // With entries at now+5s and now+10s, the watcher sleeps until the first, wakes it, then
        // sleeps until the second. An earlier deadline added meanwhile wakes the watcher through
        // add.
        const time_point next = entries_.empty() ? never : entries_.front()->deadline;
        if (clock::now() < next) {
            wakeAt_ = next;
            co_await watcher_.wait(next);
            wakeAt_ = never;
            continue;
        }
        // Every entry already due is popped before its waiter is woken, so it leaves the list
        // first.
        while (!entries_.empty() && entries_.front()->deadline <= clock::now()) {
            entries_.pop_front()->waiter->wake();
        }
    }
}

void DeadlineQueue::stop() {
    stopped_ = true;
    watcher_.wake();
}

void Event::fire() {
    fired_ = true;
    wakeAll(waiters_);
}

asio::awaitable<void> Event::wait(WaiterPool& pool) {
    // Already fired: returns without taking a waiter.
    if (fired_) co_return;
    auto w = pool.acquire();
    Enlist in(waiters_, *w);
    while (!fired_) co_await w->wait();
}

asio::awaitable<bool> Event::waitOrCancel(WaiterPool& pool) {
    if (fired_) co_return true;
    auto w = pool.acquire();
    Enlist in(waiters_, *w);
    while (!fired_) {
        if (co_await w->waitOrCancel() == Wake::cancelled) co_return false;
    }
    co_return true;
}

std::optional<AsyncMutex::Guard> AsyncMutex::tryLock() {
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock(WaiterPool& pool) {
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    auto w = pool.acquire();
    Ticket ticket;
    ticket.waiter = w.get();
    line_.push_back(ticket);
    while (!ticket.granted) co_await w->wait();
    co_return Guard(this);
}

void AsyncMutex::unlock() {
    // Hand the mutex straight to the first in line, so nobody overtakes it.
    if (Ticket* next = line_.pop_front()) {
        next->granted = true;
        next->waiter->wake();
        return;
    }
    locked_ = false;
}

}  // namespace skein
