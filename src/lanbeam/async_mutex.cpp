#include "lanbeam/async_mutex.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lanbeam {

namespace asio = boost::asio;

// A waiter sleeps on a timer that never expires; unlock hands the lock over
// by marking it granted and waking it.
struct AsyncMutex::Waiter {
    Waiter(AsyncMutex& m) : mutex(m), timer(m.ex_, asio::steady_timer::time_point::max()) {
        mutex.waiters_.push_back(this);
    }
    ~Waiter() {
        if (!granted) {
            mutex.waiters_.remove(this);
        } else if (!taken) {
            mutex.unlock();  // granted, but the waiting coroutine went away
        }
    }
    AsyncMutex& mutex;
    asio::steady_timer timer;
    bool granted = false;
    bool taken = false;
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::release() {
    if (mutex_ != nullptr) {
        std::exchange(mutex_, nullptr)->unlock();
    }
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    Waiter waiter(*this);
    // A wait that throws (cancelled before it began) leaves through ~Waiter.
    co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waiter.granted) {
        waiter.taken = true;
        co_return Guard(this);
    }
    co_return Guard();
}

void AsyncMutex::unlock() {
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->timer.cancel();
}

}  // namespace lanbeam
