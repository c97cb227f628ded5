// Why a WebSocket connection stopped carrying bytes. Recognised by identity;
// the end of the stream after a normal close is asio::error::eof instead.
#pragma once

#include <type_traits>

#include <boost/system/error_code.hpp>

namespace lanbeam {

enum class ws_errc {
    closed = 1,               // "use of closed WebSocket connection"
    protocol_violation,       // "WebSocket protocol violation"
    unexpected_message_type,  // "unexpected frame type read (expected MessageBinary): MessageText"
    closed_with_error,        // "WebSocket closed by peer with an error status"
    closed_without_status,    // "WebSocket closed by peer without a status"
    dropped,                  // "WebSocket connection ended without a close frame"
    control_timeout,          // "WebSocket control frame write timed out"
    no_random,                // "cryptographic random source failed"
};

const boost::system::error_category& wsCategory() noexcept;

inline boost::system::error_code make_error_code(ws_errc e) noexcept {
    return {static_cast<int>(e), wsCategory()};
}

}  // namespace lanbeam

namespace boost::system {
template <>
struct is_error_code_enum<lanbeam::ws_errc> : std::true_type {};
}  // namespace boost::system
