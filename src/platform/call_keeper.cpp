#include "platform/call_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/call_keeper_protocol.h"
#include "platform/fd_io.h"
#include "platform/ipc_namespace.h"
#include "platform/landlock.h"
#include "platform/pidfd.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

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
// How long a keeper may take to answer (a call's start, its stop beyond
// the grace, a question) before the host takes it for stopped or traced.
constexpr std::chrono::milliseconds kAnswerDeadline{5000};
// How long a killed keeper may take to be reaped: a tracer holds its zombie
// until it lets go, and then it is reaped later.
constexpr std::chrono::milliseconds kReapAfterKill{1000};
// How long a call's start may take: the shell's exec on a loaded machine.
constexpr std::chrono::milliseconds kStartDeadline{30000};
// How often a keeper that keeps the host waiting is continued.
constexpr int kNudgeIntervalMs = 100;
// How soon a keeper found stopped is looked at again: one that a process
// of the user stops again and again moves on only between its stops.
constexpr int kStoppedRecheckMs = 1;
// How many parents HasDescendant follows.
constexpr int kMaxAncestry = 128;
// Processes named as running on at most.
constexpr size_t kMaxLostNamed = 64;
// How long a call keeper may stay traced with its shell's end untold
// before the host gives it up.
constexpr std::chrono::milliseconds kTracedUntold{100};
// How long the host waits for the call keeper's first word before it
// looks for a stopped keeper it does not know yet.
constexpr std::chrono::milliseconds kFirstWordPatience{200};

std::string Describe(int number) {
    if (number == EMFILE) return "the engine's process has run out of file descriptors (EMFILE)";
    if (number == ENFILE) return "the system has run out of file descriptors (ENFILE)";
    return std::strerror(number);
}

// The keeper program in a sealed memfd: a descriptor opened read-only,
// since the kernel starts no program from a file open for writing. -1
// (with errno) when it cannot be made.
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

// Made once per process; a failure (descriptors run out, say) is tried
// again at the next call.
int KeeperImage(int* error_number) {
    static std::mutex mutex;
    static int image = -1;
    std::lock_guard lock(mutex);
    if (image < 0) {
        image = MakeKeeperImage();
        *error_number = image < 0 ? errno : 0;
    }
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

bool SendWithDescriptors(int fd, const KeeperMessage& message, const std::vector<int>& fds) {
    iovec part{const_cast<KeeperMessage*>(&message), sizeof message};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()), 0);
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    ssize_t sent;
    do {
        sent = ::sendmsg(fd, &header, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof message);
}

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

bool Readable(int fd, int timeout_ms) {
    pollfd ready{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&ready, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

std::string ReadSmallFile(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > (1u << 20)) break;
    }
    return text;
}

// What /proc/<pid>/stat tells of a process.
struct ProcessStat {
    char state = 0;
    int parent = 0;
    int group = 0;
    unsigned long long start = 0;  // clock ticks since boot
};

// False when the process is gone (or its line unreadable).
bool ReadStat(int pid, ProcessStat* out) {
    const std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    // state, parent, group, then 16 fields up to the start time.
    return std::sscanf(stat.c_str() + close + 1,
                       " %c %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &out->state,
                       &out->parent, &out->group, &out->start) == 4;
}

// The state letter /proc shows for `pid` (T: stopped, t: traced); 0 when
// it is gone.
char ProcessState(int pid) {
    ProcessStat stat;
    return ReadStat(pid, &stat) ? stat.state : 0;
}

// The parent /proc shows for `pid`; 0 when it is gone or unreadable.
int ParentOf(int pid) {
    ProcessStat stat;
    return ReadStat(pid, &stat) ? stat.parent : 0;
}

// Whether the process behind `pidfd` has not exited (a zombie has).
bool Alive(int pidfd) {
    return !Readable(pidfd, 0);
}

// A pidfd of `pid` proven to name a living process whose parent is one of
// `parents` and which `accept` takes, as /proc shows it after the pidfd was
// opened: while it lives its pid is its own.
template <typename Accept>
UniqueFd ProvenPidfd(int pid, const std::vector<int>& parents, Accept accept, ProcessStat* stat) {
    UniqueFd fd(OpenPidfd(pid));
    if (!fd.valid() || !ReadStat(pid, stat) || stat->state == 'Z') return UniqueFd();
    if (std::find(parents.begin(), parents.end(), stat->parent) == parents.end() || !accept(*stat)) return UniqueFd();
    if (!Alive(fd.get())) return UniqueFd();
    return fd;
}

// The children /proc lists for `pid` (its main thread's, which holds
// what nearly every process forks).
std::vector<int> ChildrenOf(int pid) {
    std::vector<int> children;
    const std::string list =
        ReadSmallFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    const char* p = list.c_str();
    for (char* end = nullptr;; p = end) {
        const long child = std::strtol(p, &end, 10);
        if (end == p) break;
        if (child > 0) children.push_back(static_cast<int>(child));
    }
    return children;
}

// Freezes (SIGSTOP) what runs below `proven`, level by level, each child
// proven by its parent before it is signalled, adding its pidfd to `held`
// and its pid to `proven`: a tree frozen this way starts nothing unseen
// before it is killed.
void FreezeBelow(std::vector<int>& proven, std::vector<UniqueFd>& held) {
    std::vector<int> parents = proven;
    for (size_t round = 0; round < 64 && !parents.empty(); ++round) {
        std::vector<int> next;
        for (const int parent : parents) {
            for (const int child : ChildrenOf(parent)) {
                if (held.size() >= 4 * kMaxLostNamed) break;
                ProcessStat stat;
                UniqueFd fd = ProvenPidfd(
                    child, proven, [](const ProcessStat&) { return true; }, &stat);
                if (!fd.valid()) continue;
                SignalThroughPidfd(fd.get(), SIGSTOP);
                proven.push_back(child);
                next.push_back(child);
                held.push_back(std::move(fd));
            }
        }
        parents = std::move(next);
    }
}

// A keeper that has not said a word may have been stopped before it could
// (a process of the user stops every new one, say): the stopped ones of
// the session keeper's own (its children and theirs in its process group:
// the call keepers and the scoped process) are continued, each proven
// through a pidfd while the session keeper lives.
bool ContinueStoppedKeepers(int session_pid, int session_pidfd) {
    bool stopped = false;
    std::vector<int> parents{session_pid};
    const auto ours = [session_pid](const ProcessStat& stat) {
        return stat.group == session_pid;
    };
    for (int depth = 0; depth < 2; ++depth) {
        std::vector<int> next;
        for (const int parent : parents) {
            for (const int child : ChildrenOf(parent)) {
                ProcessStat stat;
                const UniqueFd fd = ProvenPidfd(child, parents, ours, &stat);
                if (!fd.valid()) continue;
                next.push_back(child);
                if (stat.state == 'T' && Alive(session_pidfd)) {
                    SignalThroughPidfd(fd.get(), SIGCONT);
                    stopped = true;
                }
            }
        }
        parents = std::move(next);
    }
    return stopped;
}

