// Spawning children with posix_spawn, holding them until reaped, and the
// environment they inherit.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "platform/file.h"

extern char** environ;

namespace orvex {

namespace {

using Clock = std::chrono::steady_clock;

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A program name is searched only in absolute PATH entries: an empty or
// relative entry would make the result depend on the current directory.
std::string ResolveProgram(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(program, ec);
        return ec ? std::string() : absolute.string();
    }
    const char* path_env = std::getenv("PATH");
    std::string search = path_env != nullptr ? path_env : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= search.size()) {
        size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string dir = search.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir + (dir.back() == '/' ? "" : "/") + program;
        if (IsExecutableFile(candidate)) return candidate;
    }
    return {};
}

std::string EntryName(const std::string& entry) {
    const size_t eq = entry.find('=');
    return eq == std::string::npos ? std::string() : entry.substr(0, eq);
}

int ExitCodeFromStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int OpenPidfd(int pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // always close-on-exec
    return fd >= 0 ? static_cast<int>(fd) : -1;
#else
    (void)pid;
    return -1;
#endif
}

// Owns the posix_spawn records for the length of one spawn.
struct SpawnRecords {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool ok = false;

    SpawnRecords() {
        if (posix_spawn_file_actions_init(&actions) != 0) return;
        if (posix_spawnattr_init(&attr) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
        ok = true;
    }
    ~SpawnRecords() {
        if (!ok) return;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnRecords(const SpawnRecords&) = delete;
    SpawnRecords& operator=(const SpawnRecords&) = delete;
};

int RedirectOutput(posix_spawn_file_actions_t* actions, int fd, int target) {
    if (fd == kInheritFd) return 0;
    if (fd == kDevNullFd) {
        return posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
    }
    if (fd < 0) return EBADF;
    return posix_spawn_file_actions_adddup2(actions, fd, target);
}

}  // namespace

// ---------------------------------------------------------------------------
// ChildProcess

ChildProcess::ChildProcess(int pid, int pidfd, bool own_group)
    : pid_(pid), pidfd_(pidfd), own_group_(own_group) {}

ChildProcess::~ChildProcess() { release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
    std::lock_guard<std::mutex> lock(other.mutex_);
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::exchange(other.pidfd_, -1);
    own_group_ = std::exchange(other.own_group_, false);
    reaped_ = std::exchange(other.reaped_, false);
    exit_code_ = std::exchange(other.exit_code_, -1);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this == &other) return *this;
    release();
    std::scoped_lock lock(mutex_, other.mutex_);
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::exchange(other.pidfd_, -1);
    own_group_ = std::exchange(other.own_group_, false);
    reaped_ = std::exchange(other.reaped_, false);
    exit_code_ = std::exchange(other.exit_code_, -1);
    return *this;
}

void ChildProcess::release() {
    if (pid_ > 0 && !reaped_) Terminate();
    std::lock_guard<std::mutex> lock(mutex_);
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = 0;
    reaped_ = false;
    exit_code_ = -1;
}

bool ChildProcess::try_reap_locked() {
    if (pid_ <= 0 || reaped_) return true;
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid_, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return false;
    reaped_ = true;
    // ECHILD: reaped behind our back (the host ignores SIGCHLD); the status
    // is lost but the child is gone.
    exit_code_ = rc > 0 ? ExitCodeFromStatus(status) : -1;
    return true;
}

void ChildProcess::signal_locked(int signo) {
    if (pid_ <= 0 || reaped_) return;
    // Until it is reaped the child's pid, and with it its group id, cannot be
    // handed to another process, so these signals reach only our child.
    if (own_group_) {
        ::kill(-pid_, signo);
        return;
    }
#ifdef SYS_pidfd_send_signal
    if (pidfd_ >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd_, signo, nullptr, 0) == 0) return;
#endif
    ::kill(pid_, signo);
}

bool ChildProcess::IsAlive() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ <= 0 || reaped_) return false;
    if (pidfd_ >= 0) {
        pollfd pfd{pidfd_, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, 0);
        if (rc >= 0) return rc == 0;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == ECHILD) {
            reaped_ = true;
            return false;
        }
        return true;
    }
    return info.si_pid == 0;
}

// Waits until the child has exited (reaping it when `reap`), or the deadline.
bool ChildProcess::wait_for_exit(std::optional<Clock::time_point> deadline, bool reap) {
    auto backoff = std::chrono::milliseconds(1);
    for (;;) {
        if (reap) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (try_reap_locked()) return true;
        } else if (!IsAlive()) {
            return true;
        }
        auto step = std::chrono::milliseconds(250);
        if (deadline) {
            const auto now = Clock::now();
            if (now >= *deadline) return false;
            step = std::min(step, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
        }
        int pidfd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pidfd = pidfd_;
        }
        if (pidfd >= 0) {
            pollfd pfd{pidfd, POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(step.count()));
        } else {
            std::this_thread::sleep_for(std::min(step, backoff));
            backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
        }
    }
}

