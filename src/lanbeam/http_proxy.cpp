/*
 * Decides whether and how to go through an HTTP proxy, using only the environment values passed
 * in. proxySettingsFromEnvironment reads the three settings. chooseProxy picks the HTTPS or HTTP
 * one by target and asks bypassProxy first. bypassProxy splits NO_PROXY at commas and tests each
 * entry with entryMatches: CIDR ranges first, then host and port, exact IPs, then domain suffixes.
 * proxyAuthorization turns a proxy URL's user information into a Basic header. No state is shared
 * between calls.
 */
#include "lanbeam/http_proxy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <openssl/evp.h>

#include "lanbeam/platform/platform.h"

namespace lanbeam {

namespace {

// The first of the names that is set and not empty.
std::string envAny(std::string_view upper, std::string_view lower) {
    // The upper-case name is tried first. If it is unset or empty, the lower-case one is used.
    for (auto name : {upper, lower}) {
        if (auto value = platform::getEnv(name); value && !value->empty()) {
            return *value;
        }
    }
    return "";
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<boost::asio::ip::address> parseIP(std::string_view text) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) {
        return std::nullopt;
    }
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

std::vector<unsigned char> addressBytes(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        auto b = address.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    auto b = address.to_v6().to_bytes();
    return {b.begin(), b.end()};
}

// "10.0.0.0/8" or "fd00::/8" containing ip.
std::optional<bool> cidrContains(std::string_view cidr, const std::optional<boost::asio::ip::address>& ip) {
    auto slash = cidr.find('/');
    // nullopt means the entry is not a range, so entryMatches goes on to the other forms. false
    // means a range that does not contain the address.
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    auto network = parseIP(cidr.substr(0, slash));
    auto bitsText = cidr.substr(slash + 1);
    if (!network || bitsText.empty() || bitsText.size() > 3 ||
        !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const auto netBytes = addressBytes(*network);
    const int bits = std::stoi(std::string(bitsText));
    if (bits > static_cast<int>(netBytes.size() * 8)) {
        return std::nullopt;
    }
    // A host name never falls inside a range, and neither does an address of the other family.
    if (!ip || ip->is_v4() != network->is_v4()) {
        return false;
    }
    const auto ipBytes = addressBytes(*ip);
    for (int i = 0; i < bits; ++i) {
        const int mask = 0x80 >> (i % 8);
        if ((netBytes[i / 8] & mask) != (ipBytes[i / 8] & mask)) {
            return false;
        }
    }
    return true;
}

// Splits "host:port", "[v6]:port", "[v6]" or a bare host (a bare IPv6
// address has more than one colon and no port).
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view entry) {
    // "[::1]:8080" gives ("::1", "8080") and "[::1]" gives ("::1", ""). An entry without a closing
    // bracket falls through to the colon rules.
    if (entry.starts_with('[')) {
        auto close = entry.find(']');
        if (close != std::string_view::npos) {
            auto rest = entry.substr(close + 1);
            return {entry.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : std::string_view()};
        }
    }
    auto colon = entry.rfind(':');
    // Only an entry with exactly one colon carries a port, so "example.com:443" splits and "::1"
    // stays whole.
    if (colon != std::string_view::npos && entry.find(':') == colon) {
        return {entry.substr(0, colon), entry.substr(colon + 1)};
    }
    return {entry, {}};
}

bool entryMatches(std::string_view entry, const std::string& host,
                  const std::optional<boost::asio::ip::address>& ip, const std::string& port) {
    if (auto inRange = cidrContains(entry, ip)) {
        return *inRange;
    }
    auto [entryHost, entryPort] = splitHostPort(entry);
    // An entry with a port matches only that port. An entry without one matches any port.
    if (!entryPort.empty() && entryPort != port) {
        return false;
    }
    if (auto entryIP = parseIP(entryHost)) {
        // An IP entry matches only a host that is that same IP. Host names are not resolved to
        // compare with it.
        return ip && *ip == *entryIP;
    }
    if (entryHost.starts_with("*.")) {
        entryHost.remove_prefix(1);
    }
    if (entryHost.empty()) {
        return false;
    }
    if (entryHost.front() == '.') {
        // A leading dot matches only subdomains: ".example.com" matches "a.example.com" but not
        // "example.com".
        return host.ends_with(entryHost);
    }
    // A bare name matches itself and its subdomains, so "example.com" matches "api.example.com"
    // but not "myexample.com".
    return host == entryHost || host.ends_with("." + std::string(entryHost));
}

std::string base64(std::string_view bytes) {
    // Each 3 input bytes become 4 characters, rounded up, plus one byte for the NUL that
    // EVP_EncodeBlock writes. Example: 5 bytes reserve 9, and resizing to the returned 8 drops the
    // NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

ProxySettings proxySettingsFromEnvironment() {
    return ProxySettings{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                         envAny("NO_PROXY", "no_proxy")};
}

bool bypassProxy(std::string_view noProxy, const std::string& hostIn, std::uint16_t port) {
    // Entries are lowered too, so host comparisons ignore case.
    const std::string host = lowered(hostIn);
    const auto ip = parseIP(host);
    if (host == "localhost" || (ip && ip->is_loopback())) {
        return true;
    }
    const std::string portText = std::to_string(port);
    std::string_view rest = noProxy;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        // Each entry is trimmed and lowered, and empty entries such as the one in "a,,b" are
        // skipped.
        const std::string entry = lowered(trimmed(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (entry == "*") {
            return true;
        }
        if (!entry.empty() && entryMatches(entry, host, ip, portText)) {
            return true;
        }
    }
    return false;
}

ProxyChoice chooseProxy(const ProxySettings& settings, bool https, const std::string& host, std::uint16_t port) {
    const std::string& text = https ? settings.httpsProxy : settings.httpProxy;
    const char* name = https ? "HTTPS_PROXY" : "HTTP_PROXY";
    // An unset setting or a bypassed host means connecting directly, with no error.
    if (text.empty() || bypassProxy(settings.noProxy, host, port)) {
        return {};
    }
    // A proxy given without a scheme is an HTTP proxy.
    auto parsed = parseUrl(text.find("://") == std::string::npos ? "http://" + text : text);
    if (!parsed.url) {
        return {std::nullopt, std::string("invalid proxy URL in ") + name + ": " + parsed.error};
    }
    // Any scheme other than http or https, such as socks5, is refused.
    if (parsed.url->scheme != "http" && parsed.url->scheme != "https") {
        return {std::nullopt, std::string("unsupported proxy scheme in ") + name + ": " + parsed.url->scheme};
    }
    if (parsed.url->host.empty()) {
        return {std::nullopt, std::string("no host in proxy URL in ") + name};
    }
    return {std::move(parsed.url), ""};
}

std::optional<std::string> proxyAuthorization(const Url& proxy) {
    if (!proxy.hasUserinfo) {
        return std::nullopt;
    }
    auto colon = proxy.userinfo.find(':');
    // The user ends at the first colon, so the password may itself contain colons. Without a colon
    // the password is empty. A part that fails to decode means no header.
    auto user = percentDecode(std::string_view(proxy.userinfo).substr(0, colon));
    auto password = colon == std::string::npos ? std::optional<std::string>("")
                                               : percentDecode(std::string_view(proxy.userinfo).substr(colon + 1));
    if (!user || !password) {
        return std::nullopt;
    }
    // Example: user "u" and password "p" give "Basic " followed by the Base64 of "u:p".
    return "Basic " + base64(*user + ":" + *password);
}

}  // namespace lanbeam