// The processes below `pid`, as /proc's lists of children show them, at
// most kMaxLostNamed: for telling which may run on, never for a signal.
std::vector<int> ProcessesBelow(int pid) {
    std::vector<int> found;
    std::vector<int> pending{pid};
    while (!pending.empty() && found.size() < kMaxLostNamed) {
        const int at = pending.back();
        pending.pop_back();
        for (const int child : ChildrenOf(at)) {
            if (found.size() >= kMaxLostNamed) break;
            found.push_back(child);
            pending.push_back(child);
        }
    }
    return found;
}

// Why the keeper could not be prepared or started, in words. EACCES and
// EPERM come from the start of the keeper's memory file alone (SpawnKeeper):
// what refuses that is the kernel's memfd_noexec, where it says so.
std::string KeeperFailure(int number) {
    if (number == EACCES || number == EPERM) {
        const std::string setting = ReadSmallFile("/proc/sys/vm/memfd_noexec");
        if (!setting.empty() && setting[0] == '2') {
            return "the kernel refuses to run the call's keeper from a memory file (vm.memfd_noexec=2 forbids "
                   "executable memfds)";
        }
        return "the kernel refused to start the call's keeper from its memory file: " + Describe(number);
    }
    return "the call's keeper could not be prepared: " + Describe(number);
}

// Pids for a message, at most kMaxLostNamed of them.
std::string DescribeProcesses(const std::vector<int>& pids) {
    std::string text;
    for (size_t i = 0; i < pids.size() && i < kMaxLostNamed; ++i) {
        text += (text.empty() ? "" : ", ") + std::to_string(pids[i]);
    }
    return text;
}

// The request of one call, as the keeper reads it from its memfd.
std::string RunRequest(const std::string& program, const SpawnOptions& options) {
    std::vector<std::string> env_copy;
    if (!options.env) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env_copy.emplace_back(*entry);
    }
    const std::vector<std::string>& env = options.env ? *options.env : env_copy;
    const int32_t counts[2] = {static_cast<int32_t>(options.args.size()), static_cast<int32_t>(env.size())};
    std::string request(reinterpret_cast<const char*>(counts), sizeof counts);
    const auto add = [&request](const std::string& text) {
        request += text;
        request += '\0';
    };
    add(options.workdir);
    add(program);
    for (const auto& arg : options.args) add(arg);
    for (const auto& entry : env) add(entry);
    return request;
}

// A stream of the call as the keeper gets it: the given descriptor, the
// host's own, or /dev/null.
UniqueFd StreamFor(int fd, int own) {
    if (fd == kDevNullFd) return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return UniqueFd(::fcntl(fd == kInheritFd ? own : fd, F_DUPFD_CLOEXEC, 3));
}

}  // namespace

// ---------------------------------------------------------------------------
// SessionKeeper

namespace {

// Whether the process behind `pidfd`, a child of this one, has been reaped
// now (or was by the kernel).
bool ReapedNow(const std::shared_ptr<const UniqueFd>& pidfd) {
    siginfo_t info{};
    const int rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd->get()), &info, WEXITED | WNOHANG);
    return rc != 0 || info.si_pid != 0;
}

// Killed keepers and helpers of sessions that have ended whose zombies a
// tracer still held: reaped by whichever keeper of the process looks next,
// so that none stays a zombie of the host once its tracer lets go.
Mutex g_unreaped_mutex;
std::vector<std::shared_ptr<const UniqueFd>> g_unreaped GUARDED_BY(g_unreaped_mutex);

void ReapEndedSessionsZombies() {
    MutexLock lock(g_unreaped_mutex);
    std::erase_if(g_unreaped, ReapedNow);
}

}  // namespace

SessionKeeper::~SessionKeeper() {
    // A lost keeper's known processes are ended as well.
    BeginEnd(kDefaultGrace, kDefaultSettle);
    WaitEnded(Clock::now() + kDefaultGrace + kDefaultSettle + kExitMargin);
    MutexLock lock(mutex_);
    reap_earlier_locked();
    if (unreaped_.empty()) return;
    MutexLock graveyard(g_unreaped_mutex);
    g_unreaped.insert(g_unreaped.end(), unreaped_.begin(), unreaped_.end());
}

int SessionKeeper::KeeperPid() const {
    MutexLock lock(mutex_);
    return pid_;
}

std::vector<KeeperLoss> SessionKeeper::TakeLosses() {
    MutexLock lock(mutex_);
    return std::exchange(pending_losses_, {});
}

void SessionKeeper::EndWithSession(const std::vector<KnownProcess>& processes) {
    MutexLock lock(mutex_);
    for (const KnownProcess& known : processes) {
        const bool kept = std::any_of(orphans_.begin(), orphans_.end(), [&known](const KnownProcess& orphan) {
            return orphan.pid == known.pid && orphan.start == known.start;
        });
        if (!kept && orphans_.size() < 4 * kMaxLostNamed) orphans_.push_back(known);
    }
}

bool SessionKeeper::LeftAfterLastKill() const {
    MutexLock lock(mutex_);
    return left_running_;
}

void SessionKeeper::record_loss_locked() {
    // Bounded: a session whose keepers are killed again and again between
    // two calls tells the latest.
    if (pending_losses_.size() >= kMaxLostNamed) pending_losses_.erase(pending_losses_.begin());
    pending_losses_.push_back({false, loss_, lost_});
}

std::vector<int> SessionKeeper::LostProcesses() const {
    MutexLock lock(mutex_);
    return lost_;
}

bool SessionKeeper::Unreadable() const {
    MutexLock lock(mutex_);
    return unreadable_;
}

bool SessionKeeper::EndedWithinGrace() const {
    MutexLock lock(mutex_);
    return !after_kill_ && !left_running_ && lost_.empty();
}

bool SessionKeeper::start_locked(std::string* error, int* error_number) {
    const auto fail = [&](const std::string& why, int number) {
        *error = why;
        *error_number = number;
        return false;
    };
    ReapEndedSessionsZombies();
    const std::string& missing = MissingKeeperKernelFeatures();
    if (!missing.empty()) return fail("the kernel lacks what the call's keeper needs: " + missing, ENOSYS);
    int image_errno = 0;
    const int image = KeeperImage(&image_errno);
    if (image < 0) return fail(KeeperFailure(image_errno), image_errno);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        const int number = errno;
        return fail(KeeperFailure(number), number);
    }
    UniqueFd host_end(ends[0]);
    UniqueFd keeper_end(ends[1]);
    std::string why;
    int why_number = 0;
    int pidfd_number = -1;
    const int pid = SpawnKeeper(image, keeper_end.get(), &pidfd_number, &why, &why_number);
    keeper_end.reset();
    UniqueFd pidfd(pidfd_number);
    if (pid <= 0) {
        if (why_number == EACCES || why_number == EPERM || why_number == EMFILE || why_number == ENFILE) {
            return fail(KeeperFailure(why_number), why_number);
        }
        return fail("the call's keeper could not be started: " + why, why_number);
    }
    pid_ = pid;
    pidfd_ = std::make_shared<const UniqueFd>(std::move(pidfd));
    control_ = std::make_shared<const UniqueFd>(std::move(host_end));
    ending_ = false;
    left_running_ = false;
    after_kill_ = false;
    unreadable_ = false;
    exit_expected_ = false;
    loss_.clear();
    unreaped_.insert(unreaped_.end(), helpers_.begin(), helpers_.end());
    helpers_.clear();
    lost_.clear();
    known_.clear();
    return true;
}

