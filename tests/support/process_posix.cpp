// Child processes on POSIX: posix_spawn, one thread reading both pipes with
// poll, one thread blocked in waitpid.
#include "support/process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// Removals are applied before additions, so a name in both lists ends up set: unsetEnv {PATH} with
// setEnv {PATH: /x} gives PATH=/x. Inherited entries without '=' are dropped, and the result comes
// out sorted by name.
std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string_view::npos) {
            env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
        }
    }
    for (const auto& name : options.unsetEnv) {
        env.erase(name);
    }
    for (const auto& [name, value] : options.setEnv) {
        env[name] = value;
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : env) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// The pointers point into texts, so texts must outlive the result and must not grow. The trailing
// null ends the list, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) {
        out.push_back(t.data());
    }
    out.push_back(nullptr);
    return out;
}

void makePipe(int fds[2]) {
    // Close-on-exec keeps these descriptors out of every child. The spawn's dup2 gives the child
    // copies on descriptors 1 and 2 without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
}

}  // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    int wake[2] = {-1, -1};

    std::mutex mu;
    std::condition_variable cv;
    std::string out;
    std::string err;
    bool outputDone = false;
    bool exited = false;
    bool timedOut = false;
    int status = 0;

    std::thread reader;
    std::thread waiter;

    void readLoop();
    void waitLoop();
    bool waitFor(std::string Impl::*buffer, std::string_view text, std::chrono::milliseconds timeout);
    void kill(int sig);
    void finish();
};

void ChildProcess::Impl::readLoop() {
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    std::string* targets[2] = {&out, &err};
    // poll ignores a descriptor set to -1, so the loop runs until both pipes have reached their
    // end.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[2].revents != 0) {
            break;  // given up on: something else still holds the pipes
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // End of file or a read error stops reading this pipe; the other one may still be
            // read.
            if (n <= 0) {
                fds[k].fd = -1;
                continue;
            }
            std::lock_guard lock(mu);
            targets[k]->append(buf, static_cast<std::size_t>(n));
            cv.notify_all();
        }
    }
    // outputDone is set on every way out of the loop, so no waiter stays blocked on output that
    // can no longer come.
    std::lock_guard lock(mu);
    outputDone = true;
    cv.notify_all();
}

void ChildProcess::Impl::waitLoop() {
    int st = 0;
    // waitpid is retried only on EINTR. Once it returns, the child is reaped and its pid may be
    // reused.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu);
    status = st;
    exited = true;
    cv.notify_all();
}

bool ChildProcess::Impl::waitFor(std::string Impl::*buffer, std::string_view text,
                                 std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    // Waiting stops early once output is done, since the text can no longer arrive. The check is
    // then repeated, so a timeout or an end without the text gives false.
    cv.wait_for(lock, timeout, [&] {
        return (this->*buffer).find(text) != std::string::npos || outputDone;
    });
    return (this->*buffer).find(text) != std::string::npos;
}

void ChildProcess::Impl::kill(int sig) {
    std::lock_guard lock(mu);
    // exited is checked under mu because after waitLoop has reaped the child, its pid may belong
    // to another process.
    if (!exited) {
        ::kill(pid, sig);
    }
}

// Kills the program when it still runs, then collects the threads and pipes.
void ChildProcess::Impl::finish() {
    {
        std::unique_lock lock(mu);
        if (!exited) {
            ::kill(-pid, SIGKILL);  // its whole process group
            ::kill(pid, SIGKILL);
        }
        cv.wait(lock, [&] { return exited; });
        // A grandchild may still hold the pipes open: give it a moment, then stop reading.
        if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return outputDone; })) {
            char byte = 0;
            [[maybe_unused]] auto n = ::write(wake[1], &byte, 1);
        }
    }
    if (waiter.joinable()) {
        waiter.join();
    }
    if (reader.joinable()) {
        reader.join();
    }
    for (int fd : {outFd, errFd, wake[0], wake[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // The descriptors are reset so a second call, as from the destructor after waitExit, closes
    // nothing twice. The threads are no longer joinable by then either.
    outFd = errFd = wake[0] = wake[1] = -1;
}

ChildProcess::ChildProcess(const ProcessOptions& options) : impl_(std::make_unique<Impl>()) {
    if (options.args.empty()) {
        throw std::runtime_error("no program given");
    }
    int outPipe[2];
    int errPipe[2];
    makePipe(outPipe);
    makePipe(errPipe);
    makePipe(impl_->wake);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (!options.workDir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a kill on time-out reaches whatever it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child's own pid the group id, which finish relies on when it signals -pid.
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<std::string> argTexts = options.args;
    std::vector<std::string> envTexts = buildEnvironment(options);
    auto argv = pointers(argTexts);
    auto envp = pointers(envTexts);
    // The p variant searches PATH when the program name has no slash. rc is an error number, not
    // errno.
    int rc = ::posix_spawnp(&impl_->pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The write ends were closed just above, so the pipes report end of file once the child and
    // everything it started have closed theirs.
    impl_->outFd = outPipe[0];
    impl_->errFd = errPipe[0];
    if (rc != 0) {
        for (int fd : {outPipe[0], errPipe[0], impl_->wake[0], impl_->wake[1]}) {
            ::close(fd);
        }
        throw std::runtime_error("cannot start " + options.args[0] + ": " + std::strerror(rc));
    }
    // The threads get a raw pointer to Impl; finish joins them before impl_ is freed.
    impl_->reader = std::thread([impl = impl_.get()] { impl->readLoop(); });
    impl_->waiter = std::thread([impl = impl_.get()] { impl->waitLoop(); });
}

ChildProcess::~ChildProcess() { impl_->finish(); }

bool ChildProcess::waitForOut(std::string_view text, std::chrono::milliseconds timeout) {
    return impl_->waitFor(&Impl::out, text, timeout);
}

bool ChildProcess::waitForErr(std::string_view text, std::chrono::milliseconds timeout) {
    return impl_->waitFor(&Impl::err, text, timeout);
}

void ChildProcess::interrupt() { impl_->kill(SIGINT); }

void ChildProcess::terminate() { impl_->kill(SIGTERM); }

ProcessResult ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(impl_->mu);
        // On timeout only the flag is set here. finish then kills the process group, and the
        // status decoded below reflects that kill.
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
    // A normal end fills exitCode. A signal fills signal and leaves exitCode at -1; a timeout, for
    // example, gives SIGKILL.
    if (WIFEXITED(impl_->status)) {
        result.exitCode = WEXITSTATUS(impl_->status);
    } else if (WIFSIGNALED(impl_->status)) {
        result.signal = WTERMSIG(impl_->status);
    }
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
    // The child's destructor runs finish a second time, which then has nothing left to do.
    return child.waitExit(options.timeout);
}

}  // namespace testsupport
