/* The keeper of a session's shell calls: a small program of the engine's
 * own, built static and embedded in the libraries (see call_keeper.cpp),
 * that leads a session of its own and is a child subreaper. Every process a
 * call starts, also one that calls setsid or forks twice, stays its
 * descendant, so it knows whether anything is left without looking at the
 * rest of the machine, and it signals only its own descendants.
 *
 *   orvex-keeper <control fd> <host pid>
 *
 * For each call the host sends a request over the control socket (see
 * call_keeper_protocol.h) with the call's own socket; a call keeper, forked
 * for the call, starts the call's shell in a process group of its own,
 * under the call's Landlock ruleset when there is one (the keepers stay
 * unconfined), tells the host its exit status and stops its group when
 * asked. Confined calls of a session share one scoped domain (Landlock ABI
 * 6): a process of the keeper's in it forks their call keepers, so that a
 * later call may signal what an earlier one left running, and nothing else.
 *
 * The keeper owes nothing to its host: it starts with default signal
 * dispositions and an empty mask, ignores every signal it can, is not
 * dumpable (no process of the user attaches to it), and watches the host
 * process itself. Only system calls and a little of libc: it runs for as
 * long as the session's processes do, beside a host of any size. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "keeper_call.h"
#include "keeper_scope.h"
#include "keeper_shared.h"
#include "keeper_tree.h"

/* Call keepers the session keeper forks itself that it keeps track of. */
#define MAX_CALLS 1024

static int control_fd = -1;
static int child_signals = -1;
static int host_pidfd = -1;
/* The keeper's own list of children, opened before any command runs and
 * read again from its start whenever asked: what the keeper must know of
 * its tree needs no descriptor that a lowered limit could refuse. */
static int own_children_fd = -1;
/* The descriptor limit the keeper started with, restored where it can be. */
static struct rlimit started_nofile;
/* How many call keepers the scoped process has forked and not yet reaped,
 * as it last told. */
static int scope_live = 0;
/* The session's scoped process (Landlock ABI 6), pid 0 while there is none. */
static struct Scope scope = {0, -1, -1};
/* The call keepers the session keeper forked itself, not yet reaped. */
static pid_t calls[MAX_CALLS];
static int call_count = 0;
/* Runs handed to the scoped process that it has not forked yet, oldest
 * first: a copy of each call's socket, to tell the host should the scoped
 * process go with them (descriptors in flight to a process that is gone may
 * stay open until the kernel collects them). */
#define MAX_FORWARDED 64
static int forwarded_calls[MAX_FORWARDED];
static int forwarded = 0;

static void forwarded_done(void) {
    if (forwarded == 0) return;
    close(forwarded_calls[0]);
    --forwarded;
    memmove(forwarded_calls, forwarded_calls + 1, sizeof(int) * (size_t)forwarded);
}

static void forwarded_lost(void) {
    for (int i = 0; i < forwarded; ++i) {
        send_on(forwarded_calls[i], kKeeperFailed, ECHILD, 0);
        close(forwarded_calls[i]);
    }
    forwarded = 0;
}
/* A process of the user (a command too, unconfined) may lower the keeper's
 * limits: the descriptor limit goes back to what it was where the kernel
 * lets it, else as high as the hard limit allows. 1 when the limit now
 * leaves room for a walk of the tree. */
static int restore_limits(void) {
    struct rlimit now;
    if (getrlimit(RLIMIT_NOFILE, &now) != 0) return 0;
    if (now.rlim_cur < started_nofile.rlim_cur) {
        if (setrlimit(RLIMIT_NOFILE, &started_nofile) != 0 && now.rlim_cur < now.rlim_max) {
            struct rlimit up = {now.rlim_max, now.rlim_max};
            setrlimit(RLIMIT_NOFILE, &up);
        }
        getrlimit(RLIMIT_NOFILE, &now);
    }
    return now.rlim_cur >= started_nofile.rlim_cur || now.rlim_cur >= 128;
}

static void forget_call(pid_t pid) {
    for (int i = 0; i < call_count; ++i) {
        if (calls[i] != pid) continue;
        calls[i] = calls[--call_count];
        return;
    }
}

static int is_call(pid_t pid) {
    for (int i = 0; i < call_count; ++i)
        if (calls[i] == pid) return 1;
    return 0;
}

/* Reaps every child that has exited; 1 while some child is left. */
static int reap(void) {
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG | __WALL);
        if (pid > 0) {
            if (pid == scope.pid) {
                scope.pid = 0;
                scope_live = 0;
                forwarded_lost();
                if (scope.pidfd >= 0) close(scope.pidfd);
                if (scope.socket >= 0) close(scope.socket);
                scope.pidfd = -1;
                scope.socket = -1;
            }
            forget_call(pid);
            continue;
        }
        if (pid == 0) return 1;
        if (errno == EINTR) continue;
        return 0; /* ECHILD */
    }
}

