// A skein session: many flow-controlled streams over one Conn.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>

#include "skein/config.h"
#include "skein/conn.h"
#include "skein/errors.h"

namespace skein {

class Stream;

// Public interface. Implementation details (fields named as in the protocol
// description: streams, acceptCh, sendCh, shutdownCh, ...) live in the class.
class Session : public std::enable_shared_from_this<Session> {
public:
    // Starts a session in the accepting role (stream ids from 2) or the
    // connecting role (stream ids from 1) on conn's executor. A config that
    // fails VerifyConfig is returned as the error and nothing is started; the
    // caller then still owns conn and closes it.
    static std::tuple<error_code, std::shared_ptr<Session>> Server(std::shared_ptr<Conn> conn,
                                                                   std::optional<Config> config = {});
    static std::tuple<error_code, std::shared_ptr<Session>> Client(std::shared_ptr<Conn> conn,
                                                                   std::optional<Config> config = {});

    // Waits for a stream the peer opened, acknowledges it and hands it out.
    asio::awaitable<std::tuple<error_code, std::shared_ptr<Stream>>> AcceptStream();
    // The same stream as a generic connection.
    asio::awaitable<std::tuple<error_code, std::shared_ptr<Conn>>> Accept();
    // Opens a stream to the peer (connecting side of a stream).
    asio::awaitable<std::tuple<error_code, std::shared_ptr<Stream>>> OpenStream();
    // Round-trip time of one ping.
    asio::awaitable<std::tuple<error_code, std::chrono::nanoseconds>> Ping();
    // Shuts the session down; any task, any number of times.
    asio::awaitable<void> Close();
    // Completes once the session has shut down (for any reason).
    asio::awaitable<void> Wait();

    bool IsClosed() const;
    // The first recorded reason the session ended (empty while running).
    error_code ShutdownErr() const;
    std::size_t NumStreams() const;
    std::string RemoteAddr() const;
    asio::any_io_executor get_executor();
};

}  // namespace skein
