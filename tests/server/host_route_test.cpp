/*
 * Checks routeHost, which splits a Host header against the service's domain. The port on either
 * side is ignored, case is folded and one trailing dot is dropped. Everything left of ".domain"
 * becomes the tunnel name, dots included, as with "a.b". The bare domain, an IP literal, an empty
 * host, an empty label and any other domain all route to the service itself.
 */
#include "server/host_route.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(HostRoute, PicksTheTunnelFromTheFirstLabel) {
    struct Case {
        const char* host;
        const char* domain;
        HostRoute::Kind kind;
        const char* name;
    };
    const Case cases[] = {
        {"abc.localhost:8080", "localhost:8080", HostRoute::tunnel, "abc"},
        {"ABC.LocalHost:8080", "localhost:8080", HostRoute::tunnel, "abc"},
        {"abc.localhost", "localhost:8080", HostRoute::tunnel, "abc"},
        {"abc.localhost.:8080", "localhost:8080", HostRoute::tunnel, "abc"},
        {"shop.tunnel.example.com", "tunnel.example.com", HostRoute::tunnel, "shop"},
        {"a.b.localhost:8080", "localhost:8080", HostRoute::tunnel, "a.b"},
        {"localhost:8080", "localhost:8080", HostRoute::service, ""},
        {"LOCALHOST", "localhost:8080", HostRoute::service, ""},
        {"127.0.0.1:8080", "localhost:8080", HostRoute::service, ""},
        {"[::1]:8080", "localhost:8080", HostRoute::service, ""},
        {"xlocalhost:8080", "localhost:8080", HostRoute::service, ""},
        {".localhost:8080", "localhost:8080", HostRoute::service, ""},
        {"", "localhost:8080", HostRoute::service, ""},
        {"abc.example.org", "localhost:8080", HostRoute::service, ""},
    };
    // The name is only compared for tunnel routes, and service routes carry an empty one.
    for (const auto& c : cases) {
        auto route = routeHost(c.host, c.domain);
        EXPECT_EQ(route.kind, c.kind) << c.host;
        EXPECT_EQ(route.name, c.name) << c.host;
    }
}

}  // namespace
}  // namespace server
