/*
 * Turns the http command's arguments into tunnel options. readHTTPCommandLine does all the
 * checking and returns an HTTPRequest, with no output and no exit. runHTTP then acts on that
 * request in a fixed order: flag error, wrong argument count, invalid port or name, guest notice,
 * and finally the tunnel. Because of that order, nothing reaches standard output before every
 * check has passed.
 */
#include "lanbeam/http_command.h"

#include "lanbeam/console.h"
#include "lanbeam/platform/platform.h"
#include "lanbeam/server_address.h"
#include "lanbeam/text.h"
#include "proto/subdomain.h"

namespace lanbeam {

namespace {

// host:port, with the host in brackets when it holds a colon (IPv6).
std::string joinTarget(const std::string& host, std::int64_t port) {
    // Example: host "::1" with port 8080 gives "[::1]:8080", and "localhost" with 3000 gives
    // "localhost:3000".
    std::string portText = std::to_string(port);
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + portText;
    }
    return host + ":" + portText;
}

std::string guestNotice(const std::string& site, const std::string& name) {
    std::string notice = "\n  Guest mode: you get a random link that works for 10 minutes.\n"
                         "  For a permanent name, log in at " + site + " and run: lanbeam auth <token>\n";
    // The line about custom names appears only when the user gave a name that guest mode is about
    // to drop.
    if (!name.empty()) {
        notice += "  (custom names like " + quote(name) + " need an account, so a random name is used)\n";
    }
    return notice;
}

}  // namespace

HTTPRequest readHTTPCommandLine(const std::string& savedToken, const std::string& resolvedServer,
                                const std::optional<std::string>& envToken,
                                const std::vector<std::string>& args) {
    HTTPRequest out;
    FlagSet flags("lanbeam http");
    flags.defineText("host", "localhost", "local host to forward to");
    flags.defineText("server", resolvedServer, "server (advanced)");
    // A non-empty LANBEAM_TOKEN wins over the saved token, and an empty one falls back to it. A
    // --token flag overrides both, because this value is only the flag's starting value.
    flags.defineText("token", envToken && !envToken->empty() ? *envToken : savedToken,
                     "auth token (default: saved by lanbeam auth)");
    FlagParse parsed = parseInterleaved(flags, args);
    if (parsed.error) {
        out.flagError = std::move(parsed.error);
        return out;
    }
    const std::vector<std::string>& positional = parsed.args;
    // The command takes the port and an optional name, so zero or three or more positional
    // arguments are a usage error.
    if (positional.empty() || positional.size() > 2) {
        out.usageError = true;
        return out;
    }
    std::optional<std::int64_t> port = parseDecimal(positional[0]);
    // A port that does not parse, or one outside 1..65535 such as "0" or "70000", is fatal.
    if (!port || *port < 1 || *port > 65535) {
        out.fatal = "invalid port " + quote(positional[0]);
        return out;
    }
    std::string name;
    if (positional.size() == 2) {
        // The name is lowered before validation, so "MyApp" is checked and used as "myapp".
        name = toLower(positional[1]);
        if (!proto::ValidSubdomain(name)) {
            out.fatal = "invalid name " + quote(name) + ": use a-z, 0-9 and '-' (it becomes part of the URL)";
            return out;
        }
    }
    const std::string& server = flags.text("server");
    TunnelOptions& options = out.options;
    options.site = siteURL(server);
    options.token = flags.text("token");
    if (options.token.empty()) {
        // The notice is built before the name is cleared, so it can still mention the name that
        // was asked for.
        out.notice = guestNotice(options.site, name);
        name.clear();  // a guest never asks for a name
    }
    options.connectURL = connectURL(server);
    options.subdomain = name;
    options.port = *port;
    options.target = joinTarget(flags.text("host"), *port);
    return out;
}

int runHTTP(const std::string& savedToken, const std::string& resolvedServer,
            const std::vector<std::string>& args, const std::function<void()>& printUsage) {
    HTTPRequest request = readHTTPCommandLine(savedToken, resolvedServer,
                                              platform::getEnv("LANBEAM_TOKEN"), args);
    if (request.flagError) {
        // exitOnFlagError does not return, so a flag error never falls through to the later
        // checks.
        exitOnFlagError(*request.flagError, printUsage);
    }
    if (request.usageError) {
        printUsage();
        // Status 2 matches the status that flag errors exit with.
        exitProcess(2);
    }
    // All checks run before the notice is printed, so a guest with a bad port sees only the error.
    if (!request.fatal.empty()) {
        logFatal(request.fatal);
    }
    if (!request.notice.empty()) {
        printOut(request.notice);
    }
    return runTunnel(request.options);
}

}  // namespace lanbeam
