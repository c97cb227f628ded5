/*
 * Builds the client side of the WebSocket opening handshake. makeWebSocketKey makes the random
 * key, and handshakeHeaders puts together the request: Host, the filtered extra headers, then the
 * upgrade fields carrying that key. Once the answer arrives, checkHandshakeAnswer tests it with
 * the same key, using webSocketAccept and the comma-token helpers, and returns the first failed
 * check as text. Header names are matched without regard to letter case throughout. Credentials
 * among the extra headers are kept back unless the target host is the first host or one of its
 * subdomains.
 */
#include "lanbeam/ws_handshake.h"

#include <algorithm>
#include <cctype>
#include <vector>

// The direct SHA-1 routines: unlike the one-shot digest call, they do not
// make OpenSSL load its providers and configuration (about 2 MB resident),
// which a plain ws:// connection would need for nothing else.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "lanbeam/platform/platform.h"
#include "lanbeam/text.h"

namespace lanbeam {

namespace {

constexpr std::string_view acceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char* data, std::size_t size) {
    // EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, plus a terminating
    // NUL; hence the extra byte. For 16 key bytes the buffer holds 25 bytes and is resized to the
    // 24 characters returned. A 20-byte SHA-1 digest gives 28 characters.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    // Letter case is folded per byte through unsigned char, so only ASCII letters are treated as
    // equal across case.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Trims spaces and tabs only. Other whitespace stays part of the value.
std::string_view trimOWS(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The comma-separated pieces of every line of the header, trimmed.
std::vector<std::string_view> headerPieces(const HandshakeResponse& response, std::string_view name) {
    std::vector<std::string_view> pieces;
    for (const auto& [field, value] : response.headers) {
        if (!equalFold(field, name)) {
            continue;
        }
        // Every matching header line is split, not just the first one. "Upgrade, keep-alive" gives
        // "Upgrade" and "keep-alive". An empty value still yields one empty piece.
        std::string_view rest = value;
        for (;;) {
            auto comma = rest.find(',');
            pieces.push_back(trimOWS(rest.substr(0, comma)));
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return pieces;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Credentials go on only to the first host and its subdomains, and never
// from an encrypted first target to an unencrypted one.
bool mayReceiveSecrets(const Url& target, const Url& first) {
    // When the first URL's scheme is "https" and the target's is anything else, credentials are
    // withheld whatever the host.
    if (first.scheme == "https" && target.scheme != "https") {
        return false;
    }
    const std::string host = lowered(target.host);
    const std::string origin = lowered(first.host);
    // Hosts are compared lower-cased. For example, with "example.com" as the origin,
    // "api.example.com" qualifies because it ends with ".example.com", but "badexample.com" does
    // not.
    if (host == origin) {
        return true;
    }
    if (host.find(':') != std::string::npos) {
        return false;  // an IPv6 address is never a subdomain
    }
    return host.ends_with("." + origin);
}

bool isSensitive(std::string_view name) {
    const std::string n = lowered(name);
    return n == "authorization" || n == "www-authenticate" || n == "cookie" || n == "cookie2";
}

// Fields that the upgrade itself sets; an extra header of the same name
// gives way, and no subprotocol or extension is ever offered.
bool isUpgradeField(std::string_view name) {
    const std::string n = lowered(name);
    return n == "host" || n == "connection" || n == "upgrade" || n == "sec-websocket-version" ||
           n == "sec-websocket-key" || n == "sec-websocket-protocol" || n == "sec-websocket-extensions";
}

}  // namespace

// Returns a copy of the first matching value. A later line with the same name is ignored here,
// though headerHasToken looks at all of them.
std::string HandshakeResponse::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (equalFold(field, name)) {
            return value;
        }
    }
    return "";
}

std::string HandshakeResponse::statusText() const {
    // With an empty reason, only the number is returned, such as "101", with no trailing space.
    return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

std::optional<std::string> makeWebSocketKey() {
    unsigned char bytes[16];
    // When the random source fails, there is no key and no request can be built.
    if (!platform::fillRandom(bytes)) {
        return std::nullopt;
    }
    return base64(bytes, sizeof bytes);
}

std::string webSocketAccept(std::string_view key) {
    std::string input(key);
    input += acceptGUID;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA_CTX sha;
    SHA1_Init(&sha);
    SHA1_Update(&sha, input.data(), input.size());
    SHA1_Final(digest, &sha);
    return base64(digest, sizeof digest);
}

HeaderList handshakeHeaders(const Url& target, const Url& first, const HeaderList& extra, const std::string& key) {
    // Host always comes first and comes from the target, so an extra "Host" header is dropped by
    // isUpgradeField below. Extras keep their given order.
    HeaderList headers{{"Host", target.authority()}};
    const bool secrets = mayReceiveSecrets(target, first);
    for (const auto& [name, value] : extra) {
        // An extra header is dropped when it names an upgrade field. A sensitive one is also
        // dropped when the target may not receive secrets.
        if (!isUpgradeField(name) && (secrets || !isSensitive(name))) {
            headers.emplace_back(name, value);
        }
    }
    headers.emplace_back("Connection", "Upgrade");
    headers.emplace_back("Upgrade", "websocket");
    headers.emplace_back("Sec-WebSocket-Version", "13");
    headers.emplace_back("Sec-WebSocket-Key", key);
    return headers;
}

bool headerHasToken(const HandshakeResponse& response, std::string_view name, std::string_view token) {
    auto pieces = headerPieces(response, name);
    return std::any_of(pieces.begin(), pieces.end(), [&](std::string_view p) { return equalFold(p, token); });
}

std::optional<std::string> checkHandshakeAnswer(const HandshakeResponse& response, std::string_view key) {
    // Checks run in a fixed order, and only the first failure is reported. A non-101 status is
    // reported before any header is looked at.
    if (response.status != 101) {
        return "WebSocket handshake answered with status " + response.statusText() + " instead of 101";
    }
    if (!headerHasToken(response, "Connection", "Upgrade")) {
        return "WebSocket protocol violation: Connection header " + quote(response.header("Connection")) +
               " does not contain Upgrade";
    }
    if (!headerHasToken(response, "Upgrade", "websocket")) {
        return "WebSocket protocol violation: Upgrade header " + quote(response.header("Upgrade")) +
               " does not contain websocket";
    }
    // The accept value is compared exactly, letter case included, with the value computed from the
    // key sent. A missing header reads as "" and fails this check.
    const std::string accept = response.header("Sec-WebSocket-Accept");
    if (accept != webSocketAccept(key)) {
        return "WebSocket protocol violation: invalid Sec-WebSocket-Accept " + quote(accept) + ", key " +
               quote(key);
    }
    // No subprotocol is offered, so any non-empty Sec-WebSocket-Protocol in the answer is
    // rejected.
    const std::string protocol = response.header("Sec-WebSocket-Protocol");
    if (!protocol.empty()) {
        return "WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: " + quote(protocol);
    }
    std::string extensions;
    for (auto piece : headerPieces(response, "Sec-WebSocket-Extensions")) {
        // Empty pieces are skipped, so an extensions header that is blank or holds only commas
        // passes.
        if (!piece.empty()) {
            // Quoted: the text comes from the server and ends up on the console.
            extensions += (extensions.empty() ? "" : ", ") + quote(piece);
        }
    }
    if (!extensions.empty()) {
        return "WebSocket protcol violation: unsupported extensions from server: " + extensions;
    }
    return std::nullopt;
}

}  // namespace lanbeam
