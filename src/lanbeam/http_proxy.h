// Choosing a proxy from the environment, as the usual HTTP clients do:
// HTTPS_PROXY for TLS targets, HTTP_PROXY for plain ones, NO_PROXY for the
// exceptions; each name in upper or lower case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lanbeam/url.h"

namespace lanbeam {

struct ProxySettings {
    std::string httpProxy;
    std::string httpsProxy;
    std::string noProxy;
};

ProxySettings proxySettingsFromEnvironment();

struct ProxyChoice {
    std::optional<Url> proxy;  // absent: connect directly
    std::string error;         // a proxy is set but unusable; never shows its text
};

ProxyChoice chooseProxy(const ProxySettings& settings, bool https, const std::string& host, std::uint16_t port);

// NO_PROXY: a comma list of "*", host names (a leading dot or "*." matches
// only subdomains, a bare name the host and its subdomains), IP addresses
// and CIDR ranges, each optionally with ":port". localhost and loopback
// addresses are never proxied.
bool bypassProxy(std::string_view noProxy, const std::string& host, std::uint16_t port);

// "Basic " and the Base64 of the proxy URL's decoded user:password; nullopt
// when the URL has no user information.
std::optional<std::string> proxyAuthorization(const Url& proxy);

}  // namespace lanbeam
