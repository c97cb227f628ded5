/*
 * Helpers for end-to-end tests that start the tunnel server, the lanbeam client and a Python
 * helper app as child processes, learn their ports from what they print, and wait for text in
 * their output. Each TempDir gives a test its own directory and removes it when it goes out of
 * scope. Ports are found by polling a process's output until a marker is followed by a complete
 * number. startLanbeam needs the service port, so startService runs first and its port is passed
 * on; waitForLink then reads the public link from the client's banner.
 */
#include "e2e/e2e_env.h"

#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The helper app's script path is built from the test source directory given at build time;
// startApp and runApp both run it with python3.
const std::string appScript = std::string(LANBEAM_TEST_SOURCE_DIR) + "/e2e/app.py";

// Only the arguments are set; every other option keeps its default.
testsupport::ProcessOptions withArgs(std::vector<std::string> args) {
    testsupport::ProcessOptions options;
    options.args = std::move(args);
    return options;
}

// The number after `marker` in the program's output, once its line is complete.
unsigned short portAfter(ChildProcess& process, const std::string& marker) {
    // Polls every 20 ms for up to 15 seconds, then throws with the output so far and the standard
    // error text.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
        auto out = process.out();
        auto at = out.find(marker);
        if (at != std::string::npos) {
            auto digits = out.substr(at + marker.size());
            auto end = digits.find_first_not_of("0123456789");
            // A non-digit must follow the number, so a port whose line is still being written is
            // not taken early: "80" of a coming "8080" is left until the line ends. The end > 0
            // check skips a marker that has no digits after it.
            if (end != std::string::npos && end > 0) {
                return static_cast<unsigned short>(std::stoi(digits.substr(0, end)));
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("no port after \"" + marker + "\" in: " + out + process.err());
        }
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace

TempDir::TempDir() {
    std::random_device random;
    // The random number suffix gives each instance its own directory name under the system
    // temporary directory.
    path_ = fs::temp_directory_path() / ("lanbeam-e2e-" + std::to_string(random()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& content) const {
    auto file = path_ / name;
    // Creating the parent lets name include subdirectories, such as "a/b.txt".
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

Started startService(std::vector<std::string> flags, unsigned short port) {
    // The service listens on loopback only. The port it reports in its "listening on" line is
    // returned rather than the argument.
    std::vector<std::string> args{LANBEAM_SERVER_BIN, "--listen", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), flags.begin(), flags.end());
    Started started;
    started.process = std::make_unique<ChildProcess>(withArgs(args));
    started.port = portAfter(*started.process, "listening on 127.0.0.1:");
    return started;
}

Started startApp(std::vector<std::string> args) {
    // The interpreter and script go in front, so args holds only the app's own arguments.
    args.insert(args.begin(), {"/usr/bin/python3", appScript});
    Started started;
    started.process = std::make_unique<ChildProcess>(withArgs(args));
    started.port = portAfter(*started.process, "ready ");
    return started;
}

std::unique_ptr<ChildProcess> startLanbeam(const TempDir& home, unsigned short servicePort,
                                           std::vector<std::string> args,
                                           const std::map<std::string, std::string>& env) {
    testsupport::ProcessOptions options;
    options.args = {LANBEAM_BIN};
    options.args.insert(options.args.end(), args.begin(), args.end());
    // Points the client at the local service over plain http. HOME, XDG_CONFIG_HOME and APPDATA
    // all lead inside the test's home, so no user settings are read or written. Entries in env are
    // applied after these and override them.
    options.setEnv = {{"LANBEAM_SERVER", "http://localhost:" + std::to_string(servicePort)},
                      {"HOME", home.path().string()},
                      {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                      {"APPDATA", (home.path() / "config").string()}};
    for (const auto& [name, value] : env) {
        options.setEnv[name] = value;
    }
    // Removing the token and proxy variables keeps the caller's environment from changing how the
    // client logs in or connects.
    options.unsetEnv = {"LANBEAM_TOKEN", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                        "ALL_PROXY", "all_proxy"};
    options.timeout = 120s;
    return std::make_unique<ChildProcess>(options);
}

std::string waitForLink(ChildProcess& client) {
    if (!client.waitForOut("Forwarding", 15s)) {
        throw std::runtime_error("no banner: " + client.out() + client.err());
    }
    // Every match is walked and the last one kept, so if the banner appears more than once the
    // newest link is returned. The link is the non-space text between the two-space gaps after
    // "Forwarding".
    static const std::regex forwarding(R"(Forwarding  (\S+)  ->)");
    auto out = client.out();
    std::smatch last;
    for (std::sregex_iterator it(out.begin(), out.end(), forwarding), end; it != end; ++it) {
        last = *it;
    }
    return last[1];
}

bool waitForCount(ChildProcess& process, const std::string& text, std::size_t count,
                  std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto out = process.out();
        std::size_t seen = 0;
        // Each search restarts one past the previous match, so overlapping occurrences count: "aa"
        // is seen twice in "aaa".
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
            ++seen;
        }
        if (seen >= count) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

ProcessResult curl(std::vector<std::string> args) {
    // -sS hides the progress meter but still prints errors. curl's own 60 s limit ends before the
    // 90 s process timeout.
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "60"});
    auto options = withArgs(args);
    options.unsetEnv = {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
    options.timeout = 90s;
    return testsupport::runProcess(options);
}

ProcessResult runApp(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", appScript});
    auto options = withArgs(args);
    options.timeout = 30s;
    return testsupport::runProcess(options);
}

std::string patternBytes(std::size_t size) {
    // The fixed seed makes two calls with the same size return identical bytes.
    std::mt19937 generator(12345);
    std::string bytes(size, '\0');
    for (auto& b : bytes) {
        b = static_cast<char>(generator());
    }
    return bytes;
}

}  // namespace e2e
