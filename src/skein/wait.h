// How coroutines on one thread wait for each other: a wake-up with a
// deadline, lists of waiting tasks, a pool of reusable waiters, one-shot
// events and a first-come-first-served mutex. Nothing here is thread-safe:
// a session and its streams live on one executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace skein {

namespace asio = boost::asio;

template <class T>
class List;

// Base of an element of an intrusive List; an element is in one list at most
// and leaves it when destroyed.
template <class T>
class Linked {
public:
    Linked() = default;
    Linked(const Linked&) = delete;
    Linked& operator=(const Linked&) = delete;
    ~Linked() { unlink(); }

    bool linked() const { return list_ != nullptr; }
    void unlink() {
        if (list_) list_->remove(static_cast<T&>(*this));
    }

private:
    friend class List<T>;
    Linked* prev_ = nullptr;
    Linked* next_ = nullptr;
    List<T>* list_ = nullptr;
};

template <class T>
class List {
public:
    List() = default;
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    ~List() {
        while (head_) remove(*front());
    }

    bool empty() const { return head_ == nullptr; }
    T* front() const { return static_cast<T*>(head_); }

    void push_back(T& item) {
        Linked<T>& x = item;
        if (x.list_) x.list_->remove(item);
        x.list_ = this;
        x.prev_ = tail_;
        x.next_ = nullptr;
        (tail_ ? tail_->next_ : head_) = &x;
        tail_ = &x;
    }

    void remove(T& item) {
        Linked<T>& x = item;
        if (x.list_ != this) return;
        (x.prev_ ? x.prev_->next_ : head_) = x.next_;
        (x.next_ ? x.next_->prev_ : tail_) = x.prev_;
        x.prev_ = x.next_ = nullptr;
        x.list_ = nullptr;
    }

    T* pop_front() {
        T* item = front();
        if (item) remove(*item);
        return item;
    }

    // Inserts item before the first element for which before(item, element)
    // holds, looking from the back: cheap when items come in order.
    template <class Before>
    void insertSorted(T& item, Before before) {
        Linked<T>* after = tail_;
        while (after && before(item, static_cast<T&>(*after))) after = after->prev_;
        Linked<T>& x = item;
        if (x.list_) x.list_->remove(item);
        x.list_ = this;
        x.prev_ = after;
        x.next_ = after ? after->next_ : head_;
        (x.next_ ? x.next_->prev_ : tail_) = &x;
        (after ? after->next_ : head_) = &x;
    }

    // f may unlink the element it is given, but no other.
    template <class F>
    void forEach(F&& f) {
        for (Linked<T>* p = head_; p;) {
            Linked<T>* next = p->next_;
            f(static_cast<T&>(*p));
            p = next;
        }
    }

private:
    Linked<T>* head_ = nullptr;
    Linked<T>* tail_ = nullptr;
};

using clock = std::chrono::steady_clock;
using time_point = clock::time_point;
inline constexpr time_point never = time_point::max();

enum class Wake { woken, deadline, cancelled };

// One task's wait for a wake-up or a deadline, whichever comes first. The
// timer is the wake-up mechanism: wake() cancels it. A wake-up given while
// nobody waits is kept for the next wait, so waiters never miss one.
class Waiter : public Linked<Waiter> {
public:
    explicit Waiter(const asio::any_io_executor& ex) : timer_(ex) {}

    // True when woken, false when the deadline passed. The caller's
    // cancellation does not end it: internal steps always finish.
    asio::awaitable<bool> wait(time_point deadline = never);
    // The same, but the caller's cancellation ends it too; for the waits a
    // user may give up (data, credit, an incoming stream, ...).
    asio::awaitable<Wake> waitOrCancel(time_point deadline = never);
    void wake();
    void reset() { woken_ = false; }

private:
    asio::steady_timer timer_;
    bool woken_ = false;
    bool waiting_ = false;
};

using WaitList = List<Waiter>;

// Wakes every waiter in the list; each one checks again what it waits for.
void wakeAll(WaitList& list);

// Keeps a waiter in a list for the life of the guard.
class Enlist {
public:
    Enlist(WaitList& list, Waiter& waiter) : waiter_(waiter) { list.push_back(waiter); }
    ~Enlist() { waiter_.unlink(); }
    Enlist(const Enlist&) = delete;
    Enlist& operator=(const Enlist&) = delete;

private:
    Waiter& waiter_;
};

// Waiters made once and reused, so that waiting creates no timer. The pool
// also knows who waits, which lets a session wake all of them at shutdown.
class WaiterPool {
public:
    explicit WaiterPool(asio::any_io_executor ex) : ex_(std::move(ex)) {}
    WaiterPool(const WaiterPool&) = delete;
    WaiterPool& operator=(const WaiterPool&) = delete;