namespace {

std::string DescribeEnd(bool signalled, int code) {
    if (!signalled) return "exited without being asked (status " + std::to_string(code) + ")";
    const char* name = ::strsignal(code);
    return "was killed by signal " + std::to_string(code) + (name != nullptr ? std::string(" (") + name + ")" : "");
}

std::string DescribeEnd(const siginfo_t& info, int rc) {
    if (rc != 0) return "went without being asked";
    return DescribeEnd(info.si_code != CLD_EXITED, info.si_status);
}

}  // namespace

// Reaps the keeper through its pidfd (never by its pid: a host that
// ignores SIGCHLD has the kernel reap it, and the number may then be
// another's). True once it is gone.
bool SessionKeeper::reap_locked(bool block) {
    if (pid_ <= 0) return true;
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_->get()), &info,
                      WEXITED | (block ? 0 : WNOHANG));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return false;
    // ECHILD: the kernel reaped it already (SIGCHLD ignored).
    const bool exited = rc == 0 && info.si_code == CLD_EXITED;
    left_running_ = exited && info.si_status == kKeeperExitLeftRunning;
    after_kill_ = exited && info.si_status == kKeeperExitAfterKill;
    // An answer that said it exits, however late it came, makes the exit
    // one the engine asked for.
    if (!exit_expected_ && control_) read_late_answers_locked(control_->get());
    // A keeper never exits unasked, nor by a signal the engine did not
    // send (the engine's own kill has named its cause already): what it
    // held is out of its reach now, and is no clean end.
    if (loss_.empty() && (!exit_expected_ || (rc == 0 && info.si_code != CLD_EXITED))) {
        loss_ = DescribeEnd(info, rc);
        lost_.clear();
        adopt_locked(known_);
        record_loss_locked();
    }
    known_.clear();
    pid_ = 0;
    pidfd_.reset();
    control_.reset();
    return true;
}

void SessionKeeper::remember_processes() {
    int keeper = 0;
    std::shared_ptr<const UniqueFd> pidfd;
    {
        MutexLock lock(mutex_);
        if (pid_ <= 0) return;
        keeper = pid_;
        pidfd = pidfd_;
    }
    std::vector<KnownProcess> found = ProvenBelow(keeper, pidfd->get());
    MutexLock lock(mutex_);
    if (pid_ == keeper) known_ = std::move(found);
}

std::vector<KnownProcess> SessionKeeper::ProvenBelow(int keeper, int keeper_pidfd) {
    // Parents come before their children in the walk: each is proven by a
    // parent proven before it and found unchanged after it (its pid was its
    // own meanwhile), the keeper first, which must live still at the end.
    std::vector<KnownProcess> found;
    for (const int pid : ProcessesBelow(keeper)) {
        ProcessStat stat;
        if (!ReadStat(pid, &stat) || stat.state == 'Z') continue;
        if (stat.parent != keeper) {
            const auto parent = std::find_if(found.begin(), found.end(),
                                             [&stat](const KnownProcess& known) { return known.pid == stat.parent; });
            ProcessStat again;
            if (parent == found.end() || !ReadStat(parent->pid, &again) || again.start != parent->start) continue;
        }
        found.push_back({pid, stat.start});
    }
    if (!Alive(keeper_pidfd)) return {};
    return found;
}

void SessionKeeper::adopt_locked(const std::vector<KnownProcess>& below) {
    for (const KnownProcess& known : below) {
        ProcessStat stat;
        if (!ReadStat(known.pid, &stat) || stat.start != known.start || stat.state == 'Z') continue;
        if (orphans_.size() < 4 * kMaxLostNamed) orphans_.push_back(known);
        lost_.push_back(known.pid);
    }
}

std::vector<UniqueFd> SessionKeeper::orphans_running_locked() {
    std::vector<UniqueFd> running;
    std::vector<KnownProcess> still;
    for (const KnownProcess& known : orphans_) {
        UniqueFd fd(OpenPidfd(known.pid));
        ProcessStat stat;
        if (!fd.valid() || !ReadStat(known.pid, &stat) || stat.start != known.start || stat.state == 'Z') continue;
        if (!Alive(fd.get())) continue;
        running.push_back(std::move(fd));
        still.push_back(known);
    }
    orphans_ = std::move(still);
    return running;
}

// Whether this process inherits the orphans of its descendants: a child
// subreaper, or the first process of a PID namespace (a host run as a
// container's init). Such a host must reap the keeper's helpers itself.
static bool HostReapsOrphans() {
    if (::getpid() == 1) return true;
    int subreaper = 0;
    return ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper != 0;
}

void SessionKeeper::hold_helpers_locked() {
    if (pid_ <= 0 || !HostReapsOrphans()) return;
    const int keeper = pid_;
    const auto helper = [keeper](const ProcessStat& stat) {
        return stat.group == keeper;
    };
    for (const int child : ChildrenOf(keeper)) {
        if (helpers_.size() >= kMaxLostNamed) break;
        ProcessStat stat;
        UniqueFd fd = ProvenPidfd(child, {keeper}, helper, &stat);
        if (fd.valid() && Alive(pidfd_->get())) helpers_.push_back(std::make_shared<const UniqueFd>(std::move(fd)));
    }
}

void SessionKeeper::end_orphans_locked(Clock::time_point deadline) {
    // Those asked to end get the grace.
    for (const UniqueFd& fd : ending_orphans_) {
        while (Alive(fd.get()) && Clock::now() < std::min(deadline, orphans_grace_end_)) {
            Readable(fd.get(), std::min(kNudgeIntervalMs, MillisecondsUntil(std::min(deadline, orphans_grace_end_))));
        }
    }
    ending_orphans_.clear();
    // Frozen first, so that none starts anything unseen; then what they
    // started, proven by its parent, frozen in turn; then all killed.
    std::vector<UniqueFd> held = orphans_running_locked();
    if (!held.empty()) orphans_ran_on_ = true;
    std::vector<int> proven;
    for (const KnownProcess& known : orphans_) proven.push_back(known.pid);
    for (const UniqueFd& fd : held) SignalThroughPidfd(fd.get(), SIGSTOP);
    FreezeBelow(proven, held);
    for (const UniqueFd& fd : held) SignalThroughPidfd(fd.get(), SIGKILL);
    // Those that came to this host (a subreaper) are reaped by it.
    for (UniqueFd& fd : held) {
        while (Alive(fd.get()) && Clock::now() < deadline) {
            Readable(fd.get(), std::min(kNudgeIntervalMs, MillisecondsUntil(deadline)));
        }
        unreaped_.push_back(std::make_shared<const UniqueFd>(std::move(fd)));
    }
    orphans_.clear();
    reap_earlier_locked();
}

bool SessionKeeper::running_locked() {
    if (!unreaped_.empty()) reap_earlier_locked();
    if (pid_ <= 0) return false;
    if (Readable(pidfd_->get(), 0)) return !reap_locked(false);
    return true;
}

