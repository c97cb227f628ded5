// Child processes on Windows: CreateProcessW with overlapped pipes, one
// thread reading both pipes, one thread waiting for the process to end. The
// child and whatever it starts run in a job object, so a kill reaches all.
#include "support/process.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

std::wstring widen(std::string_view utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Under Wine a Unix path (say, a build path compiled into a test) means the
// same file on drive Z:, which maps the Unix root.
std::wstring nativePath(std::string_view path) {
    std::wstring out = widen(path);
    if (!out.empty() && out[0] == L'/') {
        for (auto& c : out) {
            if (c == L'/') {
                c = L'\\';
            }
        }
        out.insert(0, L"Z:");
    }
    return out;
}

// One argument quoted so that the child's command-line parser gives it back
// exactly: backslashes count only before a double quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring commandLine(const std::vector<std::string>& args) {
    std::wstring line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) {
            line += L' ';
        }
        appendQuoted(line, i == 0 ? nativePath(args[i]) : widen(args[i]));
    }
    return line;
}

// Variable names compare without regard to case on Windows.
struct NameLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                    TRUE) == CSTR_LESS_THAN;
    }
};

// A sorted, double-NUL-terminated UTF-16 environment block.
std::wstring environmentBlock(const ProcessOptions& options) {
    std::map<std::wstring, std::wstring, NameLess> env;
    wchar_t* inherited = GetEnvironmentStringsW();
    for (const wchar_t* e = inherited; *e != L'\0'; e += wcslen(e) + 1) {
        std::wstring_view entry(e);
        auto eq = entry.find(L'=', 1);  // names like "=C:" start with "="
        if (eq != std::wstring_view::npos) {
            env[std::wstring(entry.substr(0, eq))] = std::wstring(entry.substr(eq + 1));
        }
    }
    FreeEnvironmentStringsW(inherited);
    for (const auto& name : options.unsetEnv) {
        env.erase(widen(name));
    }
    for (const auto& [name, value] : options.setEnv) {
        env[widen(name)] = widen(value);
    }
    std::wstring block;
    for (const auto& [name, value] : env) {
        block += name + L"=" + value;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// A pipe whose read end (ours) is overlapped and whose write end is made to
// be inherited by the child.
HANDLE makePipe(HANDLE& writeEnd) {
    static std::atomic<unsigned> counter{0};
    std::wstring name = L"\\\\.\\pipe\\lanbeam-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(counter++);
    HANDLE readEnd = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                      PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    if (readEnd == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("CreateNamedPipe failed: " + std::to_string(GetLastError()));
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    writeEnd = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (writeEnd == INVALID_HANDLE_VALUE) {
        CloseHandle(readEnd);
        throw std::runtime_error("pipe open failed: " + std::to_string(GetLastError()));
    }
    return readEnd;
}

// Handles become inheritable only while one child is being created, so no
// other child of this process keeps a stranger's pipe open.
std::mutex& spawnMutex() {
    static std::mutex m;
    return m;
}

struct PipeReader {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    char buf[4096];
    bool open = true;

    // Starts the next read; false when the pipe has ended.
    bool start() {
        ov = OVERLAPPED{};
        ov.hEvent = event;
        if (!ReadFile(pipe, buf, sizeof buf, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) {
            open = false;
        }
        return open;
    }
    // Collects a finished read: the byte count, or -1 when the pipe ended.
    long finish() {
        DWORD n = 0;
        if (!GetOverlappedResult(pipe, &ov, &n, TRUE)) {
            open = false;
            return -1;
        }
        return static_cast<long>(n);
    }
};

}  // namespace

struct ChildProcess::Impl {
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD pid = 0;
    PipeReader pipes[2];

    std::mutex mu;
    std::condition_variable cv;
    std::string out;
    std::string err;
    bool outputDone = false;
    bool exited = false;
    bool timedOut = false;
    DWORD exitCode = 0;

    std::thread reader;
    std::thread waiter;

    void readLoop();
    void waitLoop();
    bool waitFor(std::string Impl::*buffer, std::string_view text, std::chrono::milliseconds timeout);
    void kill();
    void finish();
    void closeHandles();
};

void ChildProcess::Impl::readLoop() {
    std::string Impl::*targets[2] = {&Impl::out, &Impl::err};
    for (auto& p : pipes) {
        p.start();
    }
    for (;;) {
        HANDLE events[3];
        int index[3];
        DWORD count = 0;
        for (int k = 0; k < 2; ++k) {
            if (pipes[k].open) {
                index[count] = k;
                events[count++] = pipes[k].event;
            }
        }
        if (count == 0) {
            break;
        }
        events[count] = wake;
        DWORD w = WaitForMultipleObjects(count + 1, events, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0 + count || w == WAIT_FAILED) {
            // Given up on: something else still holds the pipes.
            for (auto& p : pipes) {
                if (p.open) {
                    CancelIoEx(p.pipe, &p.ov);
                    p.finish();
                }
            }
            break;
        }
        PipeReader& p = pipes[index[w - WAIT_OBJECT_0]];
        long n = p.finish();
        if (n > 0) {
            std::lock_guard lock(mu);
            (this->*targets[&p - pipes]).append(p.buf, static_cast<std::size_t>(n));
            cv.notify_all();
        }
        if (p.open) {
            p.start();
        }
    }
    std::lock_guard lock(mu);
    outputDone = true;
    cv.notify_all();
}

void ChildProcess::Impl::waitLoop() {
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    std::lock_guard lock(mu);
    exitCode = code;
    exited = true;
    cv.notify_all();
}

bool ChildProcess::Impl::waitFor(std::string Impl::*buffer, std::string_view text,
                                 std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [&] {
        return (this->*buffer).find(text) != std::string::npos || outputDone;
    });
    return (this->*buffer).find(text) != std::string::npos;
}

void ChildProcess::Impl::kill() {
    if (job == nullptr || !TerminateJobObject(job, 1)) {
        TerminateProcess(process, 1);
    }
}

// Kills the program when it still runs, then collects the threads and pipes.
void ChildProcess::Impl::finish() {
    {
        std::unique_lock lock(mu);
        if (!exited) {
            kill();
        }
        cv.wait(lock, [&] { return exited; });
        // A grandchild may still hold the pipes open: give it a moment, then stop reading.
        if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return outputDone; })) {
            SetEvent(wake);
        }
    }
    if (waiter.joinable()) {
        waiter.join();
    }
    if (reader.joinable()) {
        reader.join();
    }
}

