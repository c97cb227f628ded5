/*
 * Turns a command line into one of the program's commands and its exit status, and builds the
 * usage text. runMain loads the saved settings once, picks the server from the environment, the
 * settings or the built-in default, and passes the token, server and remaining arguments to the
 * http, auth or logout runners; version and help are answered here. A missing or unknown command
 * prints usage and returns 2, and a number in place of a command is treated as a port for http.
 */
#include "lanbeam/app.h"

#include <string_view>

#include "lanbeam/auth_command.h"
#include "lanbeam/build_info.h"
#include "lanbeam/console.h"
#include "lanbeam/http_command.h"
#include "lanbeam/platform/platform.h"
#include "lanbeam/server_address.h"
#include "lanbeam/settings.h"
#include "lanbeam/text.h"

namespace lanbeam {

namespace {

// %[1]s stands for the host part of the resolved server.
constexpr std::string_view usageFormat =
    "lanbeam - share a local port with the world on a public HTTPS link\n"
    "\n"
    "Usage:\n"
    "  lanbeam http <port> [name]         share localhost:<port> on https://<name>.%[1]s\n"
    "  lanbeam auth <token>               save your token (log in at https://%[1]s to get it)\n"
    "  lanbeam logout                     remove the saved token\n"
    "  lanbeam version\n"
    "\n"
    "Examples:\n"
    "  lanbeam http 3000                  random link (guests: 10 minutes)\n"
    "  lanbeam http 3000 my-app           https://my-app.%[1]s -> http://localhost:3000 (needs login)\n"
    "  lanbeam http 8080 api --host 192.168.1.20\n"
    "\n"
    "Flags for \"lanbeam http\":\n"
    "  --host <host>     forward to this host instead of localhost\n";
// Pins the text's length, so any edit to the usage text fails to compile until this number is
// changed with it.
static_assert(usageFormat.size() == 637);

// Copies the text between placeholders and puts host in each placeholder's place; find resumes at
// from, just past the last one, and the tail after the final placeholder is appended after the
// loop.
std::string usageText(std::string_view host) {
    constexpr std::string_view placeholder = "%[1]s";
    std::string out;
    std::size_t from = 0;
    for (auto at = usageFormat.find(placeholder); at != std::string_view::npos;
         at = usageFormat.find(placeholder, from)) {
        out.append(usageFormat.substr(from, at - from));
        out.append(host);
        from = at + placeholder.size();
    }
    out.append(usageFormat.substr(from));
    return out;
}

// The first non-empty of LANBEAM_SERVER, the saved server, the default host.
std::string resolveServer(const config& saved) {
    // An empty LANBEAM_SERVER counts as unset and falls through to the saved server.
    if (auto env = platform::getEnv("LANBEAM_SERVER"); env && !env->empty()) {
        return *env;
    }
    if (!saved.Server.empty()) {
        return saved.Server;
    }
    return std::string(defaultServer);
}

}  // namespace

int runMain(std::vector<std::string> args) {
    // Log messages carry no prefix or time stamp: console.h writes them bare.
    config saved = loadConfig();
    std::string server = resolveServer(saved);
    // Usage shows only the host part of the server, computed once and captured by the lambda.
    auto printUsage = [host = hostOnly(server)] { printErr(usageText(host)); };

    // args[0] is the program name, so fewer than two entries means no command was given.
    if (args.size() < 2) {
        printUsage();
        return 2;
    }
    const std::string& command = args[1];
    std::vector<std::string> rest(args.begin() + 2, args.end());
    if (command == "http") {
        return runHTTP(saved.Token, server, rest, printUsage);
    }
    if (command == "auth") {
        return runAuth(saved.Server, rest);
    }
    if (command == "logout") {
        return runLogout(saved.Server);
    }
    if (command == "version" || command == "-v" || command == "--version") {
        printOut("lanbeam " + std::string(version) + "\n");
        return 0;
    }
    if (command == "help" || command == "-h" || command == "--help") {
        printUsage();
        return 0;
    }
    // A first argument that parses as a decimal number is taken as the port; the arguments are
    // passed from index 1 so the port stays first, as runHTTP expects after "http".
    if (parseDecimal(command)) {
        // The bare-port shortcut: "lanbeam 3000 my-app" is "lanbeam http 3000 my-app".
        return runHTTP(saved.Token, server, std::vector<std::string>(args.begin() + 1, args.end()),
                       printUsage);
    }
    printErr("unknown command " + quote(command) + "\n\n");
    printUsage();
    return 2;
}

}  // namespace lanbeam
