// The keeper of a session's calls, from the host's side, as the lifecycle
// of the session's keeper (SessionKeeper::Stage), in the order of this
// file: a keeper starts from the program the library embeds for the
// session's first call (starting); each call is handed to it (running a
// call); after each call the engine asks what the calls left (idle), and
// a keeper with nothing left exits; at the session's end it is asked to
// end everything (ending); a keeper that went unasked or had to be killed
// is a loss, recorded in one place, and what it held is ended with the
// session as far as it can still be proven (lost). Every wait on one of
// its descriptors is the one bounded wait (WaitReadable).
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

// Receives one message and the descriptor it may carry (close-on-exec;
// any further one is closed): what recv would give.
ssize_t ReceiveWithDescriptor(int fd, KeeperMessage* message, UniqueFd* passed) {
    iovec part{message, sizeof *message};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return got;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int one;
            std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof one);
            if (passed->valid()) {
                ::close(one);
            } else {
                passed->reset(one);
            }
        }
    }
    return got;
}

// A keeper that has not said a word may have been stopped before it could
// (a process of the user stops every new one, say): the stopped ones of
// the session keeper's own (its children and theirs in its process group:
// the call keepers and the scoped process) are continued, each proven by
// its parent through pidfds while the session keeper lives.
bool ContinueStoppedKeepers(int session_pid, int session_pidfd) {
    bool stopped = false;
    WalkBelow(session_pid, session_pidfd, 2, kMaxLostNamed, [&](int, int pidfd, const ProcessStat& stat) {
        if (stat.group != session_pid) return 0;
        if (stat.state == 'T') {
            SignalThroughPidfd(pidfd, SIGCONT);
            stopped = true;
        }
        return kWalkBelow;
    });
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

std::vector<int> PidsOf(const std::vector<KnownProcess>& processes) {
    std::vector<int> pids;
    for (const KnownProcess& known : processes) pids.push_back(known.pid);
    return pids;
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

std::string DescribeEnd(bool signalled, int code) {
    if (!signalled) return "exited without being asked (status " + std::to_string(code) + ")";
    const char* name = ::strsignal(code);
    return "was killed by signal " + std::to_string(code) + (name != nullptr ? std::string(" (") + name + ")" : "");
}

std::string DescribeEnd(const siginfo_t& info, int rc) {
    if (rc != 0) return "went without being asked";
    return DescribeEnd(info.si_code != CLD_EXITED, info.si_status);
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

// Whether this process inherits the orphans of its descendants: a child
// subreaper, or the first process of a PID namespace (a host run as a
// container's init). Such a host must reap the keeper's helpers itself.
bool HostReapsOrphans() {
    if (::getpid() == 1) return true;
    int subreaper = 0;
    return ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Starting: one keeper serves every call of the session, and one that went
// since the last call (or never ran) is started for the next.

bool SessionKeeper::start_or_reuse_locked(std::string* error, int* error_number) {
    return running_locked() || start_locked(error, error_number);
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
    stage_ = Stage::kIdle;
    ended_ = {};
    unreadable_ = false;
    lost_.clear();
    known_.clear();
    unreaped_.insert(unreaped_.end(), helpers_.begin(), helpers_.end());
    helpers_.clear();
    return true;
}

// ---------------------------------------------------------------------------
// Running a call: the call is handed to the keeper with its descriptors,
// and its call keeper's first words say whether its shell runs.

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
        HandOver handed = HandOver::kRefused;
        {
            MutexLock lock(mutex_);
            if (!start_or_reuse_locked(error, error_number)) return CallKeeper();
            handed = hand_over_locked(options, parts, keeper_end.get(), error, error_number);
            if (handed == HandOver::kRefused) return CallKeeper();
            session_pidfd = pidfd_;
            if (handed == HandOver::kSent) {
                call.session_pid_ = pid_;
                if (stage_ == Stage::kIdle) stage_ = Stage::kRunningCall;
            }
        }
        if (handed == HandOver::kKeeperGone) {
            // Its end of the socket is gone: it is going, and is reaped (and
            // told as it went) before the retry; one that stays is killed.
            if (session_pidfd && !reaped_after_hang_up(*session_pidfd)) {
                MutexLock lock(mutex_);
                if (pidfd_ == session_pidfd) kill_locked();
            }
            continue;
        }
        // The host keeps no copy of the keeper's end: should the call
        // keeper die, the call's socket ends at once.
        keeper_end.reset();
        call.session_pidfd_ = session_pidfd;
        const FirstWord word = await_first_word(call, *session_pidfd);
        if (word.held) return call;
        if (word.Is(kKeeperStarted)) {
            call.shell_pid_ = word.message.value;
            return call;
        }
        if (word.Is(kKeeperFailed)) {
            // A call keeper that could not tell the session's keeper its
            // shell found that keeper's end of the notes gone: it is going,
            // and its loss is this call's to tell.
            const int number = word.message.value;
            if (word.message.extra == kFailedShellNote &&
                (number == ECONNREFUSED || number == EPIPE || number == ENOTCONN)) {
                reaped_after_hang_up(*session_pidfd);
            }
            int told = 0;
            const std::string why = StartRefusal(word.message, parts.program, options, &told);
            return fail(why, told);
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
    // The keeper is gone or hung: a new one for the retry. One whose end of
    // the socket is gone is reaped by the caller; one that took nothing is
    // killed here.
    if (number != EPIPE && number != ECONNRESET) kill_locked();
    return HandOver::kKeeperGone;
}

SessionKeeper::FirstWord SessionKeeper::await_first_word(CallKeeper& call, const UniqueFd& session_pidfd) {
    // The first words: the call keeper's pid, then the shell runs, or
    // why it does not. A keeper a command stopped is continued while
    // the host waits.
    const auto sent_at = Clock::now();
    const auto deadline = sent_at + kStartDeadline;
    FirstWord word;
    // Between polls: the keepers are continued; the wait ends where no word
    // can come any more.
    const auto between = [&] {
        // A keeper that exited with the request unread may leave the
        // call's socket open until the kernel collects it.
        if (call.keeper_pid_ == 0 && Readable(session_pidfd.get(), 0)) {
            word.got = 0;
            return -1;
        }
        // The call keeper went once its shell was known (a command may
        // kill it): the session's keeper holds the call, and the shell's
        // end comes through its pidfd. A word it sent before it went is
        // read first.
        if (call.shell_pid_ > 0 && call.keeper_gone()) {
            word.held = true;
            return -1;
        }
        SignalThroughPidfd(session_pidfd.get(), SIGCONT);
        bool stopped = false;
        // Stopped before its first word, the call keeper (or the scoped
        // process that forks it) is not held by a pidfd yet.
        if (!call.keeper_pidfd_.valid() && Clock::now() - sent_at >= kFirstWordPatience) {
            stopped = ContinueStoppedKeepers(call.session_pid_, session_pidfd.get());
        }
        if (call.keeper_pidfd_.valid()) {
            stopped = call.continue_if_stopped() || stopped;
            SignalThroughPidfd(call.keeper_pidfd_.get(), SIGCONT);
        }
        return stopped ? kStoppedRecheckMs : kNudgeIntervalMs;
    };
    for (;;) {
        word = FirstWord{};
        if (!WaitReadable(call.control_.get(), deadline, between)) return word;
        word.held = false;
        UniqueFd passed;
        word.got = ReceiveWithDescriptor(call.control_.get(), &word.message, &passed);
        if (word.Is(kKeeperCallPid)) {
            take_call_pids(call, word.message.value, word.message.extra, std::move(passed));
            continue;
        }
        if (word.Is(kKeeperHeld) && call.shell_pid_ > 0) {
            call.keeper_gone_ = true;
            word.held = true;
        }
        return word;
    }
}

void SessionKeeper::take_call_pids(CallKeeper& call, int keeper_pid, int shell_pid, UniqueFd passed) {
    call.keeper_pid_ = keeper_pid;
    if (shell_pid <= 0) {
        if (passed.valid()) call.keeper_pidfd_ = std::move(passed);
        return;
    }
    // The shell's pid comes before it runs anything of the command: a
    // call lost from here on ran. Its pidfd came with it, opened by the
    // call keeper while the shell was its unreaped child: the engine holds
    // the shell by it whatever becomes of the keepers.
    call.shell_pid_ = shell_pid;
    if (passed.valid()) call.shell_pidfd_ = std::move(passed);
}

std::string SessionKeeper::give_up_start(CallKeeper& call) {
    // No answer in time. A call keeper that does not answer (traced)
    // is ended, and the call with it; a session keeper that is
    // stopped or traced as well. One that is merely slow keeps its
    // session: the call is dropped, and its keeper stops the
    // command should it start after all.
    std::vector<int> below;
    if (call.keeper_pidfd_.valid()) {
        below = PidsOf(ProvenBelow(call.keeper_pid_, call.keeper_pidfd_.get()));
        SignalThroughPidfd(call.keeper_pidfd_.get(), SIGKILL);
    } else if (call.keeper_pid_ != 0) {
        below = ProcessesBelow(call.keeper_pid_);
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

// ---------------------------------------------------------------------------
// Idle: after each call the engine asks the keeper what the session's calls
// left running; a keeper with nothing left exits, and is reaped at once.

int SessionKeeper::query(int flags, int* left, int* extra) {
    MutexLock questions(query_mutex_);
    std::shared_ptr<const UniqueFd> control;
    std::shared_ptr<const UniqueFd> pidfd;
    int keeper = 0;
    {
        MutexLock lock(mutex_);
        if (!running_locked() || stage_ == Stage::kEnding) return 0;
        // An answer to an earlier question that came after its bound: one
        // that said the keeper exits was asked for, and it is going.
        if (read_late_answers_locked(control_->get())) return 0;
        control = control_;
        pidfd = pidfd_;
        keeper = pid_;
    }
    if (!Send(control->get(), kKeeperQuery, flags, 0)) {
        // Not asked: gone only when its end of the socket is (reaped then),
        // otherwise unknown.
        if (errno != EPIPE && errno != ECONNRESET) return -1;
        return reaped_after_hang_up(*pidfd) ? 0 : -1;
    }
    const auto deadline = Clock::now() + kAnswerDeadline;
    // One a tracer holds (its pidfd says its pid is its own) cannot answer:
    // it is not waited for once it stays so.
    Clock::time_point traced_since{};
    const auto nudge = [&] {
        SignalThroughPidfd(pidfd->get(), SIGCONT);
        if (ProcessState(keeper) != 't' || !Alive(pidfd->get())) {
            traced_since = {};
        } else if (traced_since == Clock::time_point{}) {
            traced_since = Clock::now();
        } else if (Clock::now() - traced_since >= kTracedUntold) {
            return -1;
        }
        return kNudgeIntervalMs;
    };
    while (WaitReadable(control->get(), deadline, nudge)) {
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

bool SessionKeeper::reaped_after_hang_up(const UniqueFd& pidfd) {
    // Its files close before its parent may wait for it: on a busy machine
    // the exit goes on for a while after the socket's end, and a keeper
    // that went is told as gone (and how) with the call that saw it go,
    // not only with a later one. Bounded: one stuck in the kernel is
    // unknown.
    WaitReadable(pidfd.get(), Clock::now() + kAnswerDeadline);
    MutexLock lock(mutex_);
    return !running_locked();
}

void SessionKeeper::call_answered_locked() {
    if (stage_ == Stage::kRunningCall) stage_ = Stage::kIdle;
}

void SessionKeeper::note_scope_loss_locked(int extra) {
    if ((extra & kLeftScopeLost) == 0) return;
    const std::string what =
        (extra & kLeftScopeStuck) != 0
            ? "took none of the calls handed to it while as many as it may hold waited (stopped or traced), and was "
              "killed"
            : DescribeEnd((extra & kLeftScopeSignalled) != 0, (extra >> kLeftScopeCodeShift) & 0xff);
    record_loss_locked({true, what, {}});
}

bool SessionKeeper::read_late_answers_locked(int control) {
    bool exiting = false;
    KeeperMessage late{};
    while (::recv(control, &late, sizeof late, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof late)) {
        if (late.kind != kKeeperLeft) continue;
        note_scope_loss_locked(late.extra);
        if ((late.extra & kLeftExiting) != 0) exiting = true;
    }
    if (exiting && pid_ > 0 && stage_ != Stage::kLost) stage_ = Stage::kEnding;
    return exiting;
}

int SessionKeeper::LeftRunning() {
    int left = 0;
    int extra = 0;
    const int answered = query(0, &left, &extra);
    if (answered > 0 && left > 0) remember_processes();
    MutexLock lock(mutex_);
    call_answered_locked();
    // Stopped or traced: it is taken to hold something.
    if (answered < 0) return 1;
    if (answered == 0) {
        // Gone: as asked, nothing is held; lost, what the engine knew of
        // may run still.
        running_locked();
        return static_cast<int>(each_orphan_locked([](const KnownProcess&, int) {}));
    }
    unreadable_ = (extra & kLeftUnknown) != 0;
    return left + static_cast<int>(each_orphan_locked([](const KnownProcess&, int) {}));
}

bool SessionKeeper::ReleaseIfIdle() {
    int left = 0;
    int extra = 0;
    {
        // Its helpers come to a subreaper host as it exits.
        MutexLock lock(mutex_);
        if (running_locked() && stage_ != Stage::kEnding && helpers_.empty()) hold_helpers_locked();
    }
    const int answered = query(kQueryReleaseIfIdle, &left, &extra);
    if (answered > 0 && (extra & kLeftExiting) == 0 && left > 0) remember_processes();
    std::shared_ptr<const UniqueFd> pidfd;
    {
        MutexLock lock(mutex_);
        call_answered_locked();
        if (answered < 0) return false;
        if (answered > 0 && (extra & kLeftExiting) == 0) {
            unreadable_ = (extra & kLeftUnknown) != 0;
            return false;
        }
        // It exits now (or went): reaped at once, bounded.
        if (answered > 0 && pid_ > 0) stage_ = Stage::kEnding;
        if (!running_locked()) return true;
        pidfd = pidfd_;
    }
    WaitReadable(pidfd->get(), Clock::now() + kAnswerDeadline, [&pidfd] {
        SignalThroughPidfd(pidfd->get(), SIGCONT);
        return kNudgeIntervalMs;
    });
    {
        MutexLock lock(mutex_);
        const bool gone = !running_locked();
        if (!gone && answered == 0) return false;
        // Said it exits, and did not: ended here.
        if (!gone) kill_locked();
    }
    reap_helpers(Clock::now() + kReapAfterKill);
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
    std::vector<KnownProcess> found = ProvenBelow(keeper, pidfd->get(), kMaxWalked);
    MutexLock lock(mutex_);
    if (pid_ == keeper) known_ = std::move(found);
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

void SessionKeeper::hold_helpers_locked() {
    if (pid_ <= 0 || !HostReapsOrphans() || helpers_.size() >= kMaxLostNamed) return;
    const int keeper = pid_;
    std::vector<HeldProcess> kept;
    WalkBelow(
        keeper, pidfd_->get(), 1, kMaxLostNamed - helpers_.size(),
        [keeper](int, int, const ProcessStat& stat) { return stat.group == keeper ? kKeepPidfd : 0; }, &kept);
    for (HeldProcess& helper : kept) helpers_.push_back(std::make_shared<const UniqueFd>(std::move(helper.pidfd)));
}

// ---------------------------------------------------------------------------
// Ending: at the session's end the keeper ends everything below it and
// exits; what lost keepers left is ended by the engine, as far as it can
// prove it.

void SessionKeeper::BeginEnd(std::chrono::milliseconds grace, std::chrono::milliseconds settle) {
    MutexLock lock(mutex_);
    // A lost keeper's processes, as far as the engine can still prove them
    // its own, are asked to go, as the keeper would have.
    orphans_.ending = true;
    bool asked = false;
    each_orphan_locked([&asked](const KnownProcess&, int pidfd) {
        asked = true;
        SignalThroughPidfd(pidfd, SIGTERM);
        SignalThroughPidfd(pidfd, SIGCONT);
    });
    if (asked) orphans_.ran_on = true;
    orphans_.grace_end = Clock::now() + grace;
    if (!running_locked()) return;
    stage_ = Stage::kEnding;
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
        // A command may have stopped it: it must run to end anything. One
        // that has exited and is not reaped yet (a tracer holds it) is
        // looked at again a little later.
        const bool exited = WaitReadable(pidfd->get(), deadline, [&pidfd] {
            SignalThroughPidfd(pidfd->get(), SIGCONT);
            return kNudgeIntervalMs;
        });
        if (exited && !Running()) break;
        if (exited) ::usleep(10000);
    }
    {
        MutexLock lock(mutex_);
        if (orphans_.ending && !orphans_.known.empty()) end_orphans_locked(deadline);
        orphans_.ending = false;
    }
    reap_helpers(deadline);
    MutexLock lock(mutex_);
    return stage_ != Stage::kLost && !ended_.left_running && !std::exchange(orphans_.ran_on, false);
}

void SessionKeeper::Release() {
    {
        MutexLock lock(mutex_);
        if (!running_locked()) return;
        stage_ = Stage::kEnding;
        SignalThroughPidfd(pidfd_->get(), SIGCONT);
        Send(control_->get(), kKeeperRelease, 0, 0);
    }
    WaitEnded(Clock::now() + kAnswerDeadline);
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
    for (const auto& fd : waiting) WaitReadable(fd->get(), deadline);
    MutexLock lock(mutex_);
    unreaped_.insert(unreaped_.end(), waiting.begin(), waiting.end());
    reap_earlier_locked();
}

void SessionKeeper::end_orphans_locked(Clock::time_point deadline) {
    // Those asked to end get the grace, awaited one at a time.
    const auto grace_end = std::min(deadline, orphans_.grace_end);
    each_orphan_locked([grace_end](const KnownProcess&, int pidfd) { WaitReadable(pidfd, grace_end); });
    // Each that still runs is frozen, and what it started, each proven by
    // its parent through pidfds, is frozen and killed from the leaves up;
    // then it is killed. One that lies below another is ended with it, and
    // found gone when its turn comes.
    std::vector<HeldProcess> held;
    std::vector<UniqueFd> roots;
    if (each_orphan_locked([&](const KnownProcess& known, int pidfd) {
            SignalThroughPidfd(pidfd, SIGSTOP);
            EndBelow(known.pid, pidfd, held);
            SignalThroughPidfd(pidfd, SIGKILL);
            if (roots.size() + held.size() < kMaxHeld) roots.emplace_back(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
        }) > 0) {
        orphans_.ran_on = true;
    }
    // Those that came to this host (a subreaper) are reaped by it.
    for (HeldProcess& process : held) roots.push_back(std::move(process.pidfd));
    for (UniqueFd& fd : roots) {
        if (!fd.valid()) continue;
        WaitReadable(fd.get(), deadline);
        unreaped_.push_back(std::make_shared<const UniqueFd>(std::move(fd)));
    }
    orphans_.known.clear();
    reap_earlier_locked();
}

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

// ---------------------------------------------------------------------------
// Lost: a keeper that went without being asked, or that the engine had to
// kill. The loss is recorded once, here, and told with the next call's
// result; what the keeper held is kept as the session's orphans.

bool SessionKeeper::running_locked() {
    if (!unreaped_.empty()) reap_earlier_locked();
    if (pid_ <= 0) return false;
    if (Readable(pidfd_->get(), 0)) return !reap_locked(false);
    return true;
}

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
    ended_.left_running = exited && info.si_status == kKeeperExitLeftRunning;
    ended_.after_kill = exited && info.si_status == kKeeperExitAfterKill;
    // An answer that said it exits, however late it came, makes the exit
    // one the engine asked for.
    if (stage_ != Stage::kEnding && stage_ != Stage::kLost && control_) read_late_answers_locked(control_->get());
    // A keeper never exits unasked, nor by a signal the engine did not
    // send (the engine's own kill has told its cause already): what it
    // held is out of its reach now, and is no clean end.
    const bool asked = stage_ == Stage::kEnding && (rc != 0 || exited);
    const std::vector<KnownProcess> known = std::move(known_);
    known_.clear();
    pid_ = 0;
    pidfd_.reset();
    control_.reset();
    if (stage_ == Stage::kLost) return true;
    if (!asked) {
        lose_locked(DescribeEnd(info, rc), adopt_locked(known));
        return true;
    }
    stage_ = Stage::kStarting;
    return true;
}

void SessionKeeper::kill_locked() {
    if (pid_ <= 0) return;
    // Gone already: told as it went.
    if (Readable(pidfd_->get(), 0) && reap_locked(false)) return;
    // What kept it from answering, as far as /proc tells.
    const char state = ProcessState(pid_);
    std::string what = state == 't'   ? "did not answer (traced) and was killed"
                       : state == 'T' ? "did not answer (stopped) and was killed"
                                      : "did not answer although it ran and was killed";
    // What it held goes to another reaper: ended with the session all the
    // same, as far as it can be proven then.
    const std::vector<KnownProcess> below = ProvenBelow(pid_, pidfd_->get(), kMaxWalked);
    for (const KnownProcess& known : below) {
        if (orphans_.known.size() < kMaxWalked) orphans_.known.push_back(known);
    }
    lose_locked(std::move(what), PidsOf(below));
    const std::shared_ptr<const UniqueFd> pidfd = pidfd_;
    SignalThroughPidfd(pidfd->get(), SIGKILL);
    // A killed process is gone at once but for one stuck in the kernel, and
    // a tracer reaps it before its parent may: bounded all the same. One
    // not reaped yet is reaped later, and the session's next keeper is a
    // new one.
    const auto deadline = Clock::now() + kReapAfterKill;
    WaitReadable(pidfd->get(), deadline);
    while (!reap_locked(false) && Clock::now() < deadline) ::usleep(10000);
    if (pid_ > 0) {
        unreaped_.push_back(std::move(pidfd_));
        pid_ = 0;
        control_.reset();
        known_.clear();
    }
}

void SessionKeeper::lose_locked(std::string what, std::vector<int> pids) {
    stage_ = Stage::kLost;
    lost_ = std::move(pids);
    record_loss_locked({false, std::move(what), lost_});
}

void SessionKeeper::record_loss_locked(KeeperLoss loss) {
    if (pending_losses_.size() >= kMaxLostNamed) pending_losses_.erase(pending_losses_.begin());
    pending_losses_.push_back(std::move(loss));
}

std::vector<int> SessionKeeper::adopt_locked(const std::vector<KnownProcess>& below) {
    std::vector<int> pids;
    for (const KnownProcess& known : below) {
        ProcessStat stat;
        if (!ReadStat(known.pid, &stat) || stat.start != known.start || stat.state == 'Z') continue;
        if (orphans_.known.size() < kMaxWalked) orphans_.known.push_back(known);
        pids.push_back(known.pid);
    }
    return pids;
}

size_t SessionKeeper::each_orphan_locked(const std::function<void(const KnownProcess&, int pidfd)>& act) {
    // No pidfd was held meanwhile: each is proven by its pid and start
    // time, read after its pidfd was opened and while it still lives.
    size_t running = 0;
    std::vector<KnownProcess> still;
    for (const KnownProcess& known : orphans_.known) {
        const UniqueFd fd(OpenPidfd(known.pid));
        if (!fd.valid()) {
            // Gone; or, with descriptors run out, not known to be.
            if (errno != ESRCH) still.push_back(known);
            continue;
        }
        ProcessStat stat;
        if (!ReadStat(known.pid, &stat)) {
            if (Alive(fd.get())) still.push_back(known);
            continue;
        }
        if (stat.start != known.start || stat.state == 'Z' || !Alive(fd.get())) continue;
        still.push_back(known);
        ++running;
        act(known, fd.get());
    }
    orphans_.known = std::move(still);
    return running;
}

void SessionKeeper::reap_earlier_locked() {
    std::erase_if(unreaped_, ReapedNow);
    ReapEndedSessionsZombies();
}

// ---------------------------------------------------------------------------
// What is told of the session

bool SessionKeeper::Running() {
    MutexLock lock(mutex_);
    return running_locked();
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
        const bool kept = std::any_of(
            orphans_.known.begin(), orphans_.known.end(),
            [&known](const KnownProcess& orphan) { return orphan.pid == known.pid && orphan.start == known.start; });
        if (!kept && orphans_.known.size() < kMaxWalked) orphans_.known.push_back(known);
    }
}

bool SessionKeeper::LeftAfterLastKill() const {
    MutexLock lock(mutex_);
    return ended_.left_running;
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
    return !ended_.after_kill && !ended_.left_running && lost_.empty();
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
