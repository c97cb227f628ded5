// The answers the service writes itself: its landing page, the pages for
// unknown and unreachable tunnels, and tunnel refusals.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace server {

// A complete HTTP/1.1 response that closes the connection.
std::string httpResponse(int status, std::string_view contentType, std::string_view body,
                         bool headOnly = false);
std::string_view reasonPhrase(int status);

struct SiteInfo {
    std::string scheme;    // http or https
    std::string domain;    // localhost:8080
    std::chrono::nanoseconds guestTTL;
    bool hasAccounts = false;

    std::string siteURL() const { return scheme + "://" + domain; }
    std::string link(std::string_view name) const { return scheme + "://" + std::string(name) + "." + domain; }
};

std::string landingPage(const SiteInfo& site);
std::string notFoundPage(std::string_view host);
std::string badGatewayPage(std::string_view host);

// A refusal of a tunnel: plain text that the client shows as it is.
std::string refusalResponse(int status, std::string_view message);

}  // namespace server
