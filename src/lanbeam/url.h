// The few URL forms the dial needs: scheme://[userinfo@]host[:port][/path][?query]
// for the service, its redirects and proxies, and relative redirect targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lanbeam {

struct Url {
    std::string scheme;    // lower case
    std::string userinfo;  // as written (percent-encoded); empty when absent
    bool hasUserinfo = false;
    std::string host;      // without the brackets of an IPv6 literal; may be empty
    std::string portText;  // as written; empty for the scheme's default
    std::uint16_t port = 0;
    std::string target;    // path and query for the request line; "/" when empty

    // The port to connect to: the written one, else the scheme's default.
    std::uint16_t effectivePort() const;
    // host[:port] as written, brackets restored: the Host header.
    std::string authority() const;
    bool hostIsIPv6() const;
};

struct UrlParse {
    std::optional<Url> url;
    std::string error;  // why it does not parse; never repeats the URL itself
};

// Parses an absolute URL. Hosts, ports and the characters used are checked;
// the scheme is not (callers decide which they serve).
UrlParse parseUrl(std::string_view text);

// Resolves a reference (an absolute URL, //host..., /path, ?query or a
// relative path) against base, as a redirect's Location is.
UrlParse resolveUrl(const Url& base, std::string_view reference);

// Percent-decoding of userinfo parts; nullopt for a broken escape.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace lanbeam
