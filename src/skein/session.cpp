/*
 * Builds a session over one connection, starts its receive, send, deadline and optional keep-alive
 * tasks on the connection's executor, and keeps the stream table and the shutdown. A stream opened
 * here takes a SYN token (synCh, bounded by AcceptBacklog) and is entered in streams and inflight
 * under streamLock. The token comes back when establishStream or closeStream removes that inflight
 * entry. Streams the peer opened wait in acceptCh until AcceptStream sends their window update.
 * Shutdown has two stages: beginClose sets the flag, wakes every pooled waiter and spawns
 * finishClose, which closes the connection, waits for the receive and send tasks and every counted
 * task, then drops stream references and fires closedCh for Close and Wait.
 */
#include "skein/session.h"

#include <exception>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skein/log.h"
#include "skein/stream.h"

namespace skein {

std::tuple<error_code, std::shared_ptr<Session>> Session::Server(std::shared_ptr<Conn> conn,
                                                                 std::optional<Config> config) {
    return newSession(std::move(conn), std::move(config), false);
}

std::tuple<error_code, std::shared_ptr<Session>> Session::Client(std::shared_ptr<Conn> conn,
                                                                 std::optional<Config> config) {
    return newSession(std::move(conn), std::move(config), true);
}

std::tuple<error_code, std::shared_ptr<Session>> Session::newSession(std::shared_ptr<Conn> conn,
                                                                     std::optional<Config> config,
                                                                     bool client) {
    // An absent config falls back to DefaultConfig; either way it must pass VerifyConfig before
    // any session object exists.
    Config settings = config ? std::move(*config) : DefaultConfig();
    if (auto err = VerifyConfig(settings)) return {err, nullptr};
    auto session = std::make_shared<Session>(Private{}, std::move(conn), std::move(settings), client);
    // start calls shared_from_this, so it can run only after make_shared has given the session an
    // owner, never from the constructor.
    session->start();
    return {error_code{}, session};
}

// The role picks the first id, and openStream steps by two, so each side keeps to its own parity.
// The initialisers depend on declaration order: logger reads config, ex comes from conn, waiters
// and sendDeadlines use ex, and sendCh is handed the shutdown flag.
Session::Session(Private, std::shared_ptr<Conn> connection, Config settings, bool client)
    : nextStreamID(client ? firstStreamIDClient : firstStreamIDServer),
      config(std::move(settings)),
      logger(newLogger(config)),
      conn(std::move(connection)),
      ex(conn->get_executor()),
      waiters(ex),
      bufRead(*conn),
      sendCh(shutdown),
      sendDeadlines(ex) {}

Session::~Session() = default;

// Only the deadline and keep-alive tasks carry TaskTokens; finishClose waits for recv and send
// through recvDoneCh and sendDoneCh instead.
void Session::start() {
    spawn(recv());
    spawn(send());
    spawn(runDeadlines(newTask()));
    if (config.EnableKeepAlive) spawn(keepaliveTask(newTask()));
}

void Session::spawn(asio::awaitable<void> task) {
    // The handler's shared_ptr keeps the session alive until the task completes; an exception
    // escaping a task is rethrown from the handler.
    asio::co_spawn(ex, std::move(task), [self = shared_from_this()](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
}

Session::TaskToken::TaskToken(std::shared_ptr<Session> session) : session_(std::move(session)) {
    // tasks counts live tokens; finishClose waits until it drops to zero.
    ++session_->tasks;
}

void Session::TaskToken::release() {
    // A moved-from token has an empty session_, so only the last owner decrements, and a second
    // release does nothing.
    if (!session_) return;
    if (--session_->tasks == 0) wakeAll(session_->tasksWaiters);
    session_.reset();
}

void Session::logf(std::string_view line) const { logger->Printf(line); }

asio::awaitable<std::tuple<error_code, std::shared_ptr<Stream>>> Session::AcceptStream() {
    // self keeps the session alive across the suspension even if the caller drops its last
    // reference.
    auto self = shared_from_this();
    co_return co_await cancelAsResult(acceptStream());
}

asio::awaitable<std::tuple<error_code, std::shared_ptr<Conn>>> Session::Accept() {
    auto [err, stream] = co_await AcceptStream();
    // A failed accept gives a null stream and so a null Conn.
    co_return std::tuple{err, std::shared_ptr<Conn>(std::move(stream))};
}

asio::awaitable<std::tuple<error_code, std::shared_ptr<Stream>>> Session::acceptStream() {
    using result = std::tuple<error_code, std::shared_ptr<Stream>>;
    std::optional<WaiterPool::Handle> w;
    for (;;) {
        // Shutdown wins over queued streams: the queue is not drained and the recorded shutdownErr
        // is returned.
        if (shutdown) co_return result{shutdownErr, nullptr};
        if (!acceptCh.empty()) {
            auto stream = std::move(acceptCh.front());
            acceptCh.pop_front();
            // The stream is already off the queue, so if its window update fails it is neither
            // returned nor queued again.
            if (auto err = co_await stream->sendWindowUpdate()) co_return result{err, nullptr};
            co_return result{error_code{}, stream};
        }
        // One pooled waiter serves every round; Enlist ties it to acceptWaiters only for this
        // wait, and each wake rechecks shutdown and the queue.
        if (!w) w.emplace(waiters.acquire());
        Enlist in(acceptWaiters, **w);
        if (co_await (*w)->waitOrCancel() == Wake::cancelled) {
            co_return result{asio::error::operation_aborted, nullptr};
        }
    }
}

asio::awaitable<std::tuple<error_code, std::shared_ptr<Stream>>> Session::OpenStream() {
    auto self = shared_from_this();
    co_return co_await cancelAsResult(openStream());
}

asio::awaitable<std::tuple<error_code, std::shared_ptr<Stream>>> Session::openStream() {
    using result = std::tuple<error_code, std::shared_ptr<Stream>>;
    if (shutdown) co_return result{errc::session_shutdown, nullptr};
    if (remoteGoAway) co_return result{errc::remote_go_away, nullptr};
    // The token is taken before an id is used, so a failed or cancelled wait consumes no id.
    if (auto err = co_await takeSynToken()) co_return result{err, nullptr};

    const std::uint32_t id = nextStreamID;
    // Example: at 4294967293 the test fails and nextStreamID becomes 4294967295; that id exceeds
    // max minus 2, so it is handed out without advancing and the next takeSynToken fails with
    // streams_exhausted.
    if (id > std::numeric_limits<std::uint32_t>::max() - 2) {
        streamIDsExhausted = true;
    } else {
        nextStreamID += 2;
    }
    auto stream = newStream(shared_from_this(), id, stateInit);
    {
        auto lock = co_await streamLock.lock(waiters);
        // The peer may have opened a stream with this id on its own.
        if (streams.contains(id)) {
            // No inflight entry will ever release the token taken above, so it is returned here.
            releaseSynToken();
            co_return result{errc::duplicate_stream, nullptr};
        }
        streams.emplace(id, stream);
        inflight.insert(id);
    }
    // The first frame carries SYN and the window grant.
    if (auto err = co_await stream->sendWindowUpdate()) {
        // closeStream also drops the inflight entry and, with it, the SYN token.
        stream->forceClose();
        co_await closeStream(id);
        co_return result{err, nullptr};
    }
    // A zero or negative StreamOpenTimeout means an unacknowledged stream is never aborted.
    if (config.StreamOpenTimeout > std::chrono::nanoseconds::zero()) {
        spawn(openTimeout(stream, newTask()));
    }
    co_return result{error_code{}, stream};
}

// At most AcceptBacklog streams opened here wait for their ACK at once.
asio::awaitable<error_code> Session::takeSynToken() {
    const bool limited = config.StreamOpenTimeout > std::chrono::nanoseconds::zero();
    // One deadline covers every round of the loop; waking does not restart it.
    const time_point deadline = limited ? deadlineAfter(config.StreamOpenTimeout) : never;
    std::optional<WaiterPool::Handle> w;
    for (;;) {
        if (shutdown) co_return errc::session_shutdown;
        if (streamIDsExhausted) co_return errc::streams_exhausted;
        // Example: with AcceptBacklog 2 and synCh 2 the caller waits until a release brings synCh
        // to 1.
        if (synCh < config.AcceptBacklog) break;
        if (!w) w.emplace(waiters.acquire());
        Enlist in(synWaiters, **w);
        switch (co_await (*w)->waitOrCancel(deadline)) {
        // This break leaves only the switch; the loop checks shutdown and room again.
        case Wake::woken: break;
        case Wake::deadline: co_return errc::stream_open_timeout;
        case Wake::cancelled: co_return asio::error::operation_aborted;
        }
    }
    // Counted only after every check passes; the caller gives it back through releaseSynToken
    // exactly once.
    ++synCh;
    co_return error_code{};
}

asio::awaitable<void> Session::openTimeout(std::shared_ptr<Stream> stream, TaskToken) {
    auto w = waiters.acquire();
    Enlist in(stream->establishCh, *w);
    const time_point deadline = deadlineAfter(config.StreamOpenTimeout);
    // Loops because establishCh can wake the waiter without a change; it ends once the state
    // leaves SYNSent.
    while (stream->state == stateSYNSent) {
        // The state is checked again after a failed wait so that a stream acknowledged right at
        // the deadline is left open.
        if (!co_await w->wait(deadline) && stream->state == stateSYNSent) {
            logf("[ERR] skein: aborted stream open: no ACK for stream " + std::to_string(stream->id));
            co_await stream->abortOpen();
            co_return;
        }
    }
}

asio::awaitable<void> Session::closeStream(std::uint32_t id) {
    auto self = shared_from_this();
    auto lock = co_await streamLock.lock(waiters);
    // Only a stream still in inflight holds a token, so a peer-opened or already established id
    // releases nothing.
    if (inflight.erase(id) > 0) {
        if (synCh > 0) {
            releaseSynToken();
        } else {
            // Logged instead of decremented, so synCh never goes below zero.
            logf("[ERR] skein: SYN tracking out of sync");
        }
    }
    streams.erase(id);
}

asio::awaitable<void> Session::establishStream(std::uint32_t id) {
    auto self = shared_from_this();
    auto lock = co_await streamLock.lock(waiters);
    // A missing entry is only logged; the token is still released whenever synCh is positive.
    if (inflight.erase(id) == 0) {
        logf("[ERR] skein: established stream without inflight SYN (no tracking entry)");
    }
    if (synCh > 0) {
        releaseSynToken();
    } else {
        logf("[ERR] skein: established stream without inflight SYN (didn't have semaphore)");
    }
}

void Session::releaseSynToken() {
    --synCh;
    // Every waiter wakes and rechecks synCh against AcceptBacklog.
    wakeAll(synWaiters);
}

void Session::exitErr(error_code err) {
    // The first error wins; later ones, including the default set in beginClose, never overwrite
    // it.
    if (!shutdownErr) shutdownErr = err;
    beginClose();
}

asio::awaitable<void> Session::Close() {
    auto self = shared_from_this();
    beginClose();
    // Cancelling this wait leaves finishClose running on its own task.
    co_await cancelAsResult(closedCh.waitOrCancel(waiters));
}

// The first steps of the shutdown happen at once, in the caller; the rest
// runs on a task of its own, so no caller can stop it half-way.
void Session::beginClose() {
    // Repeated calls return here, so finishClose is spawned once.
    if (shutdown) return;
    shutdown = true;
    if (!shutdownErr) shutdownErr = errc::session_shutdown;
    // Every wait of the session and its streams rechecks shutdown after waking, so this one call
    // reaches them all.
    waiters.wakeAll();
    sendDeadlines.stop();
    spawn(finishClose());
}

asio::awaitable<void> Session::finishClose() {
    // One turn for the tasks already woken, so that a go-away queued just
    // before a protocol error ended the session is written before the
    // connection closes.
    co_await asio::post(ex, asio::use_awaitable);
    // Closing the connection ends the pending read, which lets recv fire recvDoneCh.
    co_await conn->Close();
    co_await recvDoneCh.wait(waiters);
    {
        auto lock = co_await streamLock.lock(waiters);
        // Streams are closed under streamLock, so no new stream enters the table while this runs.
        for (auto& [id, stream] : streams) stream->forceClose();
        co_await sendDoneCh.wait(waiters);
    }
    {
        auto w = waiters.acquire();
        Enlist in(tasksWaiters, *w);
        while (tasks > 0) co_await w->wait();
    }
    // The table and the accept queue hold streams, and streams hold the
    // session: let go of them so that neither keeps the other alive.
    auto table = std::move(streams);
    // Moved-from containers are cleared so they are surely empty; the moved copies die when this
    // coroutine ends, after closedCh fires.
    streams.clear();
    auto queued = std::move(acceptCh);
    acceptCh.clear();
    closedCh.fire();
}

asio::awaitable<void> Session::Wait() {
    auto self = shared_from_this();
    co_await cancelAsResult(closedCh.waitOrCancel(waiters));
}

bool Session::IsClosed() const { return shutdown; }

error_code Session::ShutdownErr() const { return shutdownErr; }

// Counts every stream still in the table, including peer-opened ones waiting in acceptCh.
std::size_t Session::NumStreams() const { return streams.size(); }

std::string Session::RemoteAddr() const {
    if (auto addr = conn->RemoteAddr()) return *addr;
    // Used when the connection reports no remote address.
    return skeinAddr{"remote"}.String();
}

asio::any_io_executor Session::get_executor() { return ex; }

}  // namespace skein
