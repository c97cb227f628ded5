// One bidirectional, flow-controlled, half-closable stream of a session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "skein/buf_reader.h"
#include "skein/conn.h"
#include "skein/header.h"
#include "skein/recv_buffer.h"
#include "skein/send_queue.h"
#include "skein/session.h"
#include "skein/wait.h"

namespace skein {

// The numbers are fixed: they appear in a log line.
enum streamState : std::int64_t {
    stateInit = 0,         // opened here, nothing sent yet
    stateSYNSent = 1,      // opened here, SYN sent, no ACK yet
    stateSYNReceived = 2,  // opened by the peer, ACK not yet sent
    stateEstablished = 3,
    stateLocalClose = 4,   // FIN sent; still receiving
    stateRemoteClose = 5,  // FIN received; may still send
    stateClosed = 6,
    stateReset = 7,
};

// The stream stays usable after its session ended.
class Stream : public Conn, public std::enable_shared_from_this<Stream> {
    struct Private {
        explicit Private() = default;
    };

public:
    using time_point = std::chrono::steady_clock::time_point;  // {} = no deadline

    Stream(Private, std::shared_ptr<Session> session, std::uint32_t id, streamState state);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() override;

    asio::any_io_executor get_executor() override;
    // Returns buffered bytes, eof after the peer's FIN, errc::connection_reset,
    // or errc::timeout when the read deadline passes.
    asio::awaitable<std::tuple<error_code, std::size_t>> Read(asio::mutable_buffer buf) override;
    asio::awaitable<std::tuple<error_code, std::size_t>> Write(asio::const_buffer buf) override;
    // Half-close: sends FIN; always succeeds.
    asio::awaitable<error_code> Close() override;
    std::optional<std::string> RemoteAddr() const override;

    void SetDeadline(time_point t);
    void SetReadDeadline(time_point t);
    void SetWriteDeadline(time_point t);
    std::uint32_t StreamID() const { return id; }

private:
    friend class Session;
    friend std::shared_ptr<Stream> newStream(std::shared_ptr<Session> session, std::uint32_t id,
                                             streamState state);

    // Sending and reading (stream.cpp).
    asio::awaitable<std::tuple<error_code, std::size_t>> read(asio::mutable_buffer buf);
    asio::awaitable<std::tuple<error_code, std::size_t>> writeAll(asio::const_buffer data);
    asio::awaitable<std::tuple<error_code, std::size_t>> write(asio::const_buffer rest);
    std::uint16_t sendFlags();
    asio::awaitable<error_code> sendWindowUpdate();
    asio::awaitable<error_code> sendClose();
    asio::awaitable<void> sendReset();

    // Receiving, on the session's receive task (stream_recv.cpp).
    asio::awaitable<error_code> readData(const header& hdr, std::uint16_t flags, BufReader& reader);
    asio::awaitable<error_code> incrSendWindow(const header& hdr, std::uint16_t flags);
    asio::awaitable<error_code> processFlags(std::uint16_t flags);

    // The end (stream_close.cpp).
    asio::awaitable<void> close();
    void forceClose();
    void notifyWaiting();
    void startCloseTimer();
    void stopCloseTimer();
    static asio::awaitable<void> runCloseTimer(std::shared_ptr<Stream> self, Session::TaskToken token,
                                               time_point deadline);
    asio::awaitable<void> closeTimeout();
    asio::awaitable<void> abortOpen();

    std::uint32_t recvWindow;  // bytes the peer may still send
    std::uint32_t sendWindow;  // bytes this side may still send
    std::uint32_t id;
    std::shared_ptr<Session> session;
    streamState state;
    RecvBuffer recvBuf;

    // Window updates and FIN go out one at a time from controlHdr; sendLock
    // makes whole Writes one at a time. A header buffer and its result slot
    // are replaced after a send that gave up, since the abandoned entry may
    // still be written and reported later.
    std::shared_ptr<header> controlHdr;
    std::shared_ptr<ResultSlot> controlErr;
    AsyncMutex controlHdrLock;
    std::shared_ptr<header> sendHdr;
    std::shared_ptr<ResultSlot> sendErr;
    AsyncMutex sendLock;

    WaitList recvNotifyCh;  // readers
    WaitList sendNotifyCh;  // a writer waiting for credit
    WaitList establishCh;   // the open timer, waiting for ACK
    time_point readDeadline{};
    time_point writeDeadline{};

    struct {
        bool pending = false;
        Waiter* waiter = nullptr;  // the timer task's, while it waits
    } closeTimer;
};

std::shared_ptr<Stream> newStream(std::shared_ptr<Session> session, std::uint32_t id, streamState state);

}  // namespace skein