void SessionKeeper::kill_locked() {
    if (pid_ <= 0) return;
    // Gone already: named as it went.
    if (Readable(pidfd_->get(), 0) && reap_locked(false)) return;
    // What kept it from answering, as far as /proc tells.
    const char state = ProcessState(pid_);
    const bool new_loss = loss_.empty();
    if (new_loss) {
        loss_ = state == 't'   ? "did not answer (traced) and was killed"
                : state == 'T' ? "did not answer (stopped) and was killed"
                               : "did not answer although it ran and was killed";
    }
    exit_expected_ = true;
    std::vector<int> below = ProcessesBelow(pid_);
    // What it held goes to another reaper: ended with the session all the
    // same, as far as it can be proven then.
    const std::vector<KnownProcess> proven = ProvenBelow(pid_, pidfd_->get());
    const std::shared_ptr<const UniqueFd> pidfd = pidfd_;
    SignalThroughPidfd(pidfd->get(), SIGKILL);
    // A killed process is gone at once but for one stuck in the kernel, and
    // a tracer reaps it before its parent may: bounded all the same. One
    // not reaped yet is reaped later, and the session's next keeper is a
    // new one.
    const auto deadline = Clock::now() + kReapAfterKill;
    while (!reap_locked(false) && Clock::now() < deadline) {
        Readable(pidfd->get(), std::min(kNudgeIntervalMs, MillisecondsUntil(deadline)));
        if (Readable(pidfd->get(), 0)) ::usleep(10000);
    }
    if (pid_ > 0) {
        unreaped_.push_back(std::move(pidfd_));
        pid_ = 0;
        control_.reset();
    }
    lost_ = std::move(below);
    known_.clear();
    for (const KnownProcess& known : proven) {
        if (orphans_.size() < 4 * kMaxLostNamed) orphans_.push_back(known);
    }
    if (new_loss) record_loss_locked();
}

void SessionKeeper::reap_earlier_locked() {
    std::erase_if(unreaped_, ReapedNow);
    ReapEndedSessionsZombies();
}

bool SessionKeeper::Running() {
    MutexLock lock(mutex_);
    return running_locked();
}

CallKeeper SessionKeeper::Run(const SpawnOptions& options, bool in_session_scope, std::string* error,
                              int* error_number) {
    std::string ignored_error;
    int ignored_number = 0;
    if (error == nullptr) error = &ignored_error;
    if (error_number == nullptr) error_number = &ignored_number;
    const auto fail = [&](const std::string& why, int number) {
        *error = why;
        *error_number = number;
        return CallKeeper();
    };
    if (options.args.empty()) return fail("no program given", 0);
    const std::string program = FindProgram(options.args[0]);
    if (program.empty()) return fail("program not found: " + options.args[0], 0);
    if (options.confine_writes != nullptr && !options.confine_writes->valid()) return fail("no ruleset to apply", 0);
    if (options.passed_fd >= 0 && (options.passed_fd_target <= STDERR_FILENO || options.passed_fd_target > 63)) {
        return fail("no number above 2 to pass a descriptor at", EBADF);
    }

    const UniqueFd request = SealedDataFile(RunRequest(program, options));
    const UniqueFd out = StreamFor(options.stdout_fd, STDOUT_FILENO);
    const UniqueFd err = StreamFor(options.stderr_fd, STDERR_FILENO);
    if (!request.valid() || !out.valid() || !err.valid()) {
        const int number = errno;
        return fail(KeeperFailure(number), number);
    }
    int flags = 0;
    if (options.passed_fd >= 0) flags |= kRunPassedFd;
    if (options.confine_writes != nullptr) flags |= kRunRuleset;
    if (in_session_scope && options.confine_writes != nullptr) flags |= kRunInSessionScope;
    // The places of the scope's mount view follow the ruleset.
    std::vector<int> view_places;
    if ((flags & kRunInSessionScope) &&
        !AddViewPlaces(options.view_writable, options.view_kept_out, &flags, &view_places)) {
        return fail("too many writable folders for the session's view", EINVAL);
    }

    // A keeper that exited just as the request went out takes the call's
    // socket with it before any call keeper took the command: the call then
    // goes to a new one, once. Once a call keeper has told its pid, the
    // command is its own, and it is never sent again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
            const int number = errno;
            return fail(KeeperFailure(number), number);
        }
        CallKeeper call;
        call.control_.reset(ends[0]);
        UniqueFd keeper_end(ends[1]);
        std::shared_ptr<const UniqueFd> session_pidfd;
        {
            MutexLock lock(mutex_);
            if (!running_locked() && !start_locked(error, error_number)) return CallKeeper();
            std::vector<int> fds = {keeper_end.get(), request.get(), out.get(), err.get()};
            if (options.passed_fd >= 0) fds.push_back(options.passed_fd);
            if (options.confine_writes != nullptr) fds.push_back(options.confine_writes->fd());
            fds.insert(fds.end(), view_places.begin(), view_places.end());
            const KeeperMessage message{kKeeperRun, flags, options.passed_fd_target};
            if (!SendWithDescriptors(control_->get(), message, fds)) {
                const int number = errno;
                if (number == EMFILE || number == ENFILE || number == ENOMEM || number == ENOBUFS) {
                    return fail(KeeperFailure(number), number);
                }
                // The keeper is gone or hung: a new one for the retry.
                kill_locked();
                lost_.clear();
                continue;
            }
            session_pidfd = pidfd_;
            call.session_pid_ = pid_;
        }
        // The host keeps no copy of the keeper's end: should the call
        // keeper die, the call's socket ends at once.
        keeper_end.reset();
        // The first words: the call keeper's pid, then the shell runs, or
        // why it does not. A keeper a command stopped is continued while
        // the host waits.
        const auto sent_at = Clock::now();
        const auto deadline = sent_at + kStartDeadline;
        KeeperMessage message{};
        ssize_t got = -1;
        while (Clock::now() < deadline) {
            SignalThroughPidfd(session_pidfd->get(), SIGCONT);
            bool stopped = false;
            // Stopped before its first word, the call keeper (or the
            // scoped process that forks it) is not known by its pid yet.
            if (call.keeper_pid_ == 0 && Clock::now() - sent_at >= kFirstWordPatience) {
                stopped = ContinueStoppedKeepers(call.session_pid_, session_pidfd->get());
            }
            if (call.keeper_pid_ != 0 && !call.keeper_pidfd_.valid()) call.open_keeper_pidfd();
            if (call.keeper_pidfd_.valid()) {
                stopped = call.continue_if_stopped();
                SignalThroughPidfd(call.keeper_pidfd_.get(), SIGCONT);
            }
            const int wait_ms = stopped ? kStoppedRecheckMs : kNudgeIntervalMs;
            if (!Readable(call.control_.get(), std::min(wait_ms, MillisecondsUntil(deadline)))) {
                // A keeper that exited with the request unread may leave
                // the call's socket open until the kernel collects it.
                if (call.keeper_pid_ == 0 && Readable(session_pidfd->get(), 0)) {
                    got = 0;
                    break;
                }
                // The call keeper went once its shell was known (a command
                // may kill it): the session's keeper holds the call, and
                // the shell's end comes through its pidfd. A word it sent
                // before it went is read first.
                if (call.shell_pid_ > 0 && call.keeper_gone() && !Readable(call.control_.get(), 0)) return call;
                continue;
            }
            do {
                got = ::recv(call.control_.get(), &message, sizeof message, 0);
            } while (got < 0 && errno == EINTR);
            if (got == static_cast<ssize_t>(sizeof message) && message.kind == kKeeperCallPid) {
                call.keeper_pid_ = message.value;
                call.open_keeper_pidfd();
                // The shell's pid comes before it runs anything of the
                // command: a call lost from here on ran.
                if (message.extra > 0) {
                    call.shell_pid_ = message.extra;
                    call.open_shell_pidfd();
                }
                got = -1;
                continue;
            }
            if (got == static_cast<ssize_t>(sizeof message) && message.kind == kKeeperHeld && call.shell_pid_ > 0) {
                call.keeper_gone_ = true;
                return call;
            }
            break;
        }
        if (got == static_cast<ssize_t>(sizeof message) && message.kind == kKeeperStarted) {
            call.shell_pid_ = message.value;
            return call;
        }
        if (got == static_cast<ssize_t>(sizeof message) && message.kind == kKeeperFailed) {
            const int number = message.value;
            if (const std::string cause = DescribeSessionNamespaceFailure(number); !cause.empty()) {
                return fail(cause, number & 0xffff);
            }
            if (message.extra == kFailedScope) {
                return fail(number == EMFILE ? "the session's scoped process has run out of file descriptors (EMFILE): "
                                               "its descriptor limit leaves no room for the call's, so the command "
                                               "did not run"
                                             : "the session's scoped process could not take the call (" +
                                                   Describe(number) + "), so the command did not run",
                            number);
            }
            if (message.extra == kFailedScopeLost) {
                return fail("the session's scoped process went before it received the call, so the command did not run",
                            number);
            }
            if (message.extra == kFailedShellNote) {
                return fail("the call's keeper could not tell the session's keeper its shell's pid (" +
                                Describe(number) + "), so the command did not run",
                            number);
            }
            if (number == EMFILE) {
                // Told by the session's keeper: its own limit, which a
                // process of the user may have lowered, not the engine's.
                return fail("the session's keeper has run out of file descriptors (EMFILE): its descriptor limit "
                            "leaves no room for the call's, so the command did not run",
                            number);
            }
            return fail(number == ENFILE ? KeeperFailure(number) : DescribeStartFailure(program, number, options),
                        number);
        }
        if (got < 0) {
            // No answer in time. A call keeper that does not answer (traced)
            // is ended, and the call with it; a session keeper that is
            // stopped or traced as well. One that is merely slow keeps its
            // session: the call is dropped, and its keeper stops the
            // command should it start after all.
            std::vector<int> below;
            if (call.keeper_pidfd_.valid()) {
                below = ProcessesBelow(call.keeper_pid_);
                SignalThroughPidfd(call.keeper_pidfd_.get(), SIGKILL);
            }
            {
                MutexLock lock(mutex_);
                if (pid_ > 0) {
                    const char state = ProcessState(pid_);
                    if (state == 't' || state == 'T') {
                        kill_locked();
                        below.insert(below.end(), lost_.begin(), lost_.end());
                    }
                }
            }
            std::string text = "the session's keeper did not start the command within " +
                               std::to_string(kStartDeadline.count() / 1000) + " s";
            if (call.keeper_pid_ != 0) {
                text +=
                    " (its call keeper did not answer, stopped or traced, and was killed); the command may "
                    "have started";
                if (!below.empty()) text += ", and these of its processes may run on: " + DescribeProcesses(below);
            }
            return fail(text, ETIMEDOUT);
        }
        if (call.keeper_pid_ != 0) {
            // The call keeper took the command and went (killed, say):
            // the command may have started, and runs only once.
            call.mark_lost(false);
            return call;
        }
        // The end of the call's socket before any call keeper took the
        // command: the keeper went (or exited just then), and is reaped
        // before the retry; one still running serves the retry as well.
        MutexLock lock(mutex_);
        running_locked();
    }
    return fail(
        "the session's keeper could not take the command (it went away, or could not receive the call's "
        "descriptors)",
        ECHILD);
}