/* The session's scoped process goes at once: it is the keeper's own
 * helper, which ignores SIGTERM and holds nothing but call keepers, not a
 * process of the session to wait for. */
static void end_scope(void) {
    if (scope.pid == 0) return;
    if (scope.pidfd >= 0) syscall(SYS_pidfd_send_signal, scope.pidfd, SIGKILL, NULL, 0);
    if (scope.socket >= 0) close(scope.socket);
    scope.socket = -1;
    /* Without a pidfd, the end of its socket ends it (it may have been
     * stopped: SIGCONT through the walk). */
    while (waitpid(scope.pid, NULL, __WALL) < 0 && errno == EINTR) {
    }
    forget_call(scope.pid);
    if (scope.pidfd >= 0) close(scope.pidfd);
    scope.pidfd = -1;
    scope.pid = 0;
    scope_live = 0;
    forwarded_lost();
}

/* "end", or the host is gone: every descendant gets SIGTERM and SIGCONT (a
 * stopped one must run to act on it), up to `grace_ms` to go, then SIGKILL
 * again and again until no child is left, up to `settle_ms` more. Whether
 * anything is left is the kernel's answer to waitpid (no child left: since
 * every orphan comes to the keeper, nothing of the session runs), never a
 * read of /proc. The exit status tells whether SIGKILL was needed. */
static void end_all(int grace_ms, int settle_ms) {
    const long grace_end = now_ms() + grace_ms;
    const long settle_end = grace_end + settle_ms;
    if (!restore_limits()) {
        /* Descriptors held back for this: the standard streams are the
         * keeper's lowest numbers, and it writes nothing to them. */
        close(0);
        close(1);
        close(2);
    }
    signal_tree(own_children_fd, SIGTERM, SIGCONT, 0);
    end_scope();
    while (reap() && now_ms() < grace_end) wait_a_little(child_signals, 10);
    if (!reap()) _exit(0);
    while (reap()) {
        if (now_ms() >= settle_end) _exit(kKeeperExitLeftRunning);
        signal_tree(own_children_fd, SIGKILL, 0, 0);
        reap();
        wait_a_little(child_signals, 5);
    }
    _exit(kKeeperExitAfterKill);
}

/* ------------------------------------------------------------------------
 * One call, in a call keeper of its own (forked by the session keeper, or
 * by its scoped process): the shell, its status, its stop. */
static void handle_run(const struct KeeperMessage* message, int* fds, int count) {
    if (count != expected_fds(message->value)) {
        if (count > 0) send_on(fds[0], kKeeperFailed, EINVAL, 0);
        return;
    }
    if (message->value & kRunInSessionScope) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (scope.pid == 0) {
                const int error = start_scope(child_signals, &scope);
                if (error == 0) scope_live = 0;
                if (error != 0) {
                    send_on(fds[0], kKeeperFailed, error, 0);
                    return;
                }
            }
            /* A command may have stopped it. */
            if (scope.pidfd >= 0) syscall(SYS_pidfd_send_signal, scope.pidfd, SIGCONT, NULL, 0);
            if (forwarded < MAX_FORWARDED && send_run(scope.socket, message, fds, count) == 0) {
                forwarded_calls[forwarded++] = fcntl(fds[0], F_DUPFD_CLOEXEC, 3);
                return;
            }
            /* The scoped process is gone (a command may end it): a new one,
             * a new domain. */
            end_scope();
        }
        send_on(fds[0], kKeeperFailed, ECHILD, 0);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) run_call(fds, message->value, message->extra, child_signals);
    if (pid < 0) {
        send_on(fds[0], kKeeperFailed, errno, 0);
        return;
    }
    if (call_count < MAX_CALLS) calls[call_count++] = pid;
}

/* Reads what the scoped process told: runs it forked, calls of it that
 * ended. */
static void read_scope_notes(void) {
    if (scope.socket < 0) return;
    struct KeeperMessage note;
    while (recv(scope.socket, &note, sizeof note, MSG_DONTWAIT) == (ssize_t)sizeof note) {
        if (note.kind == kKeeperCallPid) {
            forwarded_done();
            scope_live = note.extra;
        } else if (note.kind == kKeeperLeft) {
            scope_live = note.value;
        }
    }
}

/* Processes of the session outside its calls: what calls left running.
 * Where the keeper's list of children cannot be read, `*unknown` is set
 * and they are taken to run. */
static int left_running(int* unknown) {
    static pid_t kids[MAX_CHILDREN];
    const int count = own_children(own_children_fd, kids, MAX_CHILDREN);
    *unknown = count < 0;
    if (count < 0) return 1;
    int left = 0;
    for (int i = 0; i < count; ++i) {
        if (kids[i] != scope.pid && !is_call(kids[i])) ++left;
    }
    return left;
}

