// The http command's front half: flags, port and name checks, guest notices,
// and the options the tunnel client runs with.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lanbeam/flags.h"
#include "lanbeam/tunnel_client.h"

namespace lanbeam {

// What the command line asked for, once read and checked.
struct HTTPRequest {
    // Set when the command ends before the tunnel starts.
    std::optional<FlagError> flagError;     // report with the flag parser's rules
    bool usageError = false;                // wrong number of arguments: usage, status 2
    std::string fatal;                      // an invalid port or name: fatal log message

    std::string notice;                     // for standard output before the tunnel starts
    TunnelOptions options;
};

// Reads the http command line. envToken is LANBEAM_TOKEN (nullopt when unset).
// Pure: writes nothing and never ends the process.
HTTPRequest readHTTPCommandLine(const std::string& savedToken, const std::string& resolvedServer,
                                const std::optional<std::string>& envToken,
                                const std::vector<std::string>& args);

// lanbeam http <port> [name] [--host H] [--server S] [--token T]. Runs the
// tunnel and returns its exit status; ends the process on command-line errors.
int runHTTP(const std::string& savedToken, const std::string& resolvedServer,
            const std::vector<std::string>& args, const std::function<void()>& printUsage);

}  // namespace lanbeam
