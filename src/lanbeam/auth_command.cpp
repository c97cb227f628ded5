/*
 * Implements the auth and logout commands. Each writes the settings through saveConfig with a
 * server and a token, then prints what changed. Auth parses its flags interleaved with its one
 * positional argument, so the token may come before or after --server.
 */
#include "lanbeam/auth_command.h"

#include "lanbeam/build_info.h"
#include "lanbeam/console.h"
#include "lanbeam/flags.h"
#include "lanbeam/platform/platform.h"
#include "lanbeam/settings.h"
#include "lanbeam/text.h"

namespace lanbeam {

int runAuth(const std::string& savedServer, const std::vector<std::string>& args) {
    FlagSet flags("lanbeam auth");
    flags.defineText("server", "", "server (advanced; default " + std::string(defaultServer) + ")");
    std::vector<std::string> positional = parseInterleavedOrExit(flags, args);
    // Exactly one positional argument is accepted. Zero or several end the process through
    // logFatal, which does not return.
    if (positional.size() != 1) {
        logFatal("usage: lanbeam auth <token>\nlog in at https://" + std::string(defaultServer) +
                 " to get your token");
    }
    // trimSpace strips the token's ends before it is saved.
    std::string token(trimSpace(positional[0]));
    // LANBEAM_SERVER is deliberately not saved: it is for one environment only.
    const std::string& server = flags.text("server").empty() ? savedServer : flags.text("server");
    saveConfig(server, token);
    printOut("token saved to " + platform::pathToUtf8(configPath()) +
             "\nnow run: lanbeam http 3000 my-app\n");
    return 0;
}

int runLogout(const std::string& savedServer) {
    // The saved server is passed through unchanged; only the token is emptied.
    saveConfig(savedServer, "");
    printOut("token removed; lanbeam http now runs as a guest\n");
    return 0;
}

}  // namespace lanbeam