/* Nothing of the session runs: no call, nothing left, the scoped process
 * idle. No child left at all (waitpid's ECHILD) is the kernel's word for
 * it; otherwise only a list that was read shows it, and one that could not
 * be read shows nothing: the session's processes are then taken to run. */
static int idle(void) {
    static pid_t kids[2];
    read_scope_notes();
    if (forwarded > 0 || scope_live > 0) return 0;
    if (!reap()) return 1;
    const int count = own_children(own_children_fd, kids, 2);
    if (count < 0) return 0;
    for (int i = 0; i < count; ++i) {
        if (kids[i] != scope.pid) return 0;
    }
    return 1;
}

/* The host asks whether anything of the session runs, and with
 * kQueryReleaseIfIdle that the keeper exit when nothing does (the host
 * reaps it then; it never exits on its own, so it is never left a zombie
 * of the host's). Call keepers that have told their shell's end are given
 * a moment to exit. */
static void answer_query(int flags) {
    if (flags & kQueryReleaseIfIdle) {
        const long until = now_ms() + 200;
        for (;;) {
            if (idle()) {
                struct pollfd pending = {control_fd, POLLIN, 0};
                if (poll(&pending, 1, 0) != 0) break;
                end_scope();
                send_on(control_fd, kKeeperLeft, 0, kLeftExiting);
                _exit(0);
            }
            int unknown = 0;
            if (left_running(&unknown) > 0 || now_ms() >= until) break;
            wait_a_little(child_signals, 10);
            reap();
        }
    }
    reap();
    read_scope_notes();
    int unknown = 0;
    const int left = left_running(&unknown);
    send_on(control_fd, kKeeperLeft, left, unknown ? kLeftUnknown : 0);
}

int main(int argc, char** argv) {
    if (argc < 3) return 125;
    default_signals();
    /* No process of the user attaches to the keeper or reads its memory. */
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ignore_signals();
    prctl(PR_SET_NAME, "orvex-keeper", 0, 0, 0);
    control_fd = atoi(argv[1]);
    const pid_t host = (pid_t)atoi(argv[2]);
    fcntl(control_fd, F_SETFD, FD_CLOEXEC);

    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, NULL);
    child_signals = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (child_signals < 0) return 125;
    /* The host itself, not only the end of its socket (a forked child of
     * the host may hold that): opened first, then checked to be the
     * parent still, so the pidfd names the host and not a later process. */
    host_pidfd = (int)syscall(SYS_pidfd_open, host, 0);
    if (host_pidfd < 0 || getppid() != host) return 0;
    /* Before any command runs: what the keeper needs to know and end its
     * tree whatever its limits become. */
    getrlimit(RLIMIT_NOFILE, &started_nofile);
    {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)getpid());
        own_children_fd = open(path, O_RDONLY | O_CLOEXEC);
        if (own_children_fd < 0) return 125;
    }
    {
        int keep[4] = {control_fd, child_signals, host_pidfd, own_children_fd};
        close_all_but(keep, 4);
    }

    for (;;) {
        reap();
        restore_limits();
        struct pollfd fds[4] = {
            {child_signals, POLLIN, 0}, {control_fd, POLLIN, 0}, {host_pidfd, POLLIN, 0}, {scope.socket, POLLIN, 0}};
        /* Runs handed to the scoped process wait for it: a command may
         * have stopped it. */
        if (poll(fds, 4, forwarded > 0 ? 100 : -1) < 0) continue;
        if (forwarded > 0 && scope.pidfd >= 0) syscall(SYS_pidfd_send_signal, scope.pidfd, SIGCONT, NULL, 0);
        if (fds[0].revents & POLLIN) drain_child_signals(child_signals);
        /* The host is gone: nothing it started outlives its engine. */
        if (fds[2].revents != 0) end_all(kKeeperDefaultGraceMs, kKeeperDefaultSettleMs);
        if (fds[3].revents != 0) read_scope_notes();
        if (fds[1].revents == 0) continue;
        struct KeeperMessage message;
        int received[MAX_RUN_FDS];
        const int count = receive_run(control_fd, &message, received, NULL);
        if (count == -2) continue;
        /* The host let go of the session (or is gone). */
        if (count < 0) end_all(kKeeperDefaultGraceMs, kKeeperDefaultSettleMs);
        switch (message.kind) {
            case kKeeperRun:
                handle_run(&message, received, count);
                break;
            case kKeeperQuery:
                answer_query(message.value);
                break;
            case kKeeperEnd:
                end_all(message.value, message.extra);
                break;
            case kKeeperRelease:
                return 0;
            default:
                break;
        }
        for (int i = 0; i < count; ++i) close(received[i]);
    }
}
