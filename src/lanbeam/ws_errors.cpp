/*
 * Gives each ws_errc value its fixed message under the category name "websocket". The category
 * object is created once and handed out by reference, so every error_code built from ws_errc
 * points at the same category instance, and codes compare equal by that identity plus the number.
 */
#include "lanbeam/ws_errors.h"

#include <string>

namespace lanbeam {

namespace {

class WsCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "websocket"; }

    // Each enumerator has its own message. A number that is not one of them, such as 0 or a value
    // past no_random, skips the switch and gets the generic text below.
    std::string message(int value) const override {
        switch (static_cast<ws_errc>(value)) {
        case ws_errc::closed:
            return "use of closed WebSocket connection";
        case ws_errc::protocol_violation:
            return "WebSocket protocol violation";
        case ws_errc::unexpected_message_type:
            return "unexpected frame type read (expected MessageBinary): MessageText";
        case ws_errc::closed_with_error:
            return "WebSocket closed by peer with an error status";
        case ws_errc::closed_without_status:
            return "WebSocket closed by peer without a status";
        case ws_errc::dropped:
            return "WebSocket connection ended without a close frame";
        case ws_errc::control_timeout:
            return "WebSocket control frame write timed out";
        case ws_errc::no_random:
            return "cryptographic random source failed";
        }
        return "unknown WebSocket error";
    }
};

}  // namespace

const boost::system::error_category& wsCategory() noexcept {
    // A function-local static is built on first call and shared after that. Returning the same
    // object every time is what makes comparison by category identity work.
    static const WsCategory category;
    return category;
}

}  // namespace lanbeam
