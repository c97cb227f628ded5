// Runs the built lanbeam binary as a user would, with a private settings
// directory and none of the user's own lanbeam environment.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace clitest {

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using Env = std::map<std::string, std::string>;

// The usage text, written out here on its own so a change in the program shows.
inline std::string usage(const std::string& host = "lanbeam.example") {
    // The host appears in three places: the share URL, the login URL and the my-app example. With
    // no argument it is the host the tests expect when no server is configured.
    return "lanbeam - share a local port with the world on a public HTTPS link\n"
           "\n"
           "Usage:\n"
           "  lanbeam http <port> [name]         share localhost:<port> on https://<name>." + host + "\n"
           "  lanbeam auth <token>               save your token (log in at https://" + host + " to get it)\n"
           "  lanbeam logout                     remove the saved token\n"
           "  lanbeam version\n"
           "\n"
           "Examples:\n"
           "  lanbeam http 3000                  random link (guests: 10 minutes)\n"
           "  lanbeam http 3000 my-app           https://my-app." + host + " -> http://localhost:3000 (needs login)\n"
           "  lanbeam http 8080 api --host 192.168.1.20\n"
           "\n"
           "Flags for \"lanbeam http\":\n"
           "  --host <host>     forward to this host instead of localhost\n";
}

// The settings file as the program writes it ("" server: none saved).
inline std::string fileWith(const std::string& server, const std::string& token) {
    // fileWith("", "T") yields "{\n  \"token\": \"T\"\n}". Values are inserted unescaped.
    std::string out = "{\n";
    if (!server.empty()) {
        out += "  \"server\": \"" + server + "\",\n";
    }
    return out + "  \"token\": \"" + token + "\"\n}";
}

// Each test gets a fresh temporary home. options() points HOME, XDG_CONFIG_HOME and AppData into
// that home, so the program never sees the user's settings.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        // create_directory returns false when the random name already exists, so a clash just
        // tries another name. After 100 clashes, home stays empty and the assertion stops the
        // test.
        for (int attempt = 0; attempt < 100 && home.empty(); ++attempt) {
            fs::path candidate = fs::temp_directory_path() / ("lanbeam-cli-" + std::to_string(random()));
            if (fs::create_directory(candidate)) {
                home = candidate;
            }
        }
        ASSERT_FALSE(home.empty());
        // configHome is only a path. It is created later, by writeFile or by the program itself.
        configHome = home / "config";
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(home, ec);
    }

    testsupport::ProcessOptions options(const std::vector<std::string>& args, const Env& env = {}) {
        testsupport::ProcessOptions o;
        o.args = {LANBEAM_BIN};
        o.args.insert(o.args.end(), args.begin(), args.end());
        // Each platform finds its settings through its own variables and ignores the others'.
        o.setEnv = {{"HOME", home.string()},
                    {"XDG_CONFIG_HOME", configHome.string()},
                    {"AppData", configHome.string()}};
        // Tests that pass LANBEAM_SERVER in env expect it to take effect, so those setEnv entries
        // must outweigh this unset list.
        o.unsetEnv = {"LANBEAM_SERVER", "LANBEAM_TOKEN"};
        // A test's entries replace the fixture's, including HOME or AppData.
        for (const auto& [name, value] : env) {
            o.setEnv[name] = value;
        }
        o.workDir = home;
        o.timeout = std::chrono::seconds(20);
        return o;
    }

    ProcessResult run(const std::vector<std::string>& args, const Env& env = {}) {
        return testsupport::runProcess(options(args, env));
    }

    // legacyFile is the same file name under a "tunnel" directory beside the settings directory.
    fs::path settingsFile() const { return configHome / "lanbeam" / "config.json"; }
    fs::path legacyFile() const { return configHome / "tunnel" / "config.json"; }

    // Returns nullopt when the file cannot be opened, which tells a missing file apart from an
    // empty one.
    static std::optional<std::string> readFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void writeFile(const fs::path& path, const std::string& bytes) {
        // Parent directories are created first. A failed write is not reported.
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    fs::path home;
    fs::path configHome;
};

}  // namespace clitest
