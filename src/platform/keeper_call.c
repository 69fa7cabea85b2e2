#define _GNU_SOURCE
#include "keeper_call.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "confined_privileges.h"
#include "keeper_shared.h"
#include "landlock_abi.h"
#include "process_limits_filter.h"

struct Request {
    char* data;
    const char* workdir;
    int workdir_fd; /* -1: none; else the shell starts there, not at `workdir` */
    const char* program;
    char** argv;
    char** envp;
};

/* The request's texts, checked to lie within the memfd. */
static int read_request(int fd, struct Request* request) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if (st.st_size < 8 || st.st_size > kKeeperMaxRequestBytes) return EINVAL;
    const size_t size = (size_t)st.st_size;
    char* data = malloc(size + 1);
    if (data == NULL) return ENOMEM;
    size_t used = 0;
    while (used < size) {
        const ssize_t got = pread(fd, data + used, size - used, (off_t)used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return EIO;
        used += (size_t)got;
    }
    data[size] = '\0';
    int32_t counts[2];
    memcpy(counts, data, sizeof counts);
    if (counts[0] < 1 || counts[1] < 0 || counts[0] > (1 << 20) || counts[1] > (1 << 20)) return EINVAL;
    char** argv = calloc((size_t)counts[0] + 1, sizeof(char*));
    char** envp = calloc((size_t)counts[1] + 1, sizeof(char*));
    if (argv == NULL || envp == NULL) return ENOMEM;
    char* at = data + 8;
    char* const end = data + size;
    const int texts = 2 + counts[0] + counts[1];
    for (int i = 0; i < texts; ++i) {
        char* nul = memchr(at, '\0', (size_t)(end - at));
        if (nul == NULL) return EINVAL;
        if (i == 0) {
            request->workdir = at;
        } else if (i == 1) {
            request->program = at;
        } else if (i < 2 + counts[0]) {
            argv[i - 2] = at;
        } else {
            envp[i - 2 - counts[0]] = at;
        }
        at = nul + 1;
    }
    request->data = data;
    request->argv = argv;
    request->envp = envp;
    return 0;
}

/* The shell, between fork and exec: default signals, a process group of
 * its own, its streams, its folder, its ruleset, the passed descriptor,
 * nothing else open. `hold_fd` is its end of a socket to the call keeper:
 * it tells there whether it is ready (0) or why not (an errno), then waits
 * for the call keeper's word before it runs anything of the command, so
 * that the host knows its pid first. A failed exec is told there as well;
 * a successful one closes it. */
static void start_shell(const struct Request* request, int out, int err, int passed, int target, int ruleset,
                        int hold_fd) {
    int error = 0;
    default_signals();
    if (setpgid(0, 0) != 0) error = errno;
    const int null_fd = error == 0 ? open("/dev/null", O_RDONLY) : -1;
    if (error == 0 && null_fd < 0) error = errno;
    if (error == 0 && null_fd != 0 && dup2(null_fd, 0) != 0) error = errno;
    if (error == 0 && dup2(out, 1) != 1) error = errno;
    if (error == 0 && dup2(err, 2) != 2) error = errno;
    if (error == 0 && request->workdir_fd >= 0 && fchdir(request->workdir_fd) != 0)
        error = (kFailedStartFolder << kFailedStepShift) | errno;
    if (error == 0 && request->workdir_fd < 0 && request->workdir[0] != '\0' && chdir(request->workdir) != 0)
        error = errno;
    if (error == 0 && ruleset >= 0) {
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_landlock_restrict_self, ruleset, 0) != 0 ||
            install_process_limits_filter() != 0 || drop_confined_privileges() != 0) {
            error = errno;
        }
    }
    /* dup2 onto itself would leave close-on-exec set. */
    if (error == 0 && passed == target && fcntl(target, F_SETFD, 0) != 0) error = errno;
    if (error == 0 && passed >= 0 && passed != target && dup2(passed, target) != target) error = errno;
    if (error == 0) {
        const unsigned low = passed >= 0 ? (unsigned)target + 1 : 3;
        if (low < (unsigned)hold_fd) syscall(SYS_close_range, low, (unsigned)hold_fd - 1, 0);
        syscall(SYS_close_range, (unsigned)hold_fd + 1, ~0U, 0);
        if (send(hold_fd, &error, sizeof error, MSG_NOSIGNAL) != (ssize_t)sizeof error) _exit(127);
        /* Nothing of the command runs until the call keeper says so; its
         * end (it was lost) leaves the command unrun. */
        char go = 0;
        ssize_t got;
        do {
            got = recv(hold_fd, &go, 1, 0);
        } while (got < 0 && errno == EINTR);
        if (got != 1) _exit(127);
        execve(request->program, request->argv, request->envp);
        error = errno;
    }
    (void)!send(hold_fd, &error, sizeof error, MSG_NOSIGNAL);
    _exit(127);
}