bool ChildProcess::Wait(std::chrono::milliseconds timeout) {
    return wait_for_exit(Clock::now() + timeout, true);
}

void ChildProcess::Wait() { wait_for_exit(std::nullopt, true); }

void ChildProcess::Terminate(std::chrono::milliseconds grace) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pid_ <= 0 || reaped_) return;
        signal_locked(SIGTERM);
    }
    // Not reaped yet: the group stays addressable for the final sweep.
    const bool exited = wait_for_exit(Clock::now() + grace, false);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The group may hold children that outlived the leader; sweep them.
        if (!exited || own_group_) signal_locked(SIGKILL);
    }
    wait_for_exit(std::nullopt, true);
}

int ChildProcess::ExitCode() {
    std::lock_guard<std::mutex> lock(mutex_);
    try_reap_locked();
    return reaped_ ? exit_code_ : -1;
}

// ---------------------------------------------------------------------------
// Spawning

ChildProcess SpawnChild(const SpawnOptions& options, std::string* error) {
    const auto fail = [error](const std::string& why) {
        if (error != nullptr) *error = why;
        return ChildProcess();
    };
    if (options.args.empty()) return fail("no program given");
    const std::string program = ResolveProgram(options.args[0]);
    if (program.empty()) return fail("program not found: " + options.args[0]);

    std::vector<char*> argv;
    argv.reserve(options.args.size() + 1);
    for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    if (options.env) {
        envp.reserve(options.env->size() + 1);
        for (const auto& entry : *options.env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }

    SpawnRecords records;
    if (!records.ok) return fail("out of memory");
    posix_spawn_file_actions_t* actions = &records.actions;
    int rc = RedirectOutput(actions, options.stdout_fd, STDOUT_FILENO);
    if (rc == 0) rc = RedirectOutput(actions, options.stderr_fd, STDERR_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && !options.workdir.empty()) {
        rc = posix_spawn_file_actions_addchdir_np(actions, options.workdir.c_str());
    }
    // Whatever the host or other threads opened without close-on-exec stays
    // out of the child.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions, 3);

    // A blocked or ignored SIGPIPE in this process must not carry over into
    // programs that rely on dying from it (e.g. the left side of a pipe).
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
    sigset_t empty_mask;
    sigset_t defaults;
    sigemptyset(&empty_mask);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    if (rc == 0) rc = posix_spawnattr_setflags(&records.attr, flags);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&records.attr, &empty_mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&records.attr, &defaults);
    if (rc == 0 && options.new_process_group) rc = posix_spawnattr_setpgroup(&records.attr, 0);
    if (rc != 0) return fail(std::string("spawn setup failed: ") + std::strerror(rc));

    pid_t pid = 0;
    rc = ::posix_spawn(&pid, program.c_str(), actions, &records.attr, argv.data(),
                       options.env ? envp.data() : environ);
    if (rc != 0) return fail(program + ": " + std::strerror(rc));
    return ChildProcess(pid, OpenPidfd(pid), options.new_process_group);
}

std::string FindProgram(const std::string& program) { return ResolveProgram(program); }

ChildProcess LaunchProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env,
                           const std::string& workdir) {
    SpawnOptions options;
    options.args = args;
    if (!extra_env.empty()) options.env = BuildChildEnvironment(extra_env);
    options.workdir = workdir;
    // The host may own standard output (a protocol, a pipe); the child's
    // chatter goes to the SDK's standard error instead.
    options.stdout_fd = STDERR_FILENO;
    options.new_process_group = true;
    return SpawnChild(options);
}

std::vector<std::string> BuildChildEnvironment(const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text(*entry);
        if (!IsPythonEncodingVariable(text)) env.push_back(std::move(text));
    }
    env.emplace_back("PYTHONIOENCODING=utf-8");
    for (const auto& extra : extra_env) {
        if (extra.empty()) continue;
        const std::string name = EntryName(extra);
        if (!name.empty()) {
            // A stale inherited value (e.g. ORVEX_PORT) must not shadow ours.
            std::erase_if(env, [&](const std::string& e) { return EntryName(e) == name; });
        }
        env.push_back(extra);
    }
    return env;
}

bool IsPythonEncodingVariable(const std::string& entry) {
    std::string name = EntryName(entry);
    if (name.empty()) return false;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return name == "pythonioencoding" || name == "pythonutf8";
}

ChildProcess SpawnWithOutputPipes(SpawnOptions options, PipeReader& out, PipeReader& err, std::string* error) {
    UniqueFd out_write, err_write;
    if (!MakeOutputPipe(out, out_write) || !MakeOutputPipe(err, err_write)) {
        if (error) *error = std::strerror(errno);
        return ChildProcess();
    }
    options.stdout_fd = out_write.get();
    options.stderr_fd = err_write.get();
    return SpawnChild(options, error);
    // The write ends close here: only the child may hold them.
}

}  // namespace orvex
