// The platform layer for Windows. Windows speaks UTF-16; the program speaks
// UTF-8. Everything is converted here, at the edge.
#include "lanbeam/platform/platform.h"
#include "lanbeam/platform/windows.h"

// wincrypt.h before OpenSSL: OpenSSL undefines the names they share.
#include <bcrypt.h>
#include <wincrypt.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace lanbeam::platform {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) {
        return {};
    }
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

namespace {

// The system's own text for an error code, without its trailing line break.
std::string systemErrorText(DWORD err) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n > 0 ? std::wstring(buf, n) : L"error " + std::to_wstring(err);
    LocalFree(buf);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    return narrow(text);
}

FileError fileError(std::string_view op, const std::filesystem::path& path, DWORD err) {
    return FileError{std::string(op) + " " + pathToUtf8(path) + ": " + systemErrorText(err)};
}

bool isDirectory(const std::filesystem::path& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool writeAllToFile(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

// A console shows UTF-16 correctly whatever its code page; anything else
// (pipe, file) gets the program's bytes unchanged.
void writeStd(DWORD which, std::string_view bytes) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || bytes.empty()) {
        return;
    }
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode)) {
        writeAllToFile(h, bytes);
        return;
    }
    std::wstring text = widen(bytes);
    std::wstring_view rest = text;
    while (!rest.empty()) {
        // Old consoles refuse very large writes; never split a surrogate pair.
        std::size_t n = std::min<std::size_t>(rest.size(), 8192);
        if (n < rest.size() && IS_HIGH_SURROGATE(rest[n - 1])) {
            --n;
        }
        DWORD written = 0;
        if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(n), &written, nullptr) || written == 0) {
            return;
        }
        rest.remove_prefix(written);
    }
}

}  // namespace

std::vector<std::string> startup(int argc, char** argv) {
    // Anything that still goes through the C runtime writes "\n" as is.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Winsock needs no start-up here: Asio calls WSAStartup itself.
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wargv == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        args.push_back(narrow(wargv[i]));
    }
    LocalFree(wargv);
    return args;
}

std::optional<std::string> getEnv(std::string_view name) {
    std::wstring wname = widen(name);
    std::wstring value(128, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return narrow(value);
        }
        value.resize(n);  // n counts the terminator when the buffer was short
    }
}

std::filesystem::path configDir() {
    auto appData = getEnv("AppData");
    if (!appData || appData->empty()) {
        return ".";
    }
    return pathFromUtf8(*appData);
}

std::filesystem::path pathFromUtf8(std::string_view utf8) {
    return std::filesystem::path(widen(utf8));
}

std::string pathToUtf8(const std::filesystem::path& path) {
    return narrow(path.native());
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string data;
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            CloseHandle(h);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        data.append(buf, n);
    }
    CloseHandle(h);
    return data;
}

std::optional<FileError> createDirectories(const std::filesystem::path& dir) {
    // The root (drive, share) is taken as given; each part below it is made.
    std::filesystem::path partial = dir.root_path();
    for (const auto& part : dir.relative_path()) {
        partial /= part;
        if (part.empty() || part == L"." || part == L"..") {
            continue;
        }
        if (CreateDirectoryW(partial.c_str(), nullptr)) {
            continue;
        }
        DWORD err = GetLastError();
        if (isDirectory(partial)) {
            continue;  // already there, or a share root we may not create
        }
        return fileError("mkdir", partial, err);
    }
    return std::nullopt;
}

std::optional<FileError> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD err = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        std::wstring name = L"." + path.filename().native() + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++);
        tmp = path.parent_path() / name;
        h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        err = GetLastError();
        if (h == INVALID_HANDLE_VALUE && err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    if (h == INVALID_HANDLE_VALUE) {
        return fileError("open", path, err);
    }
    if (!writeAllToFile(h, bytes) || !FlushFileBuffers(h)) {
        err = GetLastError();
        CloseHandle(h);
        DeleteFileW(tmp.c_str());
        return fileError("write", path, err);
    }
    CloseHandle(h);
    if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        err = GetLastError();
        DeleteFileW(tmp.c_str());
        return fileError("open", path, err);
    }
    return std::nullopt;
}

void writeStdout(std::string_view bytes) { writeStd(STD_OUTPUT_HANDLE, bytes); }
void writeStderr(std::string_view bytes) { writeStd(STD_ERROR_HANDLE, bytes); }

bool fillRandom(std::span<unsigned char> out) {
    while (!out.empty()) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 20));
        if (BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
        out = out.subspan(n);
    }
    return true;
}

// OpenSSL does not read the Windows certificate store; the user's ROOT store
// (which includes the machine's) is copied into the context's store.
void addSystemTrustRoots(ssl_ctx_st* ctx) {
    SSL_CTX_set_default_verify_paths(ctx);
    HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
    if (roots == nullptr) {
        return;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (x509 != nullptr) {
            X509_STORE_add_cert(store, x509);  // a duplicate is harmless
            X509_free(x509);
        }
    }
    CertCloseStore(roots, 0);
    ERR_clear_error();  // refused duplicates leave entries behind
}

// Console events arrive on a thread of their own. They reach the watcher only
// through a post onto its executor; `alive` is read and written on that
// executor alone, so a stop posted just before the watcher ended is dropped.
struct StopSignals::Impl {
    struct Target {
        std::function<void()> onStop;
        bool alive = true;
    };
    boost::asio::any_io_executor ex;
    std::shared_ptr<Target> target;
    bool fired = false;  // guarded by the shared mutex
};

namespace {

struct ConsoleEvents {
    std::mutex mutex;
    StopSignals::Impl* active = nullptr;
    HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // manual reset
    std::atomic<long long> waitMs{4500};
};

ConsoleEvents& consoleEvents() {
    static ConsoleEvents events;
    return events;
}

// Windows ends the process once the handler returns from these three, so
// the handler holds on until the run has written its end message.
bool endsProcess(DWORD event) {
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

}  // namespace

BOOL WINAPI consoleCtrlHandler(DWORD event) {
    auto& events = consoleEvents();
    {
        std::lock_guard lock(events.mutex);
        StopSignals::Impl* impl = events.active;
        if (impl == nullptr) {
            return FALSE;
        }
        if (!impl->fired) {
            impl->fired = true;
            boost::asio::post(impl->ex, [target = impl->target] {
                if (target->alive) {
                    target->onStop();
                }
            });
        }
    }
    if (endsProcess(event)) {
        WaitForSingleObject(events.finished, static_cast<DWORD>(events.waitMs.load()));
    }
    return TRUE;
}

void setRunFinishedTimeout(std::chrono::milliseconds timeout) {
    consoleEvents().waitMs = timeout.count();
}

StopSignals::StopSignals(boost::asio::any_io_executor ex, std::function<void()> onStop)
    : impl_(new Impl{std::move(ex), std::make_shared<Impl::Target>(Impl::Target{std::move(onStop)})}) {
    auto& events = consoleEvents();
    {
        std::lock_guard lock(events.mutex);
        events.active = impl_;
    }
    ResetEvent(events.finished);
    SetConsoleCtrlHandler(consoleCtrlHandler, TRUE);
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(consoleCtrlHandler, FALSE);  // default handling returns
    auto& events = consoleEvents();
    {
        std::lock_guard lock(events.mutex);
        if (events.active == impl_) {
            events.active = nullptr;
        }
    }
    impl_->target->alive = false;
    delete impl_;
}

void StopSignals::runFinished() { SetEvent(consoleEvents().finished); }

}  // namespace lanbeam::platform
