// Everything that differs between Windows and POSIX systems. The rest of the
// program calls only this; each platform has one source file behind it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace lanbeam::platform {

// Prepares the process (console modes, sockets) and returns the command-line
// arguments as UTF-8, program name first. Call once, first thing in main.
// On Windows argv is ignored: the arguments come from the wide command line.
std::vector<std::string> startup(int argc, char** argv);

// An environment variable as UTF-8; nullopt when it is not set.
std::optional<std::string> getEnv(std::string_view name);

// The per-user configuration directory; "." when it cannot be determined.
std::filesystem::path configDir();

// A UTF-8 path text as a filesystem path, and back.
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::string pathToUtf8(const std::filesystem::path& path);

// Whole-file helpers; errors carry the platform's text naming the operation
// and the path (e.g. "mkdir /x/lanbeam: permission denied").
struct FileError {
    std::string message;
};
std::optional<std::string> readFile(const std::filesystem::path& path);
// Creates missing directories (mode 0700 where the platform has modes).
std::optional<FileError> createDirectories(const std::filesystem::path& dir);
// Replaces the file atomically (temporary file in the same directory and a
// rename), creating it with mode 0600 where the platform has modes.
std::optional<FileError> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// One write call each, unbuffered, bytes passed exactly (no newline
// translation). Failures are ignored.
void writeStdout(std::string_view bytes);
void writeStderr(std::string_view bytes);

// Fills out with bytes from the operating system's secure random source;
// false when the source fails. Plain WebSocket connections need nothing else
// that OpenSSL would have to load its providers and configuration for.
bool fillRandom(std::span<unsigned char> out);

// Makes the system's trusted roots known to a TLS context: OpenSSL's default
// paths (SSL_CERT_FILE and SSL_CERT_DIR respected) and, on Windows, the ROOT
// certificate store.
void addSystemTrustRoots(ssl_ctx_st* ctx);

// Watches the stop signals (interrupt and termination; on Windows also
// Ctrl+Break and the console's close, log-off and shut-down events). The
// first one calls onStop on the executor; later ones do nothing. While the
// watcher lives the default handling is off; destroying it restores it.
class StopSignals {
public:
    StopSignals(boost::asio::any_io_executor ex, std::function<void()> onStop);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Tells a waiting console-event handler (Windows close, log-off,
    // shut-down) that the end message has been written and it may return.
    static void runFinished();

    struct Impl;

private:
    Impl* impl_;
};

}  // namespace lanbeam::platform
