// Spawning children (posix_spawn, or vfork where a step between fork and
// exec is needed), holding them until reaped, and the environment they
// inherit.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "platform/file.h"
#include "platform/landlock.h"
#include "platform/pidfd.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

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

// Everything a forked child needs, made before the fork: between fork and
// exec the child may only make async-signal-safe calls.
struct ForkPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* workdir = nullptr;  // null: stay in the SDK's directory
    int stdout_fd = kInheritFd;
    int stderr_fd = kInheritFd;
    bool new_group = false;
    bool new_session = false;
    bool die_with_parent = false;
    int landlock_fd = -1;  // a ruleset to apply before exec, or -1
    int passed_fd = -1;    // dup'ed onto passed_target, or -1
    int passed_target = -1;
    // Set: the program is the one behind this descriptor (execveat), and
    // `program` only names it in errors.
    int exec_fd = -1;
    // A child subreaper (kept across exec): the orphans of its descendants
    // become its children.
    bool subreaper = false;
    // Descriptors above 2 (and above passed_target) the program keeps, its
    // close-on-exec flag cleared; -1: unused.
    int kept_fds[2] = {-1, -1};
    pid_t parent = 0;   // getpid() before the fork
    // Set: the child is made with a pidfd of its own (CLONE_PIDFD), stored
    // here, so it is held from its first moment; no child is made where
    // that pidfd cannot be.
    int* pidfd_out = nullptr;
    int error_fd = -1;  // close-on-exec write end, above 2 and passed_target: errno of a failed step
    int max_fd = 1024;  // closing by hand when close_range is missing
};

