// Which tunnel a public request is for, from its Host header.
#pragma once

#include <string>
#include <string_view>

namespace server {

struct HostRoute {
    enum Kind { service, tunnel } kind = service;
    std::string name;  // the first label, lower case, for a tunnel
};

// <name>.<domain> (ports ignored, any letter case) goes to the tunnel
// <name>; every other host, the bare domain included, is the service's own.
HostRoute routeHost(std::string_view host, std::string_view domain);

}  // namespace server
