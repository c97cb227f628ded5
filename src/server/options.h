// The command line of lanbeam-server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace server {

using namespace std::chrono_literals;

struct Options {
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = 8080;
    std::string domain;                  // "" = localhost:<listening port>
    std::string tlsCert;                 // both or neither
    std::string tlsKey;
    std::string tokensFile;              // "" = guests only
    std::chrono::nanoseconds guestTTL = 10min;
    std::chrono::nanoseconds grace = 2min;
    int maxTunnelsPerIP = 10;            // 0 = no limit
    std::string notice;
    std::vector<std::string> reserved;  // names this service keeps for itself
    std::chrono::nanoseconds handshakeTimeout = 10s;

    bool tls() const { return !tlsCert.empty(); }
};

// What the command line asked for: options to run with, or a text to show
// and an exit status (help: 0 on stdout; errors: 2 on stderr).
struct OptionsExit {
    std::string text;
    int status = 0;
};

std::variant<Options, OptionsExit> parseOptions(const std::vector<std::string>& args);

extern const char* const usageText;

}  // namespace server
