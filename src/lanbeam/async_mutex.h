// A mutex for coroutines on one executor: waiting for it suspends instead of
// blocking, and a waiter can be cancelled.
#pragma once

#include <list>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace lanbeam {

class AsyncMutex {
public:
    // Holds the lock while it lives; empty when the wait was cancelled.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        ~Guard() { release(); }

        explicit operator bool() const { return mutex_ != nullptr; }
        void release();

    private:
        AsyncMutex* mutex_ = nullptr;
    };

    explicit AsyncMutex(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits in turn (first come, first served).
    boost::asio::awaitable<Guard> lock();

private:
    struct Waiter;
    void unlock();

    boost::asio::any_io_executor ex_;
    bool locked_ = false;
    std::list<Waiter*> waiters_;
};

}  // namespace lanbeam
