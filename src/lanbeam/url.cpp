#include "lanbeam/url.h"

#include <algorithm>
#include <cctype>

namespace lanbeam {

namespace {

bool isSchemeChar(char c) {
    // Characters allowed in a scheme after its first letter, which parseUrl checks separately.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters of a registered name (RFC 3986): unreserved, sub-delims, '%'.
bool isHostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Control characters and spaces would change the request line if let
// through; no URL form we accept contains them.
bool hasForbiddenChar(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // Covers space and every C0 control byte, plus DEL; bytes of 0x80 and above pass.
        return u <= 0x20 || u == 0x7F;
    });
}

bool validPercentEscapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Needs two hex digits after each '%': "a%2F" passes, while "a%2" and "%G1" fail.
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
                return false;
            }
        }
    }
    return true;
}

// Bytes outside ASCII are sent percent-encoded.
std::string encodeTarget(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        // Example: the two bytes of "é" in UTF-8, C3 A9, become "%C3%A9"; ASCII bytes, including
        // '%', are copied as they are.
        if (u >= 0x80) {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

bool validIPv6Literal(std::string_view text) {
    // Digits, colons and dots, then an optional zone ("%25" and a name).
    auto zone = text.find('%');
    auto address = text.substr(0, zone);
    // At least one colon is required, so a bracketed IPv4 address or name is rejected.
    if (address.find(':') == std::string_view::npos) {
        return false;
    }
    if (!std::all_of(address.begin(), address.end(),
                     [](char c) { return isHexDigit(c) || c == ':' || c == '.'; })) {
        return false;
    }
    if (zone == std::string_view::npos) {
        return true;
    }
    auto rest = text.substr(zone);
    // The zone must be "%25" plus at least one more character: "fe80::1%25eth0" passes,
    // "fe80::1%eth0" fails. The zone name itself is not checked.
    return rest.size() > 3 && rest.substr(0, 3) == "%25";
}

UrlParse fail(std::string error) { return UrlParse{std::nullopt, std::move(error)}; }

// Splits "host[:port]" or "[v6][:port]" into the url.
std::string parseHostPort(std::string_view hostport, Url& url) {
    std::string_view portPart;
    bool hasPort = false;
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) {
            return "missing ']' in host";
        }
        // The host is stored without brackets; authority() adds them back because the host
        // contains ':'.
        url.host = std::string(hostport.substr(1, close - 1));
        if (!validIPv6Literal(url.host)) {
            return "invalid IPv6 address in host";
        }
        auto rest = hostport.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return "unexpected characters after ']' in host";
            }
            portPart = rest.substr(1);
            hasPort = true;
        }
    } else {
        // Without brackets the first ':' starts the port, so "a:b:c" gives host "a" and the port
        // text "b:c", which is rejected below.
        auto colon = hostport.find(':');
        url.host = std::string(hostport.substr(0, colon));
        if (colon != std::string_view::npos) {
            portPart = hostport.substr(colon + 1);
            hasPort = true;
        }
        if (!std::all_of(url.host.begin(), url.host.end(), isHostChar) || !validPercentEscapes(url.host)) {
            return "invalid character in host name";
        }
    }
    // A colon with nothing after it, as in "host:", leaves the port unset.
    if (hasPort && !portPart.empty()) {
        // At most five digits, so stoul cannot overflow before the range check.
        if (portPart.size() > 5 ||
            !std::all_of(portPart.begin(), portPart.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return "invalid port \"" + std::string(portPart) + "\"";
        }
        unsigned long value = std::stoul(std::string(portPart));
        if (value == 0 || value > 65535) {
            return "invalid port \"" + std::string(portPart) + "\"";
        }
        // The text is kept as written: "0080" sets port 80 and portText "0080".
        url.portText = std::string(portPart);
        url.port = static_cast<std::uint16_t>(value);
    }
    // An empty string means the parse succeeded.
    return "";
}

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view path) {
    // Example: "/a/b/../c/./d" becomes "/a/c/d"; ".." removes the last segment already copied to
    // out.
    std::string out;
    while (!path.empty()) {
        if (path.starts_with("../")) {
            path.remove_prefix(3);
        } else if (path.starts_with("./")) {
            path.remove_prefix(2);
        } else if (path.starts_with("/./")) {
            path.remove_prefix(2);
        } else if (path == "/.") {
            path = "/";
        } else if (path.starts_with("/../") || path == "/..") {
            // "/.." becomes "/" and "/../x" becomes "/x"; either way one segment is removed from
            // out.
            path = path.size() == 3 ? std::string_view("/") : path.substr(3);
            auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (path == "." || path == "..") {
            path = {};
        } else {
            // Copies one segment including its leading '/', up to the next '/'.
            auto next = path.find('/', 1);
            out.append(path.substr(0, next));
            path = next == std::string_view::npos ? std::string_view() : path.substr(next);
        }
    }
    return out;
}

std::string_view withoutFragment(std::string_view text) { return text.substr(0, text.find('#')); }

}  // namespace

