// The WebSocket opening handshake as the client sees it: the key, the
// expected accept value and the checks on the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lanbeam/url.h"
#include "lanbeam/ws_dial.h"

namespace lanbeam {

// 16 random bytes in standard Base64 (24 characters); nullopt when the
// random source fails.
std::optional<std::string> makeWebSocketKey();

// Base64 of the SHA-1 of the key and the protocol's GUID.
std::string webSocketAccept(std::string_view key);

// The request headers for target: Host, the extra headers, then the
// upgrade's own fields with the key. An extra header named like one of the
// upgrade's fields gives way, Host included; credentials (Authorization,
// cookies) go only to the first target's host and its subdomains, and not
// at all after a redirect from https to plain http.
HeaderList handshakeHeaders(const Url& target, const Url& first, const HeaderList& extra, const std::string& key);

// Does one of the header's lines, cut at commas and trimmed, equal the
// token without regard to letter case?
bool headerHasToken(const HandshakeResponse& response, std::string_view name, std::string_view token);

// The first failed check on the answer, as the text after "failed to
// WebSocket dial: "; nullopt when the answer opens the connection.
std::optional<std::string> checkHandshakeAnswer(const HandshakeResponse& response, std::string_view key);

}  // namespace lanbeam
