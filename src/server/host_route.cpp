#include "server/host_route.h"

namespace server {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// host[:port] -> host; a bracketed IPv6 literal keeps its brackets.
std::string_view withoutPort(std::string_view host) {
    if (host.starts_with("[")) {
        auto close = host.find(']');
        return close == std::string_view::npos ? host : host.substr(0, close + 1);
    }
    auto colon = host.find(':');
    return colon == std::string_view::npos ? host : host.substr(0, colon);
}

}  // namespace

HostRoute routeHost(std::string_view host, std::string_view domain) {
    std::string h = lower(withoutPort(host));
    std::string d = lower(withoutPort(domain));
    if (h.ends_with('.')) {
        h.pop_back();
    }
    if (d.empty() || h.size() <= d.size() + 1 || !h.ends_with(d) || h[h.size() - d.size() - 1] != '.') {
        return {};
    }
    // a.b.<domain> yields "a.b", which no tunnel can hold: the lookup answers 404.
    return {HostRoute::tunnel, h.substr(0, h.size() - d.size() - 1)};
}

}  // namespace server
