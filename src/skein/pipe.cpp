/*
 * Joins two Conn ends through one shared PipeState with a byte queue per direction: end i appends
 * to dir[i] and reads dir[1 - i]. Operations that cannot proceed enlist on that direction's wait
 * list. Once woken by a read, write or close, they recheck every condition from the top of their
 * loop. Closing an end marks its own closed_ and ends the directions it writes and reads.
 */
#include "skein/pipe.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/asio/error.hpp>

#include "skein/wait.h"

namespace skein {

namespace {

// The bytes one end wrote and the other has not read yet.
struct Direction {
    std::vector<std::uint8_t> bytes;
    // Bytes before begin were already read; they go when the queue empties or when a later write
    // compacts them.
    std::size_t begin = 0;
    bool writerClosed = false;
    bool readerClosed = false;
    WaitList readers;
    WaitList writers;

    std::size_t size() const { return bytes.size() - begin; }
};

struct PipeState {
    explicit PipeState(std::size_t cap) : capacity(cap) {}
    std::size_t capacity;
    Direction dir[2];  // dir[i]: written by end i
};

class PipeEnd final : public Conn {
public:
    PipeEnd(asio::any_io_executor ex, std::shared_ptr<PipeState> state, int side)
        : ex_(std::move(ex)), state_(std::move(state)), side_(side) {}

    asio::any_io_executor get_executor() override { return ex_; }

    asio::awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer buf) override {
        // Holds the shared state for the whole coroutine, across its suspensions.
        auto keep = state_;
        Direction& in = state_->dir[1 - side_];
        Waiter w(ex_);
        // waited is false only on the first pass, so closedError can tell a close seen on entry
        // from one that ended a wait.
        for (bool waited = false;; waited = true) {
            if (closed_) co_return std::tuple{closedError(waited), std::size_t{0}};
            if (buf.size() == 0) co_return std::tuple{error_code{}, std::size_t{0}};
            if (in.size() > 0) {
                std::size_t n = std::min(buf.size(), in.size());
                std::memcpy(buf.data(), in.bytes.data() + in.begin, n);
                in.begin += n;
                if (in.begin == in.bytes.size()) {
                    in.bytes.clear();
                    in.begin = 0;
                }
                wakeAll(in.writers);
                co_return std::tuple{error_code{}, n};
            }
            // End of stream comes only after every buffered byte was read.
            if (in.writerClosed) co_return std::tuple{error_code{asio::error::eof}, std::size_t{0}};
            Enlist wait(in.readers, w);
            if (co_await w.waitOrCancel() == Wake::cancelled) {
                co_return std::tuple{error_code{asio::error::operation_aborted}, std::size_t{0}};
            }
        }
    }

    asio::awaitable<std::tuple<error_code, std::size_t>> Write(asio::const_buffer buf) override {
        auto keep = state_;
        Direction& out = state_->dir[side_];
        Waiter w(ex_);
        std::size_t written = 0;
        for (bool waited = false;; waited = true) {
            if (closed_) co_return std::tuple{closedError(waited), written};
            if (out.readerClosed) co_return std::tuple{error_code{asio::error::broken_pipe}, written};
            if (written == buf.size()) co_return std::tuple{error_code{}, written};
            std::size_t room = state_->capacity - std::min(state_->capacity, out.size());
            if (room > 0) {
                // A write larger than the room goes in chunks, waking readers after each, and
                // returns the count so far with any later error.
                std::size_t n = std::min(room, buf.size() - written);
                // The read prefix is erased once it is at least half the vector: with 100 bytes
                // and begin 60, 60 go and 40 remain.
                if (out.begin > 0 && out.begin >= out.bytes.size() / 2) {
                    out.bytes.erase(out.bytes.begin(), out.bytes.begin() + static_cast<std::ptrdiff_t>(out.begin));
                    out.begin = 0;
                }
                const auto* p = static_cast<const std::uint8_t*>(buf.data()) + written;
                out.bytes.insert(out.bytes.end(), p, p + n);
                written += n;
                wakeAll(out.readers);
                continue;
            }
            Enlist wait(out.writers, w);
            if (co_await w.waitOrCancel() == Wake::cancelled) {
                co_return std::tuple{error_code{asio::error::operation_aborted}, written};
            }
        }
    }

    asio::awaitable<error_code> Close() override {
        // A second Close reports bad_descriptor and changes nothing.
        if (closed_) co_return asio::error::bad_descriptor;
        closed_ = true;
        Direction& out = state_->dir[side_];
        Direction& in = state_->dir[1 - side_];
        out.writerClosed = true;
        in.readerClosed = true;
        // All four lists are woken: this end's waiters see closed_, and the peer's see eof or
        // broken_pipe.
        for (Direction* d : {&out, &in}) {
            wakeAll(d->readers);
            wakeAll(d->writers);
        }
        co_return error_code{};
    }

private:
    // An operation that was waiting when its end closed was aborted.
    static error_code closedError(bool waited) {
        return waited ? error_code{asio::error::operation_aborted} : error_code{asio::error::bad_descriptor};
    }

    asio::any_io_executor ex_;
    std::shared_ptr<PipeState> state_;
    int side_;
    bool closed_ = false;
};

}  // namespace

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> makePipe(const asio::any_io_executor& ex,
                                                                 std::size_t capacity) {
    auto state = std::make_shared<PipeState>(capacity);
    return {std::make_shared<PipeEnd>(ex, state, 0), std::make_shared<PipeEnd>(ex, state, 1)};
}

}  // namespace skein
