// A skein session: many flow-controlled streams over one Conn.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "skein/buf_reader.h"
#include "skein/config.h"
#include "skein/conn.h"
#include "skein/errors.h"
#include "skein/header.h"
#include "skein/send_queue.h"
#include "skein/wait.h"

namespace skein {

class Stream;

class Session : public std::enable_shared_from_this<Session> {
    struct Private {
        explicit Private() = default;
    };

public:
    // Starts a session in the accepting role (stream ids from 2) or the
    // connecting role (stream ids from 1) on conn's executor. A config that
    // fails VerifyConfig is returned as the error and nothing is started; the
    // caller then still owns conn and closes it.
    static std::tuple<error_code, std::shared_ptr<Session>> Server(std::shared_ptr<Conn> conn,
                                                                   std::optional<Config> config = {});
    static std::tuple<error_code, std::shared_ptr<Session>> Client(std::shared_ptr<Conn> conn,
                                                                   std::optional<Config> config = {});

    Session(Private, std::shared_ptr<Conn> conn, Config config, bool client);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Waits for a stream the peer opened, acknowledges it and hands it out.
    asio::awaitable<std::tuple<error_code, std::shared_ptr<Stream>>> AcceptStream();
    // The same stream as a generic connection.
    asio::awaitable<std::tuple<error_code, std::shared_ptr<Conn>>> Accept();
    // Opens a stream to the peer. The stream is usable at once; the peer's
    // ACK comes later. Waits while AcceptBacklog opened streams are not yet
    // acknowledged, for at most StreamOpenTimeout.
    asio::awaitable<std::tuple<error_code, std::shared_ptr<Stream>>> OpenStream();
    // Round-trip time of one ping.
    asio::awaitable<std::tuple<error_code, std::chrono::nanoseconds>> Ping();
    // Shuts the session down; any task, any number of times. Returns once
    // every task of the session has finished. Cancelling the wait does not
    // stop the shutdown.
    asio::awaitable<void> Close();
    // Completes once the session has shut down (for any reason).
    asio::awaitable<void> Wait();

    bool IsClosed() const;
    // The first recorded reason the session ended (empty while running).
    error_code ShutdownErr() const;
    std::size_t NumStreams() const;
    std::string RemoteAddr() const;
    asio::any_io_executor get_executor();

private:
    friend class Stream;
    friend struct SessionTestAccess;

    // Counts a task that Close waits for; released when the task ends.
    class TaskToken {
    public:
        explicit TaskToken(std::shared_ptr<Session> session);
        TaskToken(TaskToken&&) = default;
        TaskToken(const TaskToken&) = delete;
        TaskToken& operator=(const TaskToken&) = delete;
        TaskToken& operator=(TaskToken&&) = delete;
        ~TaskToken() { release(); }
        void release();

    private:
        std::shared_ptr<Session> session_;
    };

    struct pingWait {
        bool answered = false;
        Waiter* waiter = nullptr;
    };

    static std::tuple<error_code, std::shared_ptr<Session>> newSession(std::shared_ptr<Conn> conn,
                                                                       std::optional<Config> config,
                                                                       bool client);
    void start();
    void spawn(asio::awaitable<void> task);
    TaskToken newTask() { return TaskToken(shared_from_this()); }
    void logf(std::string_view line) const;

    // Receiving (session_recv.cpp).
    asio::awaitable<void> recv();
    asio::awaitable<error_code> recvLoop();
    asio::awaitable<error_code> handleStreamMessage(const header& hdr);
    error_code handlePing(const header& hdr);
    error_code handleGoAway(const header& hdr);
    asio::awaitable<error_code> incomingStream(std::uint32_t id);

    // Sending (session_send.cpp).
    asio::awaitable<void> send();
    asio::awaitable<error_code> sendLoop();
    // Appends the entry's frame to sendBuf and keeps its result slot; true
    // when the frame has a body.
    bool takeForSend(sendReady& entry);
    asio::awaitable<error_code> waitForSendErr(std::shared_ptr<header> hdr, asio::const_buffer body,
                                               std::shared_ptr<ResultSlot> errSlot);
    asio::awaitable<error_code> waitForSend(std::shared_ptr<header> hdr, asio::const_buffer body);
    asio::awaitable<error_code> sendNoWait(std::shared_ptr<header> hdr);
    std::shared_ptr<header> goAway(std::uint32_t code);

    asio::awaitable<void> runDeadlines(TaskToken token);

    // Pings (session_ping.cpp).
    asio::awaitable<void> sendPingReply(std::uint32_t id, TaskToken token);
    asio::awaitable<std::tuple<error_code, std::chrono::nanoseconds>> ping();
    asio::awaitable<void> keepaliveTask(TaskToken token);
    asio::awaitable<error_code> keepalive();

    // Streams (session.cpp).
    asio::awaitable<std::tuple<error_code, std::shared_ptr<Stream>>> acceptStream();
    asio::awaitable<std::tuple<error_code, std::shared_ptr<Stream>>> openStream();
    asio::awaitable<error_code> takeSynToken();
    asio::awaitable<void> closeStream(std::uint32_t id);
    asio::awaitable<void> establishStream(std::uint32_t id);
    void releaseSynToken();
    asio::awaitable<void> openTimeout(std::shared_ptr<Stream> stream, TaskToken token);

    // The end (session.cpp).
    void exitErr(error_code err);
    void beginClose();
    asio::awaitable<void> finishClose();

    bool remoteGoAway = false;  // the peer will take no new streams
    bool localGoAway = false;   // incoming streams are refused
    std::uint32_t nextStreamID;
    bool streamIDsExhausted = false;
    const Config config;
    std::shared_ptr<Logger> logger;
    std::shared_ptr<Conn> conn;
    asio::any_io_executor ex;
    WaiterPool waiters;
    BufReader bufRead;
    header recvHdr;  // every received header, in turn

    std::unordered_map<std::uint32_t, pingWait*> pings;
    std::uint32_t pingID = 0;

    std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams;
    std::unordered_set<std::uint32_t> inflight;
    std::int64_t synCh = 0;  // tokens taken: streams opened here and not yet acknowledged
    WaitList synWaiters;
    std::deque<std::shared_ptr<Stream>> acceptCh;
    WaitList acceptWaiters;

    // Set once Close begins. Setting it and waking every pooled waiter is the
    // shutdown broadcast (shutdownCh): every wait of the session and of its
    // streams looks at the session again after waking.
    bool shutdown = false;
    error_code shutdownErr;
    SendQueue sendCh;
    std::vector<std::uint8_t> sendBuf;  // the frames of one write of the send loop; only grows
    std::vector<std::shared_ptr<ResultSlot>> sendSlots;  // where that write's result goes, in order
    DeadlineQueue sendDeadlines;        // ConnectionWriteTimeout of every send and ping
    Event recvDoneCh;
    Event sendDoneCh;
    Event closedCh;
    AsyncMutex streamLock;
    int tasks = 0;
    WaitList tasksWaiters;
};

}  // namespace skein
