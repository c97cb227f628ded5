// The forms of the tunnel server's address. The server text is free-form
// (host, host:port, a path, one of the schemes http, https, ws, wss); none of
// these fails, a malformed server shows up later as a connection error.
#pragma once

#include <string>
#include <string_view>

namespace lanbeam {

// The WebSocket address of the service's tunnel endpoint.
std::string connectURL(std::string_view server);

// The service's web address, for messages that say where to log in.
std::string siteURL(std::string_view server);

// The server without its scheme and trailing slashes, for messages.
std::string hostOnly(std::string_view server);

}  // namespace lanbeam