bool SessionKeeper::reaped_after_hang_up(const UniqueFd& pidfd) {
    // Its files close before its parent may wait for it: on a busy machine
    // the exit goes on for a while after the socket's end, and a keeper
    // that went is told as gone (and how) with the call that saw it go,
    // not only with a later one. Bounded: one stuck in the kernel is
    // unknown.
    const auto reap_by = Clock::now() + kAnswerDeadline;
    while (!Readable(pidfd.get(), std::min(kNudgeIntervalMs, MillisecondsUntil(reap_by))) &&
           Clock::now() < reap_by) {
    }
    MutexLock lock(mutex_);
    return !running_locked();
}

int SessionKeeper::query(int flags, int* left, int* extra) {
    MutexLock questions(query_mutex_);
    std::shared_ptr<const UniqueFd> control;
    std::shared_ptr<const UniqueFd> pidfd;
    {
        MutexLock lock(mutex_);
        if (!running_locked() || ending_) return 0;
        control = control_;
        pidfd = pidfd_;
    }
    {
        // An answer to an earlier question that came after its bound: one
        // that said the keeper exits was asked for, and it is going.
        MutexLock lock(mutex_);
        if (read_late_answers_locked(control->get())) return 0;
    }
    if (!Send(control->get(), kKeeperQuery, flags, 0)) {
        // Not asked: gone only when its end of the socket is (reaped then),
        // otherwise unknown.
        if (errno != EPIPE && errno != ECONNRESET) return -1;
        return reaped_after_hang_up(*pidfd) ? 0 : -1;
    }
    const auto deadline = Clock::now() + kAnswerDeadline;
    while (Clock::now() < deadline) {
        SignalThroughPidfd(pidfd->get(), SIGCONT);
        if (!Readable(control->get(), std::min(kNudgeIntervalMs, MillisecondsUntil(deadline)))) continue;
        KeeperMessage message{};
        const ssize_t got = ::recv(control->get(), &message, sizeof message, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got != static_cast<ssize_t>(sizeof message)) {
            // The end of its socket: gone, and reaped (bounded) to tell how;
            // a failed read is no answer. A keeper that went with the
            // question unread in its socket resets the connection rather
            // than ending it.
            if (got > 0 || (got < 0 && errno != ECONNRESET)) return -1;
            return reaped_after_hang_up(*pidfd) ? 0 : -1;
        }
        if (message.kind != kKeeperLeft) continue;
        *left = message.value;
        *extra = message.extra;
        MutexLock lock(mutex_);
        note_scope_loss_locked(message.extra);
        return 1;
    }
    return -1;
}

void SessionKeeper::note_scope_loss_locked(int extra) {
    if ((extra & kLeftScopeLost) == 0) return;
    if (pending_losses_.size() >= kMaxLostNamed) pending_losses_.erase(pending_losses_.begin());
    const std::string what =
        (extra & kLeftScopeStuck) != 0
            ? "took none of the calls handed to it while as many as it may hold waited (stopped or traced), and was "
              "killed"
            : DescribeEnd((extra & kLeftScopeSignalled) != 0, (extra >> kLeftScopeCodeShift) & 0xff);
    pending_losses_.push_back({true, what, {}});
}

