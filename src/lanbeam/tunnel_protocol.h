// The contract with the tunnel service as this program sees it: what it
// announces on the opening handshake and how it reads the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lanbeam/ws_dial.h"

namespace lanbeam {

// What the program tells the service about itself on each connection.
struct TunnelAnnouncement {
    std::string token;      // "" for a guest
    std::string guestID;    // "" until the service gave one
    std::int64_t port = 0;
    std::string subdomain;  // "" when no name is asked for
};

// The handshake's header fields, in their order, each at most once.
HeaderList tunnelRequestHeaders(const TunnelAnnouncement& announcement);

// The name inside the tunnel's URL: after the first "://" up to the first
// "."; nullopt when the URL holds no "://".
std::optional<std::string> assignedName(std::string_view tunnelURL);

// Why the service refused: the trimmed body, else the status text.
std::string refusalMessage(const HandshakeResponse& response);

// Refusals that end the run instead of being retried.
bool isFatalRefusal(int status);

// The first line of the stream by which the service ends the tunnel.
inline constexpr std::string_view closeMessagePrefix{"\0tunnel-close ", 14};

// The reason of a close message, or nullopt when the line is not one.
std::optional<std::string> closeReason(std::string_view firstLine);

}  // namespace lanbeam