bool RedirectInChild(int fd, int target, int flags) {
    if (fd == kInheritFd) return true;
    if (fd == kDevNullFd) {
        const int null_fd = ::open("/dev/null", flags);
        if (null_fd < 0) return false;
        if (null_fd == target) return true;
        const bool ok = ::dup2(null_fd, target) == target;
        ::close(null_fd);
        return ok;
    }
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    // dup2 onto itself would leave close-on-exec set.
    if (fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

void CloseRangeInChild(unsigned first, unsigned last, int max_fd) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(max_fd); ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 up but `keep` (ascending, each above 2).
void CloseAllButInChild(const int* keep, size_t count, int max_fd) {
    unsigned first = 3;
    for (size_t i = 0; i < count; ++i) {
        CloseRangeInChild(first, static_cast<unsigned>(keep[i]) - 1, max_fd);
        first = static_cast<unsigned>(keep[i]) + 1;
    }
    CloseRangeInChild(first, ~0U, max_fd);
}

[[noreturn]] void RunForkedChild(const ForkPlan& plan) {
    const auto fail = [&plan](int error) {
        (void)!::write(plan.error_fd, &error, sizeof error);
        ::_exit(127);
    };
    if (plan.die_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
        // The signal only covers a death after it was armed; a parent that
        // died before has already handed the child to another reaper.
        if (::getppid() != plan.parent) ::_exit(127);
    }
    // A session leader is its group's leader too, and may not call setpgid.
    if (plan.new_session) {
        if (::setsid() < 0) fail(errno);
    } else if (plan.new_group && ::setpgid(0, 0) != 0) {
        fail(errno);
    }
    if (plan.subreaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) fail(errno);
    if (!RedirectInChild(plan.stdout_fd, STDOUT_FILENO, O_WRONLY)) fail(errno);
    if (!RedirectInChild(plan.stderr_fd, STDERR_FILENO, O_WRONLY)) fail(errno);
    if (!RedirectInChild(kDevNullFd, STDIN_FILENO, O_RDONLY)) fail(errno);
    if (plan.workdir != nullptr && ::chdir(plan.workdir) != 0) fail(errno);
    // Last of all, once the child's own set-up needs no more rights; the
    // ruleset's descriptor closes with the others below.
    if (plan.landlock_fd >= 0 && !RestrictSelfInChild(plan.landlock_fd)) fail(errno);
    // After the ruleset is applied, which may sit on the target number.
    if (plan.passed_fd >= 0 && !RedirectInChild(plan.passed_fd, plan.passed_target, O_RDONLY)) fail(errno);
    // Whatever the host or other threads opened without close-on-exec stays
    // out of the child; the error pipe closes itself at exec.
    int keep[5];
    size_t kept = 0;
    if (plan.passed_fd >= 0) keep[kept++] = plan.passed_target;
    keep[kept++] = plan.error_fd;
    // Close-on-exec: it goes with the exec it serves.
    if (plan.exec_fd >= 0) keep[kept++] = plan.exec_fd;
    for (const int fd : plan.kept_fds) {
        if (fd < 0) continue;
        if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
        keep[kept++] = fd;
    }
    // Ascending, as CloseAllButInChild takes them.
    for (size_t i = 1; i < kept; ++i) {
        for (size_t j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
    }
    CloseAllButInChild(keep, kept, plan.max_fd);
    // Handlers of the host must not run in the child, and a SIGPIPE or
    // SIGXFSZ the host ignores must not carry over into programs that rely on
    // dying from it.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo) {
        if (signo == SIGKILL || signo == SIGSTOP) continue;
        struct sigaction current {};
        if (::sigaction(signo, nullptr, &current) != 0) continue;
        const bool handled =
            (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if (handled || signo == SIGPIPE || signo == SIGXFSZ) ::sigaction(signo, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (plan.exec_fd >= 0) {
        ::syscall(SYS_execveat, plan.exec_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
    } else {
        ::execve(plan.program, plan.argv, plan.envp);
    }
    fail(errno);
    ::_exit(127);
}

// As vfork, with the child's pidfd made by the same call: the child runs on
// a stack of its own (it must not write into this thread's frames, as the
// raw call would return into them), and this thread waits until it has
// started its program or failed. Not instrumented itself: an
// AddressSanitizer build would take the child's stack for this thread's at
// the call that never returns.
#if defined(__SANITIZE_ADDRESS__)
__attribute__((no_sanitize("address")))
#endif
int RunClonedChild(void* plan) {
    RunForkedChild(*static_cast<const ForkPlan*>(plan));
}

pid_t StartForkedChildWithPidfd(const ForkPlan* plan) {
    constexpr size_t kStackBytes = 256 * 1024;
    void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -1;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer takes every clone for a fork and, in the child, sets
    // its own state as after a fork of many threads (it refuses to start
    // another one, ignores what the thread does). In memory the child
    // shared, that would be this process's state, and its next thread would
    // end it. The child gets memory of its own, as a fork's; the error pipe
    // still tells when it has started its program.
    constexpr int kShared = 0;
#else
    constexpr int kShared = CLONE_VM | CLONE_VFORK;
#endif
    int pidfd = -1;
    const pid_t pid = ::clone(RunClonedChild, static_cast<char*>(stack) + kStackBytes, kShared | CLONE_PIDFD | SIGCHLD,
                              const_cast<ForkPlan*>(plan), &pidfd);
    const int number = errno;
#if defined(__SANITIZE_ADDRESS__)
    // The child's frames left their red zones marked in the shadow memory
    // both share; the next mapping at this address must not inherit them.
    __asan_unpoison_memory_region(stack, kStackBytes);
#endif
    ::munmap(stack, kStackBytes);
    if (pid > 0) *plan->pidfd_out = pidfd;
    errno = number;
    return pid;
}

// The child borrows this process's memory until it execs (vfork, as
// posix_spawn does it): starting it costs the same whatever the host's size,
// where fork would copy every page table and make the host fault on each
// page it writes afterwards. The child only reads the plan and makes
// async-signal-safe calls; every signal is blocked around the call.
__attribute__((noinline)) pid_t StartForkedChild(const ForkPlan* plan) {
    if (plan->pidfd_out != nullptr) return StartForkedChildWithPidfd(plan);
    const pid_t pid = ::vfork();
    if (pid == 0) RunForkedChild(*plan);
    return pid;
}

// Starts the child on the calling thread; its pid once it runs the program,
// 0 (with the reason, and the errno where one tells it) when it could not
// be started.
pid_t ForkAndExec(ForkPlan plan, std::string* error, int* error_number) {
    const auto failed = [&](int number, std::string why) {
        *error_number = number;
        *error = std::move(why);
        return 0;
    };
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        const int number = errno;
        return failed(number, std::strerror(number));
    }
    // Neither end may sit on a standard stream or the passed descriptor's
    // number, which the child sets up.
    const int lowest = std::max(3, plan.passed_fd >= 0 ? plan.passed_target + 1 : 3);
    for (int& end : ends) {
        if (end >= lowest) continue;
        const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, lowest);
        ::close(end);
        end = moved;
    }
    if (ends[0] < 0 || ends[1] < 0) {
        const int number = errno;
        for (int end : ends)
            if (end >= 0) ::close(end);
        return failed(number, std::strerror(number));
    }
    plan.error_fd = ends[1];
    plan.parent = ::getpid();
    const pid_t pid = StartForkedChild(&plan);
    const int fork_errno = errno;
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        return failed(fork_errno, std::strerror(fork_errno));
    }
    // End of file: exec closed the pipe. A number: the step that failed.
    int child_errno = 0;
    ssize_t got;
    do {
        got = ::read(ends[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    ::close(ends[0]);
    if (got == 0) return pid;
    if (plan.pidfd_out != nullptr) {
        // Through its pidfd: a host that ignores SIGCHLD has the kernel
        // reap it, and its number may then be another child's.
        siginfo_t info{};
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(*plan.pidfd_out), &info, WEXITED) < 0 &&
               errno == EINTR) {
        }
        ::close(*plan.pidfd_out);
        *plan.pidfd_out = -1;
    } else {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (got != sizeof child_errno) return failed(0, std::string(plan.program) + ": could not be started");
    return failed(child_errno, std::string(plan.program) + ": " + std::strerror(child_errno));
}

// The most bytes the kernel takes for a program's arguments and environment
// together, their pointers included: a quarter of the stack limit, at most
// three quarters of 8 MiB, at least 128 KiB (as fs/exec.c counts).
size_t MaxArgumentsAndEnvironmentBytes() {
    constexpr size_t kFloor = 128 * 1024;
    constexpr size_t kCeiling = 6 * 1024 * 1024;
    rlimit stack{};
    if (::getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY) return kCeiling;
    return std::max(kFloor, std::min<size_t>(kCeiling, stack.rlim_cur / 4));
}

// A name fit to show: letters, digits and underscores, not too long.
bool PlainName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Which of the kernel's limits `argv` and `envp` exceed, in words; empty
// when by this count they exceed none.
std::string DescribeTooLong(const std::vector<std::string>& args, char* const* envp) {
    const size_t one = MaxArgumentBytes();
    const std::string per_one =
        " bytes long, and the kernel takes at most " + std::to_string(one) + " bytes, its closing NUL included, in one";
    size_t total = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].size() + 1 > one) {
            return "argv[" + std::to_string(i) + "] is " + std::to_string(args[i].size()) + per_one + " argument";
        }
        total += args[i].size() + 1 + sizeof(char*);
    }
    for (char* const* entry = envp; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        if (text.size() + 1 > one) {
            const std::string name = EntryName(text);
            return (PlainName(name) ? "the environment entry " + name : std::string("an environment entry")) + " is " +
                   std::to_string(text.size()) + per_one + " entry";
        }
        total += text.size() + 1 + sizeof(char*);
    }
    const size_t all = MaxArgumentsAndEnvironmentBytes();
    if (total <= all) return {};
    return "the arguments and environment take " + std::to_string(total) + " bytes, and the kernel takes at most " +
           std::to_string(all) + " for them together";
}

// The reason SpawnChild gives for a program that did not start.
std::string StartFailure(std::string why, int error_number, const std::vector<std::string>& args, char* const* envp) {
    if (error_number != E2BIG) return why;
    const std::string limit = DescribeTooLong(args, envp);
    return limit.empty() ? why : why + " (" + limit + ")";
}

// The pointers execve takes for `items`, ending in a null one; they point
// into `items`, which must outlive them.
std::vector<char*> NullTerminated(const std::vector<std::string>& items) {
    std::vector<char*> pointers;
    pointers.reserve(items.size() + 1);
    for (const auto& item : items) pointers.push_back(const_cast<char*>(item.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

int MaxDescriptor() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

}  // namespace

// ---------------------------------------------------------------------------
// ChildProcess

// Forks one child and then only waits, with every signal blocked, until the
// handle lets it go: the child's parent-death signal fires when this thread
// ends, so it must not end before the child has been reaped.
class ChildProcess::ForkingThread {
public:
    // The thread, once its fork is done; nothing (and `error` set) when the
    // child could not be started.
    static std::unique_ptr<ForkingThread> Start(const ForkPlan& plan, pid_t* pid, std::string* error,
                                                int* error_number) {
        std::unique_ptr<ForkingThread> self(new ForkingThread());
        try {
            self->thread_ = std::thread([raw = self.get(), &plan] { raw->run(plan); });
        } catch (const std::system_error& e) {
            *error = e.what();
            *error_number = e.code().value();
            return nullptr;
        }
        std::unique_lock lock(self->mutex_);
        self->cv_.wait(lock, [&] { return self->forked_; });
        *pid = self->pid_;
        *error = self->error_;
        *error_number = self->error_number_;
        const bool started = self->pid_ > 0;
        lock.unlock();
        if (!started) return nullptr;  // the thread has ended on its own
        return self;
    }

    ~ForkingThread() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    ForkingThread() = default;

    void run(const ForkPlan& plan) {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        std::string error;
        int error_number = 0;
        const pid_t pid = ForkAndExec(plan, &error, &error_number);
        std::unique_lock lock(mutex_);
        pid_ = pid;
        error_ = std::move(error);
        error_number_ = error_number;
        forked_ = true;
        cv_.notify_all();
        if (pid <= 0) return;
        cv_.wait(lock, [this] { return released_; });
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool forked_ = false;
    bool released_ = false;
    pid_t pid_ = 0;
    std::string error_;
    int error_number_ = 0;
};

ChildProcess::ChildProcess(int pid, int pidfd, bool own_group, std::unique_ptr<ForkingThread> forking_thread)
    : pid_(pid), pidfd_(pidfd), own_group_(own_group), forking_thread_(std::move(forking_thread)) {}

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() { release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
    std::lock_guard<std::mutex> lock(other.mutex_);
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::exchange(other.pidfd_, -1);
    own_group_ = std::exchange(other.own_group_, false);
    reaped_ = std::exchange(other.reaped_, false);
    exit_code_ = std::exchange(other.exit_code_, -1);
    forking_thread_ = std::move(other.forking_thread_);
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
    forking_thread_ = std::move(other.forking_thread_);
    return *this;
}

void ChildProcess::release() {
    if (pid_ > 0 && !reaped_) Terminate();
    std::unique_ptr<ForkingThread> forking_thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pidfd_ >= 0) ::close(pidfd_);
        pidfd_ = -1;
        pid_ = 0;
        reaped_ = false;
        exit_code_ = -1;
        forking_thread = std::move(forking_thread_);
    }
    // Only now that the child is reaped may its parent thread end.
    forking_thread.reset();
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
    if (pidfd_ >= 0 && SignalThroughPidfd(pidfd_, signo)) return;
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

void ChildProcess::Terminate(std::chrono::milliseconds grace, const std::function<void()>& before_force_kill) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pid_ <= 0 || reaped_) return;
        signal_locked(SIGTERM);
    }
    // Not reaped yet: the group stays addressable for the final sweep.
    const bool exited = wait_for_exit(Clock::now() + grace, false);
    if (!exited && before_force_kill) before_force_kill();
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

ChildProcess SpawnChild(const SpawnOptions& options, std::string* error, int* error_number) {
    const auto fail = [error, error_number](const std::string& why, int number = 0) {
        if (error != nullptr) *error = why;
        if (error_number != nullptr) *error_number = number;
        return ChildProcess();
    };
    if (options.args.empty()) return fail("no program given");
    const std::string program = ResolveProgram(options.args[0]);
    if (program.empty()) return fail("program not found: " + options.args[0]);

    std::vector<char*> argv = NullTerminated(options.args);

    // Terminate signals the whole group only where the child leads one.
    const bool own_group = options.new_process_group || options.new_session;

    const std::vector<char*> envp = options.env ? NullTerminated(*options.env) : std::vector<char*>();
    char* const* child_env = options.env ? envp.data() : environ;

    // posix_spawn offers no step between fork and exec: a child that dies
    // with the SDK or applies a ruleset is started by hand, and so is one
    // that keeps a passed descriptor, which closefrom cannot spare.
    if (options.die_with_parent || options.confine_writes != nullptr || options.passed_fd >= 0) {
        if (options.confine_writes != nullptr && !options.confine_writes->valid()) return fail("no ruleset to apply");
        if (options.passed_fd >= 0 && options.passed_fd_target <= STDERR_FILENO) {
            return fail("no number above 2 to pass a descriptor at", EBADF);
        }
        // A passed descriptor on a standard stream's number would be lost
        // when the child sets up its streams: it goes elsewhere first.
        UniqueFd moved_passed;
        int passed_fd = options.passed_fd;
        if (passed_fd >= 0 && passed_fd <= STDERR_FILENO) {
            moved_passed.reset(::fcntl(passed_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
            if (!moved_passed.valid()) {
                const int number = errno;
                return fail(std::strerror(number), number);
            }
            passed_fd = moved_passed.get();
        }
        ForkPlan plan;
        plan.program = program.c_str();
        plan.argv = argv.data();
        plan.envp = child_env;
        plan.workdir = options.workdir.empty() ? nullptr : options.workdir.c_str();
        plan.stdout_fd = options.stdout_fd;
        plan.stderr_fd = options.stderr_fd;
        plan.new_group = options.new_process_group;
        plan.new_session = options.new_session;
        plan.die_with_parent = options.die_with_parent;
        plan.landlock_fd = options.confine_writes != nullptr ? options.confine_writes->fd() : -1;
        plan.passed_fd = passed_fd;
        plan.passed_target = passed_fd >= 0 ? options.passed_fd_target : -1;
        plan.max_fd = MaxDescriptor();
        pid_t pid = 0;
        std::string why;
        int why_number = 0;
        if (options.die_with_parent) {
            std::unique_ptr<ChildProcess::ForkingThread> thread =
                ChildProcess::ForkingThread::Start(plan, &pid, &why, &why_number);
            if (!thread) return fail(StartFailure(why, why_number, options.args, child_env), why_number);
            return ChildProcess(pid, OpenPidfd(pid), own_group, std::move(thread));
        }
        // Until the child has reset the host's handlers, no signal may run
        // one of them in it: every signal waits, as posix_spawn does it.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        pid = ForkAndExec(plan, &why, &why_number);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (pid <= 0) return fail(StartFailure(why, why_number, options.args, child_env), why_number);
        return ChildProcess(pid, OpenPidfd(pid), own_group, nullptr);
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
    // setsid makes the child its group's leader; setpgid after it would fail.
    if (options.new_session) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    sigset_t empty_mask;
    sigset_t defaults;
    sigemptyset(&empty_mask);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    if (rc == 0) rc = posix_spawnattr_setflags(&records.attr, flags);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&records.attr, &empty_mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&records.attr, &defaults);
    if (rc == 0 && !options.new_session && options.new_process_group) {
        rc = posix_spawnattr_setpgroup(&records.attr, 0);
    }
    if (rc != 0) return fail(std::string("spawn setup failed: ") + std::strerror(rc));

    pid_t pid = 0;
    rc = ::posix_spawn(&pid, program.c_str(), actions, &records.attr, argv.data(), child_env);
    if (rc != 0) return fail(StartFailure(program + ": " + std::strerror(rc), rc, options.args, child_env), rc);
    return ChildProcess(pid, OpenPidfd(pid), own_group, nullptr);
}

int SpawnKeeper(int image_fd, int control_fd, int* pidfd, std::string* error, int* error_number) {
    *pidfd = -1;
    const auto fail = [error, error_number](const std::string& why, int number = 0) {
        *error = why;
        *error_number = number;
        return 0;
    };
    // The keeper's own descriptors go above the standard streams.
    const auto above = [](int fd, UniqueFd& moved) {
        if (fd < 0 || fd > STDERR_FILENO) return fd;
        moved.reset(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        return moved.get();
    };
    UniqueFd moved_image, moved_control;
    const int image = above(image_fd, moved_image);
    const int control = above(control_fd, moved_control);
    if (image < 0 || control < 0) {
        const int number = errno;
        return fail(std::strerror(number), number);
    }

    // orvex-keeper <control fd> <host pid>
    const std::vector<std::string> keeper_args = {"orvex-keeper", std::to_string(control), std::to_string(::getpid())};
    const std::vector<char*> argv = NullTerminated(keeper_args);
    char* no_environment[] = {nullptr};

    ForkPlan plan;
    plan.program = "orvex-keeper";
    plan.exec_fd = image;
    plan.argv = argv.data();
    plan.envp = no_environment;
    plan.workdir = "/";
    plan.stdout_fd = kDevNullFd;
    plan.stderr_fd = kDevNullFd;
    plan.new_session = true;
    plan.subreaper = true;
    plan.kept_fds[0] = control;
    plan.max_fd = MaxDescriptor();
    plan.pidfd_out = pidfd;
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::string why;
    int why_number = 0;
    const pid_t pid = ForkAndExec(plan, &why, &why_number);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid <= 0) return fail(why, why_number);
    return pid;
}

std::string DescribeStartFailure(const std::string& program, int error_number, const SpawnOptions& options) {
    const std::vector<char*> envp = options.env ? NullTerminated(*options.env) : std::vector<char*>();
    const std::string why =
        error_number != 0 ? program + ": " + std::strerror(error_number) : program + ": could not be started";
    return StartFailure(why, error_number, options.args, options.env ? envp.data() : environ);
}

std::string FindProgram(const std::string& program) { return ResolveProgram(program); }

size_t MaxArgumentBytes() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return 32 * static_cast<size_t>(page > 0 ? page : 4096);
}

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
    // The sidecar must not outlive a host that is killed: nothing else would
    // ever end it.
    options.die_with_parent = true;
    return SpawnChild(options);
}

namespace {

// Appends the overrides, each replacing any earlier entry of its name.
void ApplyOverrides(std::vector<std::string>& env, const std::vector<std::string>& overrides) {
    for (const auto& entry : overrides) {
        if (entry.empty()) continue;
        const std::string name = EntryName(entry);
        if (!name.empty()) {
            // A stale inherited value (e.g. ORVEX_PORT) must not shadow ours.
            std::erase_if(env, [&](const std::string& e) { return EntryName(e) == name; });
        }
        env.push_back(entry);
    }
}

}  // namespace

std::vector<std::string> BuildChildEnvironment(const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text(*entry);
        if (!IsPythonEncodingVariable(text)) env.push_back(std::move(text));
    }
    env.emplace_back("PYTHONIOENCODING=utf-8");
    ApplyOverrides(env, extra_env);
    return env;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
    ApplyOverrides(env, overrides);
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

ChildProcess SpawnWithOutputPipes(SpawnOptions options, PipeReader& out, PipeReader& err, std::string* error,
                                  int* error_number) {
    UniqueFd out_write, err_write;
    if (!MakeOutputPipe(out, out_write) || !MakeOutputPipe(err, err_write)) {
        const int number = errno;
        if (error) *error = std::strerror(number);
        if (error_number) *error_number = number;
        return ChildProcess();
    }
    options.stdout_fd = out_write.get();
    options.stderr_fd = err_write.get();
    return SpawnChild(options, error, error_number);
    // The write ends close here: only the child may hold them.
}

}  // namespace orvex
