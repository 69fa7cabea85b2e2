#include "platform/call_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/call_keeper_protocol.h"
#include "platform/fd_io.h"
#include "platform/pidfd.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// The keeper program's bytes, linked into the library (see the generated
// keeper_image.cpp); hidden, so no library exports them.
extern const char kKeeperImageBegin[] __asm__("keeper_image_begin") __attribute__((visibility("hidden")));
extern const char kKeeperImageEnd[] __asm__("keeper_image_end") __attribute__((visibility("hidden")));

namespace orvex {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds of an ending the host asks for on its own (a dropped hand-over).
constexpr std::chrono::milliseconds kDefaultGrace{kKeeperDefaultGraceMs};
constexpr std::chrono::milliseconds kDefaultSettle{kKeeperDefaultSettleMs};
// Beyond the keeper's own bounds: its exit after the last SIGKILL.
constexpr std::chrono::milliseconds kExitMargin{1000};
// How many parents HasDescendant follows.
constexpr int kMaxAncestry = 128;

// The keeper program in a sealed memfd, made once per process: a
// descriptor opened read-only, since the kernel starts no program from a
// file open for writing. -1 (with errno) when it cannot be made.
int MakeKeeperImage() {
    int fd = ::memfd_create("orvex-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    // A kernel before 6.3 knows no MFD_EXEC; its memfds are executable.
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create("orvex-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    UniqueFd writable(fd);
    const size_t size = static_cast<size_t>(kKeeperImageEnd - kKeeperImageBegin);
    if (!WriteFully(fd, kKeeperImageBegin, size)) return -1;
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return -1;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

int KeeperImage(int* error_number) {
    static std::once_flag once;
    static int image = -1;
    static int image_errno = 0;
    std::call_once(once, [] {
        image = MakeKeeperImage();
        if (image < 0) image_errno = errno;
    });
    *error_number = image_errno;
    return image;
}

bool Send(int fd, int kind, int value, int extra) {
    const KeeperMessage message{kind, value, extra};
    ssize_t sent;
    do {
        sent = ::send(fd, &message, sizeof message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof message);
}

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// The parent /proc shows for `pid`; 0 when it is gone or unreadable.
int ParentOf(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return 0;
    char stat[512];
    const ssize_t got = ::read(fd.get(), stat, sizeof stat - 1);
    if (got <= 0) return 0;
    stat[got] = '\0';
    const char* close = std::strrchr(stat, ')');
    char state = 0;
    int parent = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2) return 0;
    return parent;
}

}  // namespace

// ---------------------------------------------------------------------------
// CallLeftovers

CallLeftovers::CallLeftovers(int pid, UniqueFd pidfd, UniqueFd control, int command_group)
    : pid_(pid), pidfd_(std::move(pidfd)), control_(std::move(control)), command_group_(command_group) {}

CallLeftovers::~CallLeftovers() {
    if (reaped_) return;
    if (!ending_) BeginEnd(kDefaultGrace, kDefaultSettle);
    WaitEnded(Clock::now() + kDefaultGrace + kDefaultSettle + kExitMargin);
}

bool CallLeftovers::reap(bool block) {
    if (reaped_) return true;
    int status = 0;
    pid_t rc;
    do {
        rc = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (rc < 0 && errno == EINTR);
    // ECHILD: reaped behind our back (a host that ignores SIGCHLD).
    if (rc == 0) return false;
    reaped_ = true;
    left_running_ = rc > 0 && WIFEXITED(status) && WEXITSTATUS(status) == kKeeperExitLeftRunning;
    control_.reset();
    pidfd_.reset();
    return true;
}

bool CallLeftovers::Done() {
    if (reaped_) return true;
    if (pidfd_.valid()) {
        pollfd ready{pidfd_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 0) == 0) return false;
    }
    return reap(false);
}

void CallLeftovers::BeginEnd(std::chrono::milliseconds grace, std::chrono::milliseconds settle) {
    if (reaped_) return;
    ending_ = true;
    if (!Send(control_.get(), kKeeperEnd, static_cast<int>(grace.count()), static_cast<int>(settle.count()))) {
        // The keeper reads the end of its socket as the same request.
        control_.reset();
    }
}

bool CallLeftovers::WaitEnded(Clock::time_point deadline) {
    while (!Done()) {
        const int wait_ms = std::min(MillisecondsUntil(deadline), 50);
        if (wait_ms <= 0) return false;
        if (pidfd_.valid()) {
            pollfd ready{pidfd_.get(), POLLIN, 0};
            ::poll(&ready, 1, wait_ms);
        } else {
            ::usleep(static_cast<useconds_t>(std::min(wait_ms, 5)) * 1000);
        }
    }
    return !left_running_;
}

void CallLeftovers::Release() {
    if (reaped_) return;
    ending_ = true;
    Send(control_.get(), kKeeperRelease, 0, 0);
    control_.reset();
    WaitEnded(Clock::now() + kDefaultGrace + kDefaultSettle + kExitMargin);
}

bool CallLeftovers::HasDescendant(int pid) {
    if (pid <= 1 || Done()) return false;
    bool found = false;
    for (int step = 0, at = pid; step < kMaxAncestry; ++step) {
        const int parent = ParentOf(at);
        if (parent == pid_) {
            found = true;
            break;
        }
        if (parent <= 1) break;
        at = parent;
    }
    // The keeper's pid named the keeper throughout only if it still lives.
    return found && !Done();
}

bool CallLeftovers::HasGroup(int group) {
    if (group == command_group_) return !Done();
    return HasDescendant(group);
}

// ---------------------------------------------------------------------------
// CallKeeper

CallKeeper CallKeeper::Start(const SpawnOptions& options, std::string* error, int* error_number) {
    const auto fail = [&](const std::string& why, int number) {
        if (error != nullptr) *error = why;
        if (error_number != nullptr) *error_number = number;
        return CallKeeper();
    };
    int image_errno = 0;
    const int image = KeeperImage(&image_errno);
    if (image < 0)
        return fail(std::string("the call's keeper could not be prepared: ") + std::strerror(image_errno), image_errno);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        const int number = errno;
        return fail(std::strerror(number), number);
    }
    UniqueFd host_end(ends[0]);
    UniqueFd keeper_end(ends[1]);
    std::string why;
    int why_number = 0;
    const int pid = SpawnKeeper(options, image, keeper_end.get(), &why, &why_number);
    keeper_end.reset();
    if (pid <= 0) return fail(why, why_number);

    CallKeeper keeper;
    keeper.pid_ = pid;
    keeper.pidfd_.reset(OpenPidfd(pid));
    keeper.control_ = std::move(host_end);
    // The first word: the shell runs, or why it does not.
    KeeperMessage message{};
    ssize_t got;
    do {
        got = ::recv(keeper.control_.get(), &message, sizeof message, 0);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof message) && message.kind == kKeeperStarted) {
        keeper.shell_pid_ = message.value;
        return keeper;
    }
    const int number = got == static_cast<ssize_t>(sizeof message) && message.kind == kKeeperFailed ? message.value : 0;
    keeper.gone_ = true;
    keeper.exited_ = true;
    keeper.release();
    return fail(DescribeStartFailure(FindProgram(options.args.at(0)), number, options), number);
}

CallKeeper::~CallKeeper() {
    release();
}

CallKeeper::CallKeeper(CallKeeper&& other) noexcept {
    *this = std::move(other);
}

CallKeeper& CallKeeper::operator=(CallKeeper&& other) noexcept {
    if (this == &other) return *this;
    release();
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::move(other.pidfd_);
    control_ = std::move(other.control_);
    shell_pid_ = std::exchange(other.shell_pid_, 0);
    exited_ = std::exchange(other.exited_, false);
    left_ = std::exchange(other.left_, false);
    gone_ = std::exchange(other.gone_, false);
    exit_code_ = std::exchange(other.exit_code_, -1);
    return *this;
}

// A keeper still held ends what runs under it (its shell too) and is reaped.
void CallKeeper::release() {
    if (pid_ <= 0) return;
    CallLeftovers last(std::exchange(pid_, 0), std::move(pidfd_), std::move(control_), shell_pid_);
}

void CallKeeper::read_messages(int timeout_ms) {
    if (gone_ || !control_.valid()) return;
    pollfd ready{control_.get(), POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&ready, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return;
    for (;;) {
        KeeperMessage message{};
        const ssize_t got = ::recv(control_.get(), &message, sizeof message, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got != static_cast<ssize_t>(sizeof message)) {
            // The keeper is gone (killed, say): the shell's status is lost,
            // and nothing more is known of what it left.
            gone_ = true;
            if (!exited_) {
                exited_ = true;
                exit_code_ = -1;
            }
            return;
        }
        if (message.kind == kKeeperShellExited) {
            exited_ = true;
            exit_code_ = message.value;
            left_ = message.extra != 0;
        }
    }
}

bool CallKeeper::ShellRunning() {
    if (pid_ <= 0) return false;
    if (!exited_) read_messages(0);
    return !exited_;
}

bool CallKeeper::WaitShell(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return true;
    const auto deadline = Clock::now() + timeout;
    while (!exited_) {
        const int wait_ms = MillisecondsUntil(deadline);
        read_messages(wait_ms);
        if (wait_ms <= 0) break;
    }
    return exited_;
}

void CallKeeper::Stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0 || exited_) return;
    if (!Send(control_.get(), kKeeperStop, static_cast<int>(grace.count()), 0)) {
        gone_ = true;
        exited_ = true;
        return;
    }
    while (!exited_) read_messages(-1);
}

std::unique_ptr<CallLeftovers> CallKeeper::TakeLeftovers() {
    if (pid_ <= 0) return nullptr;
    while (!exited_) read_messages(-1);
    std::unique_ptr<CallLeftovers> leftovers(
        new CallLeftovers(std::exchange(pid_, 0), std::move(pidfd_), std::move(control_), shell_pid_));
    if (left_ && !gone_) return leftovers;
    // Nothing left: the keeper exits on its own right after saying so; a
    // keeper that is gone is reaped as well.
    leftovers->reaped_ = leftovers->reap(true);
    return nullptr;
}

}  // namespace orvex
