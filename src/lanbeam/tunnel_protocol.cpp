/*
 * Builds the handshake header fields from a TunnelAnnouncement and reads the service's answers:
 * the name assigned in the tunnel URL, the refusal text, which refusal statuses are fatal, and the
 * reason in a close line. Each function works only on its arguments and keeps no state.
 */
#include "lanbeam/tunnel_protocol.h"

#include "lanbeam/build_info.h"
#include "lanbeam/text.h"

namespace lanbeam {

HeaderList tunnelRequestHeaders(const TunnelAnnouncement& a) {
    HeaderList headers;
    if (!a.token.empty()) {
        headers.emplace_back("Authorization", "Bearer " + a.token);
    }
    if (!a.guestID.empty()) {
        headers.emplace_back("X-Tunnel-Guest", a.guestID);
    }
    headers.emplace_back("X-Tunnel-Port", std::to_string(a.port));
    headers.emplace_back("X-Tunnel-Version", std::string(version));
    if (!a.subdomain.empty()) {
        headers.emplace_back("X-Tunnel-Subdomain", a.subdomain);
    }
    return headers;
}

std::optional<std::string> assignedName(std::string_view tunnelURL) {
    auto scheme = tunnelURL.find("://");
    if (scheme == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = tunnelURL.substr(scheme + 3);
    return std::string(rest.substr(0, rest.find('.')));
}

std::string refusalMessage(const HandshakeResponse& response) {
    std::string_view body = trimSpace(response.body);
    if (!body.empty()) {
        return std::string(body);
    }
    return response.statusText();
}

bool isFatalRefusal(int status) {
    // Any other status, for example 500 or 503, counts as passing and is retried.
    return status == 400 || status == 401 || status == 403 || status == 410 || status == 429;
}

std::optional<std::string> closeReason(std::string_view firstLine) {
    if (!firstLine.starts_with(closeMessagePrefix)) {
        return std::nullopt;
    }
    // The reason is what follows the prefix, with white space trimmed at both ends.
    return std::string(trimSpace(firstLine.substr(closeMessagePrefix.size())));
}

}  // namespace lanbeam