bool SessionKeeper::read_late_answers_locked(int control) {
    bool exiting = false;
    KeeperMessage late{};
    while (::recv(control, &late, sizeof late, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof late)) {
        if (late.kind != kKeeperLeft) continue;
        note_scope_loss_locked(late.extra);
        if ((late.extra & kLeftExiting) != 0) exiting = true;
    }
    if (exiting) exit_expected_ = true;
    return exiting;
}

int SessionKeeper::LeftRunning() {
    int left = 0;
    int extra = 0;
    const int answered = query(0, &left, &extra);
    // Stopped or traced: it is taken to hold something.
    if (answered < 0) return 1;
    if (answered == 0) {
        // Gone: as asked, nothing is held; lost, what the engine knew of
        // may run still.
        MutexLock lock(mutex_);
        running_locked();
        return static_cast<int>(orphans_running_locked().size());
    }
    if (left > 0) remember_processes();
    MutexLock lock(mutex_);
    unreadable_ = (extra & kLeftUnknown) != 0;
    return left + (orphans_.empty() ? 0 : static_cast<int>(orphans_running_locked().size()));
}

bool SessionKeeper::ReleaseIfIdle() {
    int left = 0;
    int extra = 0;
    {
        // Its helpers come to a subreaper host as it exits.
        MutexLock lock(mutex_);
        if (running_locked() && !ending_ && helpers_.empty()) hold_helpers_locked();
    }
    const int answered = query(kQueryReleaseIfIdle, &left, &extra);
    if (answered < 0) return false;
    if (answered > 0 && (extra & kLeftExiting) == 0) {
        if (left > 0) remember_processes();
        MutexLock lock(mutex_);
        unreadable_ = (extra & kLeftUnknown) != 0;
        return false;
    }
    // It exits now (or went): reaped at once, bounded.
    std::shared_ptr<const UniqueFd> pidfd;
    {
        MutexLock lock(mutex_);
        if (answered > 0) exit_expected_ = true;
        if (!running_locked()) return true;
        pidfd = pidfd_;
    }
    const auto deadline = Clock::now() + kAnswerDeadline;
    while (!Readable(pidfd->get(), std::min(kNudgeIntervalMs, MillisecondsUntil(deadline))) &&
           Clock::now() < deadline) {
        SignalThroughPidfd(pidfd->get(), SIGCONT);
    }
    bool gone;
    {
        MutexLock lock(mutex_);
        gone = !running_locked();
        if (!gone && answered == 0) return false;
        // Said it exits, and did not: ended here.
        if (!gone) kill_locked();
    }
    reap_helpers(Clock::now() + kReapAfterKill);
    return true;
}

bool SessionKeeper::HasDescendant(int pid) {
    const int keeper = KeeperPid();
    if (pid <= 1 || keeper <= 0 || pid == keeper) return false;
    bool found = false;
    for (int step = 0, at = pid; step < kMaxAncestry; ++step) {
        const int parent = ParentOf(at);
        if (parent == keeper) {
            found = true;
            break;
        }
        if (parent <= 1) break;
        at = parent;
    }
    // The keeper's pid named the keeper throughout only if it still lives.
    return found && Running();
}

void SessionKeeper::BeginEnd(std::chrono::milliseconds grace, std::chrono::milliseconds settle) {
    MutexLock lock(mutex_);
    // A lost keeper's processes, as far as the engine can still prove them
    // its own, are asked to go, as the keeper would have.
    end_orphans_ = true;
    ending_orphans_ = orphans_running_locked();
    for (const UniqueFd& fd : ending_orphans_) {
        orphans_ran_on_ = true;
        SignalThroughPidfd(fd.get(), SIGTERM);
        SignalThroughPidfd(fd.get(), SIGCONT);
    }
    orphans_grace_end_ = Clock::now() + grace;
    if (!running_locked()) return;
    ending_ = true;
    exit_expected_ = true;
    hold_helpers_locked();
    SignalThroughPidfd(pidfd_->get(), SIGCONT);
    if (!Send(control_->get(), kKeeperEnd, static_cast<int>(grace.count()), static_cast<int>(settle.count()))) {
        // The keeper reads the end of its socket as the same request.
        control_.reset();
    }
}

bool SessionKeeper::WaitEnded(Clock::time_point deadline) {
    for (;;) {
        std::shared_ptr<const UniqueFd> pidfd;
        {
            MutexLock lock(mutex_);
            if (!running_locked()) break;
            if (MillisecondsUntil(deadline) <= 0) {
                // Stopped again and again, or traced: it is ended here, and
                // what it held may run on.
                kill_locked();
                break;
            }
            pidfd = pidfd_;
        }
        // A command may have stopped it: it must run to end anything.
        SignalThroughPidfd(pidfd->get(), SIGCONT);
        Readable(pidfd->get(), std::min(MillisecondsUntil(deadline), kNudgeIntervalMs));
    }
    {
        MutexLock lock(mutex_);
        if (end_orphans_ && !orphans_.empty()) end_orphans_locked(deadline);
        end_orphans_ = false;
    }
    reap_helpers(deadline);
    MutexLock lock(mutex_);
    return !left_running_ && lost_.empty() && loss_.empty() && !std::exchange(orphans_ran_on_, false);
}

void SessionKeeper::reap_helpers(Clock::time_point deadline) {
    std::vector<std::shared_ptr<const UniqueFd>> waiting;
    {
        MutexLock lock(mutex_);
        if (pid_ > 0) return;
        waiting = std::move(helpers_);
        helpers_.clear();
    }
    // Killed by the keeper as it ended, they go at once; those that came
    // to this host (a subreaper) are reaped here, bounded.
    for (const auto& fd : waiting) {
        while (!Readable(fd->get(), std::min(MillisecondsUntil(deadline), kNudgeIntervalMs)) &&
               MillisecondsUntil(deadline) > 0) {
        }
    }
    MutexLock lock(mutex_);
    unreaped_.insert(unreaped_.end(), waiting.begin(), waiting.end());
    reap_earlier_locked();
}

void SessionKeeper::Release() {
    {
        MutexLock lock(mutex_);
        if (!running_locked()) return;
        ending_ = true;
        exit_expected_ = true;
        SignalThroughPidfd(pidfd_->get(), SIGCONT);
        Send(control_->get(), kKeeperRelease, 0, 0);
    }
    WaitEnded(Clock::now() + kAnswerDeadline);
}

// ---------------------------------------------------------------------------
// CallKeeper

