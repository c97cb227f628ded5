// The record of one running tunnel, shared by the run loop, its sessions,
// the relay tasks and the guest warning timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lanbeam {

struct Client {
    std::string connectURL;
    std::string token;
    std::string subdomain;
    std::int64_t port = 0;
    std::string target;
    std::function<void(std::string cause)> stop;
    std::string site;
    std::string assigned;
    std::string guestID;
    std::shared_ptr<boost::asio::steady_timer> expiry;
    std::string closedBy;

    // Wall clock, replaceable so tests can place the expiry anywhere.
    std::function<std::chrono::system_clock::time_point()> now = [] {
        return std::chrono::system_clock::now();
    };
    // The limit of one opening handshake; tests shorten it.
    std::chrono::steady_clock::duration handshakeLimit = std::chrono::seconds(15);
    // The wait between attempts, replaceable so tests can run the back-off
    // without waiting it out; when empty, a timer that the stop cuts short.
    std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> pause;
};

}  // namespace lanbeam