std::uint16_t Url::effectivePort() const {
    // Zero means no port was given, so the scheme's default applies.
    if (port != 0) {
        return port;
    }
    // Only https and wss map to 443; every other scheme maps to 80.
    return scheme == "https" || scheme == "wss" ? 443 : 80;
}

std::string Url::authority() const {
    std::string out = hostIsIPv6() ? "[" + host + "]" : host;
    if (!portText.empty()) {
        out += ":" + portText;
    }
    return out;
}

// A colon can only be in a host that came from a bracketed IPv6 literal.
bool Url::hostIsIPv6() const { return host.find(':') != std::string::npos; }

UrlParse parseUrl(std::string_view text) {
    if (hasForbiddenChar(text)) {
        return fail("invalid control character or space in URL");
    }
    auto colon = text.find(':');
    // The scheme must be non-empty, start with a letter and hold only scheme characters before the
    // first ':'.
    if (colon == std::string_view::npos || colon == 0 ||
        std::isalpha(static_cast<unsigned char>(text[0])) == 0 ||
        !std::all_of(text.begin(), text.begin() + colon, isSchemeChar)) {
        return fail("missing protocol scheme");
    }
    Url url;
    url.scheme = std::string(text.substr(0, colon));
    // Schemes compare case-insensitively, so "HTTPS" is stored as "https".
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto rest = withoutFragment(text.substr(colon + 1));
    if (!rest.starts_with("//")) {
        return fail("missing \"//\" after the scheme");
    }
    rest.remove_prefix(2);
    // The authority ends at the first '/' or '?', whichever comes first.
    auto authorityEnd = rest.find_first_of("/?");
    auto authority = rest.substr(0, authorityEnd);
    auto pathAndQuery = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // The last '@' splits off the userinfo, so "a@b@host" has userinfo "a@b".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        url.userinfo = std::string(authority.substr(0, at));
        url.hasUserinfo = true;
        authority.remove_prefix(at + 1);
        if (!validPercentEscapes(url.userinfo)) {
            return fail("invalid escape in user information");
        }
    }
    if (auto error = parseHostPort(authority, url); !error.empty()) {
        return fail(error);
    }
    if (!validPercentEscapes(pathAndQuery)) {
        return fail("invalid escape in path");
    }
    url.target = pathAndQuery.empty() || pathAndQuery.front() == '?' ? "/" + std::string(pathAndQuery)
                                                                     : std::string(pathAndQuery);
    url.target = encodeTarget(url.target);
    return UrlParse{std::move(url), ""};
}

UrlParse resolveUrl(const Url& base, std::string_view reference) {
    reference = withoutFragment(reference);
    if (hasForbiddenChar(reference)) {
        return fail("invalid control character or space in URL");
    }
    auto colon = reference.find(':');
    auto firstSeparator = reference.find_first_of("/?");
    // A ':' before any '/' or '?' marks a scheme, as in "https:x"; in "a/b:c" the colon comes
    // later, so that is a relative path.
    if (colon != std::string_view::npos && colon < firstSeparator) {
        return parseUrl(reference);
    }
    if (reference.starts_with("//")) {
        // A network-path reference keeps the base's scheme and replaces everything after it.
        return parseUrl(base.scheme + ":" + std::string(reference));
    }
    if (!validPercentEscapes(reference)) {
        return fail("invalid escape in path");
    }
    // Scheme, userinfo, host and port come from the base; only the target is replaced.
    Url url = base;
    auto basePath = std::string_view(base.target).substr(0, base.target.find('?'));
    std::string_view path = reference.substr(0, reference.find('?'));
    std::string_view query =
        reference.find('?') == std::string_view::npos ? std::string_view() : reference.substr(reference.find('?'));
    std::string merged;
    if (path.empty()) {
        merged = std::string(basePath);
        if (query.empty()) {
            // An empty reference path keeps the base path, and the base query too unless the
            // reference brings its own.
            query = std::string_view(base.target).substr(basePath.size());
        }
    } else if (path.front() == '/') {
        merged = removeDotSegments(path);
    } else {
        // Merges with the base directory: base "/a/b?q" and reference "c" give "/a/c"; with no '/'
        // in the base, npos + 1 wraps to zero and the directory is empty.
        auto dir = basePath.substr(0, basePath.rfind('/') + 1);
        merged = removeDotSegments(std::string(dir) + std::string(path));
    }
    if (merged.empty() || merged.front() != '/') {
        // Guarantees the target starts with '/', for example when dot removal leaves nothing.
        merged.insert(0, "/");
    }
    url.target = encodeTarget(merged + std::string(query));
    return UrlParse{std::move(url), ""};
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A truncated or non-hex escape makes the whole decode fail.
        if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
            return std::nullopt;
        }
        // Two hex digits become one byte: "%2F" gives '/'. The result can hold any byte value.
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

}  // namespace lanbeam