CallKeeper CallKeeper::Start(const SpawnOptions& options, std::string* error, int* error_number) {
    auto session = std::make_shared<SessionKeeper>();
    CallKeeper call = session->Run(options, false, error, error_number);
    if (call) call.own_session_ = std::move(session);
    return call;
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
    control_ = std::move(other.control_);
    keeper_pidfd_ = std::move(other.keeper_pidfd_);
    shell_pidfd_ = std::move(other.shell_pidfd_);
    keeper_gone_ = std::exchange(other.keeper_gone_, false);
    keeper_pid_ = std::exchange(other.keeper_pid_, 0);
    session_pid_ = std::exchange(other.session_pid_, 0);
    next_nudge_ = other.next_nudge_;
    traced_since_ = other.traced_since_;
    shell_pid_ = std::exchange(other.shell_pid_, 0);
    exited_ = std::exchange(other.exited_, false);
    lost_ = std::exchange(other.lost_, false);
    outlived_ = std::exchange(other.outlived_, false);
    exit_code_ = std::exchange(other.exit_code_, -1);
    lost_processes_ = std::move(other.lost_processes_);
    lost_known_ = std::move(other.lost_known_);
    own_session_ = std::move(other.own_session_);
    return *this;
}

// A call still running when it is dropped is stopped by its keeper (the
// end of its socket); a session of its own ends with it.
void CallKeeper::release() {
    end_outlived_shell();
    outlived_ = false;
    control_.reset();
    keeper_pidfd_.reset();
    shell_pidfd_.reset();
    shell_pid_ = 0;
    own_session_.reset();
}

void CallKeeper::read_messages(int timeout_ms) {
    if (exited_ || !control_.valid()) return;
    if (!Readable(control_.get(), timeout_ms)) return;
    for (;;) {
        KeeperMessage message{};
        const ssize_t got = ::recv(control_.get(), &message, sizeof message, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got != static_cast<ssize_t>(sizeof message)) {
            // The call keeper is gone (killed, say): the shell's status is
            // lost, and what ran below it may run on.
            mark_lost(false);
            return;
        }
        if (message.kind == kKeeperShellExited) {
            exited_ = true;
            exit_code_ = message.value;
            control_.reset();
            return;
        }
        if (message.kind == kKeeperHeld) keeper_gone_ = true;
    }
}

void CallKeeper::open_shell_pidfd() {
    UniqueFd pidfd(OpenPidfd(shell_pid_));
    ProcessStat stat;
    if (!pidfd.valid() || !ReadStat(shell_pid_, &stat) || stat.state == 'Z' || stat.group != shell_pid_) return;
    // Held below its call keeper, or come to the session's keeper as the
    // call keeper went: either way still the call's shell.
    if (stat.parent != keeper_pid_ && stat.parent != session_pid_) return;
    if (Alive(pidfd.get())) shell_pidfd_ = std::move(pidfd);
}

bool CallKeeper::keeper_gone() {
    if (!keeper_gone_ && keeper_pidfd_.valid() && Readable(keeper_pidfd_.get(), 0)) keeper_gone_ = true;
    return keeper_gone_;
}

void CallKeeper::check_shell_end() {
    if (exited_ || outlived_ || !shell_pidfd_.valid() || !keeper_gone() || !Readable(shell_pidfd_.get(), 0)) return;
    read_messages(0);
    if (!exited_) mark_lost(false);
}

void CallKeeper::wait_for_news(int timeout_ms) {
    if (outlived_) {
        Readable(shell_pidfd_.get(), timeout_ms);
        outlived_shell_running();
        return;
    }
    if (exited_ || !control_.valid()) return;
    pollfd fds[2] = {{control_.get(), POLLIN, 0}, {shell_pidfd_.get(), POLLIN, 0}};
    const nfds_t count = keeper_gone() && shell_pidfd_.valid() ? 2 : 1;
    int rc;
    do {
        rc = ::poll(fds, count, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    read_messages(0);
    check_shell_end();
}

// The call keeper's pid names it while it holds its end of the call's
// socket: it exits only after its last word, and its parent reaps it only
// after that.
void CallKeeper::open_keeper_pidfd() {
    UniqueFd pidfd(OpenPidfd(keeper_pid_));
    pollfd hung_up{control_.get(), POLLRDHUP, 0};
    if (pidfd.valid() && ::poll(&hung_up, 1, 0) == 0) keeper_pidfd_ = std::move(pidfd);
}

void CallKeeper::mark_lost(bool keeper_alive) {
    const auto name = [this](int pid, const ProcessStat& stat) {
        if (stat.state == 'Z' || lost_processes_.size() >= kMaxLostNamed) return;
        lost_processes_.push_back(pid);
        lost_known_.push_back({pid, stat.start});
    };
    if (keeper_alive) {
        // Its pid names it while the call's socket is open (it exits only
        // after its last word): what runs below it is read before it goes.
        for (const int pid : ProcessesBelow(keeper_pid_)) {
            ProcessStat stat;
            if (ReadStat(pid, &stat)) name(pid, stat);
        }
    } else if (shell_pid_ > 0 && session_pid_ > 0) {
        // What of the call's group runs on below the session's keeper,
        // the shell included.
        for (const int pid : ProcessesBelow(session_pid_)) {
            ProcessStat stat;
            if (ReadStat(pid, &stat) && stat.group == shell_pid_) name(pid, stat);
        }
        // The shell may not have come to the session's keeper yet when the
        // call's socket ends: it is what is known of the call.
        ProcessStat shell;
        if (lost_processes_.empty() && ReadStat(shell_pid_, &shell) && shell.group == shell_pid_)
            name(shell_pid_, shell);
    }
    lost_ = true;
    exit_code_ = -1;
    control_.reset();
    // Nothing that could stop the shell is left but its pidfd: the call
    // goes on while it runs, so that a time-out still ends it on time and
    // a call without one ends when it does.
    outlived_ = !keeper_alive && shell_pidfd_.valid() && Alive(shell_pidfd_.get());
    exited_ = !outlived_;
}

bool CallKeeper::outlived_shell_running() {
    if (!outlived_) return !exited_;
    if (Alive(shell_pidfd_.get())) return true;
    // Came to this process (a subreaper or a namespace's first process):
    // reaped here, so that no zombie of the call is left.
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(shell_pidfd_.get()), &info, WEXITED | WNOHANG);
    outlived_ = false;
    exited_ = true;
    return false;
}

void CallKeeper::end_outlived_shell() {
    if (!outlived_) return;
    // Frozen first, the shell and then what it started (each proven by its
    // parent), so that none starts anything unseen; then all killed. The
    // group is not signalled by number: its leader may be reaped by
    // another.
    std::vector<UniqueFd> held;
    std::vector<int> proven{shell_pid_};
    SignalThroughPidfd(shell_pidfd_.get(), SIGSTOP);
    FreezeBelow(proven, held);
    for (const UniqueFd& fd : held) SignalThroughPidfd(fd.get(), SIGKILL);
    SignalThroughPidfd(shell_pidfd_.get(), SIGKILL);
    const auto deadline = Clock::now() + kReapAfterKill;
    while (Alive(shell_pidfd_.get()) && Clock::now() < deadline) {
        Readable(shell_pidfd_.get(), std::min(kNudgeIntervalMs, MillisecondsUntil(deadline)));
    }
    for (const UniqueFd& fd : held) {
        siginfo_t info{};
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd.get()), &info, WEXITED | WNOHANG);
    }
    outlived_shell_running();
    // What was named as possibly running and is gone now is no longer named.
    lost_processes_.clear();
    std::erase_if(lost_known_, [](const KnownProcess& known) {
        ProcessStat stat;
        return !ReadStat(known.pid, &stat) || stat.start != known.start || stat.state == 'Z';
    });
    for (const KnownProcess& known : lost_known_) lost_processes_.push_back(known.pid);
}