/* Reads the shell's word on the holding socket: 0 (ready, or its exec
 * went through when the socket ends), an errno, or -1 when it went without
 * one. */
static int shell_word(int fd, int end_means) {
    int word = 0;
    ssize_t got;
    do {
        got = recv(fd, &word, sizeof word, 0);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return end_means;
    return got == (ssize_t)sizeof word ? word : -1;
}

/* "stop": the command's process group gets SIGTERM, up to `grace_ms` to
 * go, then SIGKILL. The group is named by its number, the one signal of the
 * keeper's that is: the shell leads it, and this process alone reaps the
 * shell and does not before the stop is done (the wait below leaves it
 * unreaped), and the kernel gives no pid that names a process or a group
 * still in use to another. Until the shell is reaped the number is thus the
 * call's own group, and no pidfd names a group. */
static void stop_command(pid_t shell, int grace_ms, int set, int child_signals) {
    const long deadline = now_ms() + grace_ms;
    kill(-shell, SIGTERM);
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, (id_t)shell, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == shell) break;
        const long left = deadline - now_ms();
        if (left <= 0) break;
        wait_a_little(set, child_signals, left < 10 ? (int)left : 10);
    }
    kill(-shell, SIGKILL);
}

void run_call(const int* fds, int flags, int target, int child_signals, int notes) {
    const int at = expected_fds(flags);
    /* The session's descriptors are none of the call's. */
    {
        int keep[MAX_RUN_FDS + 2];
        for (int i = 0; i < at; ++i) keep[i] = fds[i];
        keep[at] = child_signals;
        keep[at + 1] = notes;
        close_all_but(keep, at + 2);
    }
    /* The session keeper leaves its lowest numbers free: what came there
     * moves above the standard streams the shell sets up. */
    int moved_fds[MAX_RUN_FDS];
    for (int i = 0; i < at; ++i) {
        moved_fds[i] = fds[i];
        if (fds[i] > 2) continue;
        moved_fds[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        if (moved_fds[i] < 0) {
            const struct KeeperMessage failed = {kKeeperFailed, errno, 0};
            (void)!send(fds[0], &failed, sizeof failed, MSG_NOSIGNAL);
            _exit(0);
        }
        close(fds[i]);
    }
    fds = moved_fds;
    const int call = fds[0];
    const int passed = (flags & kRunPassedFd) ? fds[4] : -1;
    const int ruleset = (flags & kRunRuleset) ? fds[(flags & kRunPassedFd) ? 5 : 4] : -1;
    /* First of all, so that the host can continue this process should a
     * command stop it: with a pidfd of its own, which names this process
     * and no other whatever becomes of its pid. */
    {
        const int self = (int)syscall(SYS_pidfd_open, getpid(), 0);
        send_passing(call, kKeeperCallPid, getpid(), 0, self);
        if (self >= 0) close(self);
    }
    /* Made before the command runs: the waits below hold whatever its
     * descriptor limit becomes. */
    const int set = wait_set(child_signals, call);
    if (set < 0) {
        send_on(call, kKeeperFailed, errno, 0);
        _exit(0);
    }
    struct Request request;
    memset(&request, 0, sizeof request);
    int error = read_request(fds[1], &request);
    close(fds[1]);
    request.workdir_fd = (flags & kRunWorkdirFd) ? fds[at - 1] : -1;
    if (error == 0 && (target < 3 || target > 63)) error = EBADF;
    int hold[2] = {-1, -1};
    if (error == 0 && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, hold) != 0) error = errno;
    if (error == 0) {
        /* Above every number the shell sets up (its standard streams and
         * the passed descriptor's), and no higher: a host's descriptor
         * limit of 64 leaves no number at 64. */
        const int moved = fcntl(hold[1], F_DUPFD_CLOEXEC, passed >= 0 ? target + 1 : 3);
        if (moved < 0) error = errno;
        close(hold[1]);
        hold[1] = moved;
    }
    if (error != 0) {
        send_on(call, kKeeperFailed, error, 0);
        _exit(0);
    }
    const pid_t shell = fork();
    if (shell < 0) {
        send_on(call, kKeeperFailed, errno, 0);
        _exit(0);
    }
    if (shell == 0) start_shell(&request, fds[2], fds[3], passed, target, ruleset, hold[1]);
    /* Only this process reaps the shell, and SIGCHLD is at its default:
     * the pid names the shell until it is reaped. */
    const int shell_pidfd = (int)syscall(SYS_pidfd_open, shell, 0);
    if (shell_pidfd >= 0) {
        struct epoll_event event = {.events = EPOLLIN, .data.fd = shell_pidfd};
        epoll_ctl(set, EPOLL_CTL_ADD, shell_pidfd, &event);
    }
    close(hold[1]);
    /* The shell is set up and held: the host learns its pid before anything
     * of the command runs, so that a call keeper the command kills leaves a
     * call known to have run. Then the shell goes on to its exec. */
    int child_error = shell_word(hold[0], -1);
    int failed_step = 0;
    if (child_error == 0) {
        /* The session keeper learns it first: should a command end this
         * process, the session keeper holds the call to its stop. */
        struct KeeperMessage note = {kNoteShell, getpid(), shell};
        ssize_t noted;
        do {
            noted = send(notes, &note, sizeof note, MSG_NOSIGNAL);
        } while (noted < 0 && errno == EINTR);
        if (noted != (ssize_t)sizeof note) {
            /* Unknown to the session keeper, the call could not be held
             * should a command end this process: it does not run. */
            child_error = noted < 0 ? errno : EIO;
            failed_step = kFailedShellNote;
        } else {
            /* With the shell's pidfd, opened while the shell was this
             * process's unreaped child: the host holds the shell by it,
             * whatever a command does to the keepers. */
            send_passing(call, kKeeperCallPid, getpid(), shell, shell_pidfd);
            const char go = 1;
            child_error = send(hold[0], &go, 1, MSG_NOSIGNAL) == 1 ? shell_word(hold[0], 0) : -1;
        }
    }
    close(hold[0]);
    close(notes);
    if (child_error != 0) {
        waitpid(shell, NULL, 0);
        send_on(call, kKeeperFailed, child_error > 0 ? child_error : 0, failed_step);
        _exit(0);
    }
    /* The pipes close once the command's processes let go of them; the
     * passed descriptor and the ruleset are theirs alone. */
    for (int i = 2; i < at; ++i) close(fds[i]);
    send_on(call, kKeeperStarted, shell, getpid());

    int stopped = 0;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(shell, &status, WNOHANG | __WALL);
        if (done == shell) {
            send_on(call, kKeeperShellExited, exit_code(status), 0);
            _exit(0);
        }
        if (done < 0 && errno != EINTR) {
            send_on(call, kKeeperShellExited, -1, 0);
            _exit(0);
        }
        struct epoll_event events[4];
        (void)!epoll_wait(set, events, 4, stopped ? 100 : -1);
        drain_child_signals(child_signals);
        if (stopped) continue;
        struct KeeperMessage message;
        const ssize_t n = recv(call, &message, sizeof message, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        /* The host let go of the call before its end: it ends as a stop. */
        const int grace = n == (ssize_t)sizeof message && message.kind == kKeeperStop ? message.value : 300;
        if (n == (ssize_t)sizeof message && message.kind != kKeeperStop) continue;
        /* Once stopped, the call's socket is no more to listen to. */
        epoll_ctl(set, EPOLL_CTL_DEL, call, NULL);
        stop_command(shell, grace, set, child_signals);
        stopped = 1;
    }
}
