// The keeper of a session's calls, from the host's side: the keeper's start
// from the program the library embeds, the hand-over of each call, the
// questions on what runs, the keeper's end or loss, and what lost keepers
// left running.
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
#include "platform/keeper_detail.h"
#include "platform/landlock.h"
#include "platform/pidfd.h"
#include "platform/proc_reader.h"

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

using namespace keeper_detail;

namespace {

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

// Why the keeper did not start a call's shell (kKeeperFailed), in words;
// `*number_out`: the errno told with it.
std::string StartRefusal(const KeeperMessage& message, const std::string& program, const SpawnOptions& options,
                         int* number_out) {
    const int number = message.value;
    *number_out = number;
    if (const std::string cause = DescribeSessionNamespaceFailure(number); !cause.empty()) {
        *number_out = number & 0xffff;
        return cause;
    }
    if (message.extra == kFailedScope) {
        return number == EMFILE ? "the session's scoped process has run out of file descriptors (EMFILE): "
                                  "its descriptor limit leaves no room for the call's, so the command "
                                  "did not run"
                                : "the session's scoped process could not take the call (" + Describe(number) +
                                      "), so the command did not run";
    }
    if (message.extra == kFailedScopeLost) {
        return "the session's scoped process went before it received the call, so the command did not run";
    }
    if (message.extra == kFailedShellNote) {
        return "the call's keeper could not tell the session's keeper its shell's pid (" + Describe(number) +
               "), so the command did not run";
    }
    if (number == EMFILE) {
        // Told by the session's keeper: its own limit, which a
        // process of the user may have lowered, not the engine's.
        return "the session's keeper has run out of file descriptors (EMFILE): its descriptor limit "
               "leaves no room for the call's, so the command did not run";
    }
    return number == ENFILE ? KeeperFailure(number) : DescribeStartFailure(program, number, options);
}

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

// What a call's request carries, made once for both of its attempts.
struct SessionKeeper::RunParts {
    std::string program;
    UniqueFd request;
    UniqueFd out;
    UniqueFd err;
    int flags = 0;
    // The places of the scope's mount view.
    std::vector<int> view_places;
};

// The call keeper's first words, as await_first_word read them.
struct SessionKeeper::FirstWord {
    // What the last read got: a message's size, 0 or less at the end of
    // the call's socket; -1 as well when no word came in time.
    ssize_t got = -1;
    KeeperMessage message{};
    // The session's keeper holds the call (its call keeper went once its
    // shell was known): the call goes back as it is.
    bool held = false;

    bool Is(int kind) const { return got == static_cast<ssize_t>(sizeof message) && message.kind == kind; }
};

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
    RunParts parts;
    if (!prepare_run(options, in_session_scope, &parts, error, error_number)) return CallKeeper();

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
            if (!start_or_reuse_locked(error, error_number)) return CallKeeper();
            const HandOver handed = hand_over_locked(options, parts, keeper_end.get(), error, error_number);
            if (handed == HandOver::kRefused) return CallKeeper();
            if (handed == HandOver::kKeeperGone) continue;
            session_pidfd = pidfd_;
            call.session_pid_ = pid_;
        }
        // The host keeps no copy of the keeper's end: should the call
        // keeper die, the call's socket ends at once.
        keeper_end.reset();
        const FirstWord word = await_first_word(call, *session_pidfd);
        if (word.held) return call;
        if (word.Is(kKeeperStarted)) {
            call.shell_pid_ = word.message.value;
            return call;
        }
        if (word.Is(kKeeperFailed)) {
            int number = 0;
            const std::string why = StartRefusal(word.message, parts.program, options, &number);
            return fail(why, number);
        }
        if (word.got < 0) return fail(give_up_start(call), ETIMEDOUT);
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

bool SessionKeeper::prepare_run(const SpawnOptions& options, bool in_session_scope, RunParts* parts, std::string* error,
                                int* error_number) {
    const auto fail = [&](const std::string& why, int number) {
        *error = why;
        *error_number = number;
        return false;
    };
    if (options.args.empty()) return fail("no program given", 0);
    parts->program = FindProgram(options.args[0]);
    if (parts->program.empty()) return fail("program not found: " + options.args[0], 0);
    if (options.confine_writes != nullptr && !options.confine_writes->valid()) return fail("no ruleset to apply", 0);
    if (options.passed_fd >= 0 && (options.passed_fd_target <= STDERR_FILENO || options.passed_fd_target > 63)) {
        return fail("no number above 2 to pass a descriptor at", EBADF);
    }

    parts->request = SealedDataFile(RunRequest(parts->program, options));
    parts->out = StreamFor(options.stdout_fd, STDOUT_FILENO);
    parts->err = StreamFor(options.stderr_fd, STDERR_FILENO);
    if (!parts->request.valid() || !parts->out.valid() || !parts->err.valid()) {
        const int number = errno;
        return fail(KeeperFailure(number), number);
    }
    int& flags = parts->flags;
    if (options.passed_fd >= 0) flags |= kRunPassedFd;
    if (options.confine_writes != nullptr) flags |= kRunRuleset;
    if (in_session_scope && options.confine_writes != nullptr) flags |= kRunInSessionScope;
    // The places of the scope's mount view follow the ruleset.
    if ((flags & kRunInSessionScope) &&
        !AddViewPlaces(options.view_writable, options.view_kept_out, &flags, &parts->view_places)) {
        return fail("too many writable folders for the session's view", EINVAL);
    }
    if (options.workdir_fd >= 0) flags |= kRunWorkdirFd;
    return true;
}