void CallKeeper::nudge_or_kill(Clock::time_point deadline) {
    // Its keepers are gone already: only the shell's end is left to wait for.
    if (outlived_) return;
    // A pidfd that could not be had (descriptors ran out) is tried again.
    if (!keeper_pidfd_.valid() && keeper_pid_ > 0) open_keeper_pidfd();
    if (Clock::now() < deadline) {
        if (keeper_pidfd_.valid()) SignalThroughPidfd(keeper_pidfd_.get(), SIGCONT);
        return;
    }
    // Past the bound, with a pidfd or without: the call keeper is given up.
    // Without one it is not signalled; the end of the call's socket stops
    // the command once it runs again.
    mark_lost(!Readable(control_.get(), 0));
    if (keeper_pidfd_.valid()) SignalThroughPidfd(keeper_pidfd_.get(), SIGKILL);
}

void CallKeeper::check_unreported_end() {
    if (exited_ || outlived_ || shell_pid_ <= 0 || keeper_pid_ <= 0 || !keeper_pidfd_.valid()) return;
    ProcessStat shell;
    if (!ReadStat(shell_pid_, &shell) || shell.state != 'Z' || shell.parent != keeper_pid_) {
        traced_since_ = {};
        return;
    }
    // The shell has ended and its call keeper has not reaped it: stopped,
    // it is continued now; traced, it cannot tell, and is given up once it
    // stays so (a tracer that lets it run, strace say, lets it answer).
    const char state = ProcessState(keeper_pid_);
    if (state == 'T') SignalThroughPidfd(keeper_pidfd_.get(), SIGCONT);
    if (state != 't') {
        traced_since_ = {};
        return;
    }
    const auto now = Clock::now();
    if (traced_since_ == Clock::time_point{}) traced_since_ = now;
    if (now - traced_since_ < kTracedUntold || Readable(control_.get(), 0)) return;
    mark_lost(true);
    SignalThroughPidfd(keeper_pidfd_.get(), SIGKILL);
}

bool CallKeeper::continue_if_stopped() {
    if (!keeper_pidfd_.valid() || ProcessState(keeper_pid_) != 'T') return false;
    SignalThroughPidfd(keeper_pidfd_.get(), SIGCONT);
    return true;
}

bool CallKeeper::ShellRunning() {
    if (outlived_) return outlived_shell_running();
    if (!control_.valid()) return false;
    read_messages(0);
    check_shell_end();
    check_unreported_end();
    // A command may have stopped its call keeper: it must run to tell the
    // shell's end.
    if (!exited_ && continue_if_stopped()) {
        next_nudge_ = Clock::now() + std::chrono::seconds(1);
    } else if (!exited_ && keeper_pidfd_.valid() && Clock::now() >= next_nudge_) {
        SignalThroughPidfd(keeper_pidfd_.get(), SIGCONT);
        next_nudge_ = Clock::now() + std::chrono::seconds(1);
    }
    return !exited_;
}

bool CallKeeper::WaitShell(std::chrono::milliseconds timeout) {
    if (!control_.valid() && !outlived_) return true;
    const auto deadline = Clock::now() + timeout;
    while (!exited_) {
        const int wait_ms = MillisecondsUntil(deadline);
        // The shell may have ended while its call keeper was stopped.
        check_unreported_end();
        if (exited_) break;
        wait_for_news(continue_if_stopped() ? std::min(wait_ms, kStoppedRecheckMs)
                                            : std::min(wait_ms, kNudgeIntervalMs));
        if (wait_ms <= 0) break;
    }
    return exited_;
}

void CallKeeper::Stop(std::chrono::milliseconds grace) {
    if (outlived_) return end_outlived_shell();
    if (!control_.valid() || exited_) return;
    if (!Send(control_.get(), kKeeperStop, static_cast<int>(grace.count()), 0)) {
        read_messages(0);
        if (!exited_) mark_lost(false);
        return end_outlived_shell();
    }
    const auto deadline = Clock::now() + grace + kAnswerDeadline;
    while (!exited_) {
        if (outlived_) return end_outlived_shell();
        nudge_or_kill(deadline);
        const int wait_ms = continue_if_stopped() ? kStoppedRecheckMs : kNudgeIntervalMs;
        wait_for_news(std::min(wait_ms, std::max(1, MillisecondsUntil(deadline))));
    }
}

std::unique_ptr<CallLeftovers> CallKeeper::TakeLeftovers() {
    // A shell that outlived its keepers, still running as the call is
    // dropped, is stopped as a keeper would stop it.
    end_outlived_shell();
    if (!exited_ && !outlived_) {
        // The shell's status is awaited, bounded like a stop.
        const auto deadline = Clock::now() + kAnswerDeadline;
        while (!exited_ && !outlived_) {
            nudge_or_kill(deadline);
            const int wait_ms = continue_if_stopped() ? kStoppedRecheckMs : kNudgeIntervalMs;
            wait_for_news(std::min(wait_ms, std::max(1, MillisecondsUntil(deadline))));
        }
    }
    std::shared_ptr<SessionKeeper> session = std::move(own_session_);
    if (!session) return nullptr;
    if (session->LeftRunning() > 0) return std::make_unique<CallLeftovers>(std::move(session));
    // Nothing left: the keeper exits as asked.
    session->Release();
    return nullptr;
}

// ---------------------------------------------------------------------------
// What the kernel must offer

const std::string& MissingKeeperKernelFeatures() {
    static const std::string missing = [] {
        // Only the kernel's own "no such call" counts: a call refused for
        // another reason (descriptors run out, a seccomp filter's EPERM)
        // is no missing feature, and is named where it fails.
        std::vector<std::string> lacking;
        const UniqueFd self(OpenPidfd(::getpid()));
        if (!self.valid() && errno == ENOSYS) {
            lacking.push_back("pidfd_open (Linux 5.3)");
        } else if (self.valid()) {
            if (!SignalThroughPidfd(self.get(), 0) && errno == ENOSYS) {
                lacking.push_back("pidfd_send_signal (Linux 5.1)");
            }
            siginfo_t info{};
            if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(self.get()), &info, WEXITED | WNOHANG) !=
                    0 &&
                errno == EINVAL) {
                lacking.push_back("waitid on a pidfd (Linux 5.4)");
            }
        }
#ifdef SYS_close_range
        if (::syscall(SYS_close_range, ~0U, ~0U, 0) != 0 && errno == ENOSYS)
            lacking.push_back("close_range (Linux 5.9)");
#else
        lacking.push_back("close_range (Linux 5.9)");
#endif
        const std::string children = "/proc/self/task/" + std::to_string(::gettid()) + "/children";
        if (::access(children.c_str(), F_OK) != 0 && errno == ENOENT && ::access("/proc/self/stat", F_OK) == 0) {
            lacking.push_back("/proc/<pid>/task/<tid>/children (CONFIG_PROC_CHILDREN)");
        }
        std::string text;
        for (const auto& item : lacking) text += (text.empty() ? "" : ", ") + item;
        return text;
    }();
    return missing;
}

}  // namespace orvex
