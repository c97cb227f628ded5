/*
 * Reads and writes the settings file; loadConfig prefers the current file and otherwise moves the
 * token out of the legacy file into it, so the legacy file is consulted only while the current one
 * cannot be read.
 */
#include "lanbeam/settings.h"

#include "lanbeam/console.h"
#include "lanbeam/settings_json.h"

namespace lanbeam {

namespace {

// The file an earlier release kept; only ever read.
std::filesystem::path legacyConfigPath() {
    return (platform::configDir() / "tunnel" / "config.json").lexically_normal();
}

}  // namespace

std::filesystem::path configPath() {
    return (platform::configDir() / "lanbeam" / "config.json").lexically_normal();
}

config loadConfig() {
    if (auto data = platform::readFile(configPath())) {
        // An existing file wins even when its decoding is not clean; the legacy file is then not
        // read.
        return decodeConfig(*data).settings;
    }
    auto legacy = platform::readFile(legacyConfigPath());
    if (!legacy) {
        return {};
    }
    ConfigDecoding old = decodeConfig(*legacy);
    // A legacy record with a non-string member or no token moves nothing.
    if (!old.clean || old.settings.Token.empty()) {
        return {};
    }
    // Only the token moves; the legacy server setting is left behind.
    saveConfig("", old.settings.Token);
    return config{"", old.settings.Token};
}

std::optional<platform::FileError> writeConfig(const config& settings) {
    std::filesystem::path path = configPath();
    if (auto err = platform::createDirectories(path.parent_path())) {
        return err;
    }
    return platform::writeFileAtomic(path, encodeConfig(settings));
}

void saveConfig(std::string_view server, std::string_view token) {
    if (auto err = writeConfig(config{std::string(server), std::string(token)})) {
        logFatal(err->message);
    }
}

}  // namespace lanbeam