    class Handle {
    public:
        Handle(WaiterPool* pool, std::size_t index) : pool_(pool), index_(index) {}
        Handle(Handle&& other) noexcept : pool_(other.pool_), index_(other.index_) {
            other.pool_ = nullptr;
        }
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        Handle& operator=(Handle&&) = delete;
        ~Handle() {
            if (pool_) pool_->release(index_);
        }

        Waiter& operator*() const { return *pool_->slots_[index_].waiter; }
        Waiter* operator->() const { return get(); }
        Waiter* get() const { return pool_->slots_[index_].waiter.get(); }

    private:
        WaiterPool* pool_;
        std::size_t index_;
    };

    Handle acquire();
    // Wakes every waiter that is handed out now.
    void wakeAll();
    std::size_t size() const { return slots_.size(); }

private:
    struct Slot {
        std::unique_ptr<Waiter> waiter;
        bool inUse = false;
    };
    void release(std::size_t index);

    asio::any_io_executor ex_;
    std::vector<Slot> slots_;
    std::vector<std::size_t> free_;
};

// Wakes waiting tasks at their deadlines, with one timer for all of them. The
// deadlines it is given mostly come in order (now plus a fixed time), so the
// timer is set again only when it fires, not once per wait: a send that
// finishes in time costs no timer operation.
class DeadlineQueue {
public:
    struct Entry : Linked<Entry> {
        time_point deadline;
        Waiter* waiter = nullptr;
    };

    explicit DeadlineQueue(const asio::any_io_executor& ex) : watcher_(ex) {}
    DeadlineQueue(const DeadlineQueue&) = delete;
    DeadlineQueue& operator=(const DeadlineQueue&) = delete;

    void add(Entry& entry);
    // The task that wakes the waiters; it ends after stop().
    asio::awaitable<void> run();
    void stop();

private:
    List<Entry> entries_;
    Waiter watcher_;
    time_point wakeAt_ = never;  // when the watcher wakes next on its own
    bool stopped_ = false;
};

// A waiter's deadline, known to a DeadlineQueue for the life of the object.
class Deadline {
public:
    Deadline(DeadlineQueue& queue, Waiter& waiter, time_point at) {
        entry_.deadline = at;
        entry_.waiter = &waiter;
        queue.add(entry_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    bool passed() const { return clock::now() >= entry_.deadline; }

private:
    DeadlineQueue::Entry entry_;
};

// Fires once and stays fired.
class Event {
public:
    bool fired() const { return fired_; }
    void fire();
    asio::awaitable<void> wait(WaiterPool& pool);
    // False when the caller was cancelled first.
    asio::awaitable<bool> waitOrCancel(WaiterPool& pool);

private:
    bool fired_ = false;
    WaitList waiters_;
};

// A mutex that may be held across a wait. Waiting tasks get it in the order
// they asked for it.
class AsyncMutex {
public:
    class Guard {
    public:
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_) mutex_->unlock();
        }

    private:
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    bool locked() const { return locked_; }
    // Takes the mutex without waiting, when it is free.
    std::optional<Guard> tryLock();
    asio::awaitable<Guard> lock(WaiterPool& pool);

private:
    struct Ticket : Linked<Ticket> {
        Waiter* waiter = nullptr;
        bool granted = false;
    };
    void unlock();

    bool locked_ = false;
    List<Ticket> line_;
};

}  // namespace skein

namespace skein {

// The moment d from now; never when that lies beyond the clock's range.
inline time_point deadlineAfter(std::chrono::nanoseconds d) {
    const time_point now = clock::now();
    if (d >= std::chrono::duration_cast<std::chrono::nanoseconds>(never - now)) return never;
    return now + std::chrono::duration_cast<clock::duration>(d);
}

}  // namespace skein

namespace skein {

// Runs op so that the caller's cancellation reaches it only as an
// operation_aborted result, never as an exception thrown at one of its
// internal steps, which could leave a stream or the session half-changed.
template <class T>
asio::awaitable<T> cancelAsResult(asio::awaitable<T> op) {
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    T result = co_await std::move(op);
    co_await asio::this_coro::throw_if_cancelled(throwing);
    co_return result;
}

inline asio::awaitable<void> cancelAsResult(asio::awaitable<void> op) {
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await std::move(op);
    co_await asio::this_coro::throw_if_cancelled(throwing);
}

// True once the calling coroutine has been asked to stop.
inline asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace skein
