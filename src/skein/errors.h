// skein's error values. Each is recognised by identity (an enumerator of one
// error category), never by its text. The end of a stream is asio::error::eof.
#pragma once

#include <string>
#include <system_error>
#include <type_traits>

#include <boost/system/error_code.hpp>

namespace skein {

enum class errc {
    ok = 0,
    invalid_protocol_version = 1,    // "invalid protocol version"
    invalid_msg_type,                // "invalid msg type"
    session_shutdown,                // "session shutdown"
    streams_exhausted,               // "streams exhausted"
    duplicate_stream,                // "duplicate stream initiated"
    recv_window_exceeded,            // "recv window exceeded"
    timeout,                         // "i/o deadline reached" (answers as a time-out)
    stream_closed,                   // "stream closed"
    unexpected_flag,                 // "unexpected flag"
    remote_go_away,                  // "remote end is not accepting connections"
    connection_reset,                // "connection reset"
    connection_write_timeout,        // "connection write timeout" (not a time-out)
    keepalive_timeout,               // "keepalive timeout"
    // Go-away codes received from the peer.
    go_away_protocol_error,          // "skein protocol error"
    go_away_internal_error,          // "remote skein internal error"
    go_away_unexpected,              // "unexpected go away received"
    // Configuration checks.
    backlog_not_positive,            // "backlog must be positive"
    keepalive_interval_not_positive, // "keep-alive interval must be positive"
    window_too_small,                // "MaxStreamWindowSize must be larger than 262144"
    both_loggers,                    // "both Logger and LogOutput may not be set, select one"
    no_logger,                       // "one of Logger or LogOutput must be set, select one"
    stream_open_timeout,             // "i/o deadline reached" while opening a stream (not a time-out by identity)
    unexpected_eof,                  // "unexpected EOF": the connection ended inside a frame
};

const boost::system::error_category& category() noexcept;

inline boost::system::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), category()};
}

// The NetError question: does this error answer as a time-out? Only
// errc::timeout does among skein's values.
bool Timeout(const boost::system::error_code& ec) noexcept;
bool Temporary(const boost::system::error_code& ec) noexcept;

}  // namespace skein

namespace boost::system {
template <>
struct is_error_code_enum<skein::errc> : std::true_type {};
}  // namespace boost::system
