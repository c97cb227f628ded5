// The platform layer for Linux and macOS.
#include "lanbeam/platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "lanbeam/roots_file_index.h"

namespace lanbeam::platform {

namespace {

// Error texts in the usual "op path: reason" form, reason in lower case.
std::string errnoText(int err) {
    // Lower-cases only a capital that is followed by a non-capital, so "Permission denied" becomes
    // "permission denied", while a text starting with two capitals keeps its case.
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

FileError fileError(std::string_view op, const std::filesystem::path& path, int err) {
    return FileError{std::string(op) + " " + path.string() + ": " + errnoText(err)};
}

// A write may take fewer bytes than offered, so the loop keeps going from where it stopped. EINTR
// is retried; any other error silently drops the rest. Because SIGPIPE is ignored, a closed pipe
// takes this path.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// The arguments are copied as given; POSIX argv is treated as already UTF-8.
std::vector<std::string> startup(int argc, char** argv) {
    // A closed pipe must show as a failed write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> getEnv(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// An empty variable counts as unset. Off macOS the order is XDG_CONFIG_HOME, then HOME/.config,
// then ".".
std::filesystem::path configDir() {
    auto nonEmpty = [](std::string_view name) {
        auto v = getEnv(name);
        return v && !v->empty() ? v : std::nullopt;
    };
#ifdef __APPLE__
    if (auto home = nonEmpty("HOME")) {
        return std::filesystem::path(*home) / "Library" / "Application Support";
    }
#else
    if (auto xdg = nonEmpty("XDG_CONFIG_HOME")) {
        return std::filesystem::path(*xdg);
    }
    if (auto home = nonEmpty("HOME")) {
        return std::filesystem::path(*home) / ".config";
    }
#endif
    return ".";
}

std::filesystem::path pathFromUtf8(std::string_view utf8) {
    return std::filesystem::path(std::string(utf8));
}

std::string pathToUtf8(const std::filesystem::path& path) {
    return path.string();
}

// An empty file gives an empty string, not nullopt. An open or read failure gives nullopt with no
// error text.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// Builds the path one component at a time. For "/a/b/", "/" is skipped, "/a" and "/a/b" are made,
// and the trailing empty component is skipped. An EEXIST on something that is not a directory is
// reported as ENOTDIR. Existing directories keep their mode.
std::optional<FileError> createDirectories(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (part.empty() || part == partial.root_path() || part == "." || part == "..") {
            continue;
        }
        if (::mkdir(partial.c_str(), 0700) == 0) {
            continue;
        }
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            continue;
        }
        return fileError("mkdir", partial, err == EEXIST ? ENOTDIR : err);
    }
    return std::nullopt;
}

std::optional<FileError> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes) {
    // The hidden temporary sits beside the target, so the rename below stays on one filesystem.
    // "/x/cfg" gives "/x/.cfg.tmp-XXXXXX", and mkstemp replaces the six X's.
    std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    if (path.parent_path().empty()) {
        tmpl = "." + path.filename().string() + ".tmp-XXXXXX";
    }
    int fd = ::mkstemp(tmpl.data());  // created with mode 0600
    if (fd < 0) {
        return fileError("open", path, errno);
    }
    // An existing file keeps its permissions.
    struct stat st {};
    // If stat fails, for example because the file is new, the 0600 set by mkstemp stays.
    if (::stat(path.c_str(), &st) == 0) {
        ::fchmod(fd, st.st_mode & 07777);
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int err = errno;
            ::close(fd);
            ::unlink(tmpl.c_str());
            return fileError("write", path, err);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // fsync comes before the rename, so the renamed file never appears without its contents.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return fileError("write", path, err);
    }
    // rename replaces the target in one step: readers see the old file or the new one, never a
    // partial write.
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return fileError("open", path, err);
    }
    return std::nullopt;
}

// OpenSSL's default paths, but its roots file is indexed rather than parsed
// whole: about 0.8 MB less for the life of the program.
void addSystemTrustRoots(ssl_ctx_st* ctx) {
    // A non-empty SSL_CERT_FILE overrides OpenSSL's default roots file. The directory and store
    // lookups use their defaults.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    const auto file = getEnv(X509_get_default_cert_file_env());
    addRootsFileLookup(store, file && !file->empty() ? *file : X509_get_default_cert_file());
    X509_LOOKUP_add_dir(X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()), nullptr, X509_FILETYPE_DEFAULT);
    X509_LOOKUP_add_store_ex(X509_STORE_add_lookup(store, X509_LOOKUP_store()), nullptr, nullptr, nullptr);
    ERR_clear_error();  // a missing default file or directory is no error here
}

void writeStdout(std::string_view bytes) { writeAll(1, bytes); }
void writeStderr(std::string_view bytes) { writeAll(2, bytes); }

// getrandom may return fewer bytes than asked, so the span advances by n until it is full. EINTR
// is retried.
bool fillRandom(std::span<unsigned char> out) {
    while (!out.empty()) {
        const ssize_t n = getrandom(out.data(), out.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// fired limits onStop to one call per watcher, however many signals arrive.
struct StopSignals::Impl {
    boost::asio::signal_set signals;
    std::function<void()> onStop;
    bool fired = false;

    void wait() {
        // The handler runs on the executor. Re-arming keeps the signals caught, so a second Ctrl+C
        // does not fall back to default termination.
        signals.async_wait([this](const boost::system::error_code& ec, int) {
            if (ec) {
                return;  // cancelled: the watcher is going away
            }
            if (!fired) {
                fired = true;
                onStop();
            }
            wait();  // later signals are swallowed until the watcher ends
        });
    }
};

StopSignals::StopSignals(boost::asio::any_io_executor ex, std::function<void()> onStop)
    : impl_(new Impl{boost::asio::signal_set(ex, SIGINT, SIGTERM), std::move(onStop)}) {
    impl_->wait();
}

// cancel completes the pending wait with an error code, and clear gives SIGINT and SIGTERM back
// their default handling.
StopSignals::~StopSignals() {
    boost::system::error_code ec;
    impl_->signals.cancel(ec);
    impl_->signals.clear(ec);  // default handling returns
    // A cancelled wait handler that is still queued only looks at its error.
    delete impl_;
}

// No POSIX handler waits for the run to finish, so there is nothing to signal.
void StopSignals::runFinished() {}

}  // namespace lanbeam::platform
