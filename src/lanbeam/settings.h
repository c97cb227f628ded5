// The settings file: the user's token and, optionally, a server, kept as a
// small JSON file in the per-user configuration directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lanbeam/platform/platform.h"

namespace lanbeam {

// The settings record.
struct config {
    std::string Server;  // "" when none is saved
    std::string Token;   // a secret: never printed or logged
};

// <config dir>/lanbeam/config.json, normalised; relative when the
// configuration directory is unknown.
std::filesystem::path configPath();

// The saved settings; empty when nothing usable was found. Moves a token from
// the legacy file (<config dir>/tunnel/config.json) once, which may end the
// process like saveConfig.
config loadConfig();

// Writes the settings file (directories 0700, file 0600, replaced atomically).
std::optional<platform::FileError> writeConfig(const config& settings);
// writeConfig, ending the process with the error as a fatal log message.
void saveConfig(std::string_view server, std::string_view token);

}  // namespace lanbeam
