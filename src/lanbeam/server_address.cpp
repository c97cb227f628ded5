/*
 * Normalises a free-form server text into the tunnel WebSocket address, the web address or the
 * bare host, by stripping trailing slashes and swapping one scheme prefix for another.
 */
#include "lanbeam/server_address.h"

namespace lanbeam {

namespace {

std::string_view withoutTrailingSlashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    return text;
}

// Replaces the scheme prefix `from` by `to`; false when the text lacks it.
bool swapPrefix(std::string_view text, std::string_view from, std::string_view to, std::string& out) {
    if (!text.starts_with(from)) {
        return false;
    }
    out = std::string(to) + std::string(text.substr(from.size()));
    return true;
}

}  // namespace

std::string connectURL(std::string_view server) {
    std::string_view text = withoutTrailingSlashes(server);
    std::string base;
    if (!swapPrefix(text, "https://", "wss://", base) && !swapPrefix(text, "http://", "ws://", base)) {
        bool hasWsScheme = text.starts_with("ws://") || text.starts_with("wss://");
        base = hasWsScheme ? std::string(text) : "wss://" + std::string(text);
    }
    return base + "/_tunnel/connect";
}

std::string siteURL(std::string_view server) {
    std::string_view text = withoutTrailingSlashes(server);
    if (text.starts_with("http://") || text.starts_with("https://")) {
        return std::string(text);
    }
    std::string site;
    if (swapPrefix(text, "ws://", "http://", site) || swapPrefix(text, "wss://", "https://", site)) {
        return site;
    }
    // A bare host defaults to https, matching the wss default of connectURL.
    return "https://" + std::string(text);
}

std::string hostOnly(std::string_view server) {
    if (auto scheme = server.find("://"); scheme != std::string_view::npos) {
        server.remove_prefix(scheme + 3);
    }
    return std::string(withoutTrailingSlashes(server));
}

}  // namespace lanbeam