void ChildProcess::Impl::closeHandles() {
    for (auto& p : pipes) {
        if (p.pipe != INVALID_HANDLE_VALUE) {
            CloseHandle(p.pipe);
        }
        CloseHandle(p.event);
    }
    for (HANDLE h : {process, job, wake}) {
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
}

ChildProcess::ChildProcess(const ProcessOptions& options) : impl_(std::make_unique<Impl>()) {
    if (options.args.empty()) {
        throw std::runtime_error("no program given");
    }
    std::wstring line = commandLine(options.args);
    std::wstring env = environmentBlock(options);
    std::wstring dir = options.workDir.empty() ? std::wstring() : nativePath(options.workDir.string());

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    PROCESS_INFORMATION pi{};
    BOOL started = FALSE;
    DWORD startError = 0;
    {
        std::lock_guard lock(spawnMutex());
        HANDLE outWrite = nullptr;
        HANDLE errWrite = nullptr;
        impl_->pipes[0].pipe = makePipe(outWrite);
        impl_->pipes[1].pipe = makePipe(errWrite);
        HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                 nullptr);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nul;
        si.hStdOutput = outWrite;
        si.hStdError = errWrite;
        // Its own process group, so Ctrl+Break reaches it alone.
        DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
        started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                                 dir.empty() ? nullptr : dir.c_str(), &si, &pi);
        startError = GetLastError();
        for (HANDLE h : {outWrite, errWrite, nul}) {
            if (h != INVALID_HANDLE_VALUE) {
                CloseHandle(h);
            }
        }
    }
    if (!started) {
        impl_->closeHandles();
        throw std::runtime_error("cannot start " + options.args[0] + ": error " + std::to_string(startError));
    }
    impl_->job = CreateJobObjectW(nullptr, nullptr);
    if (impl_->job != nullptr && !AssignProcessToJobObject(impl_->job, pi.hProcess)) {
        CloseHandle(impl_->job);
        impl_->job = nullptr;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    impl_->process = pi.hProcess;
    impl_->pid = pi.dwProcessId;
    impl_->reader = std::thread([impl = impl_.get()] { impl->readLoop(); });
    impl_->waiter = std::thread([impl = impl_.get()] { impl->waitLoop(); });
}

ChildProcess::~ChildProcess() {
    impl_->finish();
    impl_->closeHandles();
}

bool ChildProcess::waitForOut(std::string_view text, std::chrono::milliseconds timeout) {
    return impl_->waitFor(&Impl::out, text, timeout);
}

bool ChildProcess::waitForErr(std::string_view text, std::chrono::milliseconds timeout) {
    return impl_->waitFor(&Impl::err, text, timeout);
}

// A child in its own process group gets Ctrl+Break only (Ctrl+C is off in new
// groups); the program treats both alike. This needs a console: Wine without
// a terminal has none, so tests there send Ctrl+C from a shell instead.
void ChildProcess::interrupt() { GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, impl_->pid); }

// Windows has no termination request for console programs: the nearest is
// ending the process.
void ChildProcess::terminate() {
    std::lock_guard lock(impl_->mu);
    if (!impl_->exited) {
        impl_->kill();
    }
}

ProcessResult ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(impl_->mu);
        if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->exited; })) {
            impl_->timedOut = true;
        }
    }
    impl_->finish();
    std::lock_guard lock(impl_->mu);
    ProcessResult result;
    result.timedOut = impl_->timedOut;
    result.out = impl_->out;
    result.err = impl_->err;
    result.exitCode = static_cast<int>(impl_->exitCode);
    return result;
}

std::string ChildProcess::out() const {
    std::lock_guard lock(impl_->mu);
    return impl_->out;
}

std::string ChildProcess::err() const {
    std::lock_guard lock(impl_->mu);
    return impl_->err;
}

ProcessResult runProcess(const ProcessOptions& options) {
    ChildProcess child(options);
    return child.waitExit(options.timeout);
}

}  // namespace testsupport