bool SessionKeeper::start_or_reuse_locked(std::string* error, int* error_number) {
    return running_locked() || start_locked(error, error_number);
}

SessionKeeper::HandOver SessionKeeper::hand_over_locked(const SpawnOptions& options, const RunParts& parts,
                                                        int keeper_end, std::string* error, int* error_number) {
    std::vector<int> fds = {keeper_end, parts.request.get(), parts.out.get(), parts.err.get()};
    if (options.passed_fd >= 0) fds.push_back(options.passed_fd);
    if (options.confine_writes != nullptr) fds.push_back(options.confine_writes->fd());
    fds.insert(fds.end(), parts.view_places.begin(), parts.view_places.end());
    if (options.workdir_fd >= 0) fds.push_back(options.workdir_fd);
    const KeeperMessage message{kKeeperRun, parts.flags, options.passed_fd_target};
    if (SendWithDescriptors(control_->get(), message, fds)) return HandOver::kSent;
    const int number = errno;
    if (number == EMFILE || number == ENFILE || number == ENOMEM || number == ENOBUFS) {
        *error = KeeperFailure(number);
        *error_number = number;
        return HandOver::kRefused;
    }
    // The keeper is gone or hung: a new one for the retry.
    kill_locked();
    lost_.clear();
    return HandOver::kKeeperGone;
}

SessionKeeper::FirstWord SessionKeeper::await_first_word(CallKeeper& call, const UniqueFd& session_pidfd) {
    // The first words: the call keeper's pid, then the shell runs, or
    // why it does not. A keeper a command stopped is continued while
    // the host waits.
    const auto sent_at = Clock::now();
    const auto deadline = sent_at + kStartDeadline;
    FirstWord word;
    while (Clock::now() < deadline) {
        SignalThroughPidfd(session_pidfd.get(), SIGCONT);
        bool stopped = false;
        // Stopped before its first word, the call keeper (or the
        // scoped process that forks it) is not known by its pid yet.
        if (call.keeper_pid_ == 0 && Clock::now() - sent_at >= kFirstWordPatience) {
            stopped = ContinueStoppedKeepers(call.session_pid_, session_pidfd.get());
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
            if (call.keeper_pid_ == 0 && Readable(session_pidfd.get(), 0)) {
                word.got = 0;
                break;
            }
            // The call keeper went once its shell was known (a command
            // may kill it): the session's keeper holds the call, and
            // the shell's end comes through its pidfd. A word it sent
            // before it went is read first.
            if (call.shell_pid_ > 0 && call.keeper_gone() && !Readable(call.control_.get(), 0)) {
                word.held = true;
                break;
            }
            continue;
        }
        do {
            word.got = ::recv(call.control_.get(), &word.message, sizeof word.message, 0);
        } while (word.got < 0 && errno == EINTR);
        if (word.Is(kKeeperCallPid)) {
            take_call_pids(call, word.message.value, word.message.extra);
            word.got = -1;
            continue;
        }
        if (word.Is(kKeeperHeld) && call.shell_pid_ > 0) {
            call.keeper_gone_ = true;
            word.held = true;
        }
        break;
    }
    return word;
}

void SessionKeeper::take_call_pids(CallKeeper& call, int keeper_pid, int shell_pid) {
    call.keeper_pid_ = keeper_pid;
    call.open_keeper_pidfd();
    // The shell's pid comes before it runs anything of the
    // command: a call lost from here on ran.
    if (shell_pid > 0) {
        call.shell_pid_ = shell_pid;
        call.open_shell_pidfd();
    }
}

std::string SessionKeeper::give_up_start(CallKeeper& call) {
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
    std::string text =
        "the session's keeper did not start the command within " + std::to_string(kStartDeadline.count() / 1000) + " s";
    if (call.keeper_pid_ != 0) {
        text +=
            " (its call keeper did not answer, stopped or traced, and was killed); the command may "
            "have started";
        if (!below.empty()) text += ", and these of its processes may run on: " + DescribeProcesses(below);
    }
    return text;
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
