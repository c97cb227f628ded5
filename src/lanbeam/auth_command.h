// The commands that change the saved token: auth and logout.
#pragma once

#include <string>
#include <vector>

namespace lanbeam {

// lanbeam auth <token> [--server S]: saves the token (and the server when
// given, else keeps the saved one). Returns the exit status; ends the process
// itself on usage, flag and write errors.
int runAuth(const std::string& savedServer, const std::vector<std::string>& args);

// lanbeam logout: saves an empty token, keeping the saved server.
int runLogout(const std::string& savedServer);

}  // namespace lanbeam
