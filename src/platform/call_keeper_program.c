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
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "call_keeper_protocol.h"
#include "confined_privileges.h"
#include "process_limits_filter.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif

/* How deep one round follows the tree, and how many children of one process
 * it takes: deeper or further processes are reached in a later round, once
 * those above them are gone and they have come to the keeper. */
#define MAX_DEPTH 64
#define MAX_CHILDREN 1024
/* Processes one round signals at most. */
#define MAX_PER_ROUND 16384
/* Descriptors a run request carries at most. */
#define MAX_RUN_FDS 6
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
/* The session's scoped process (Landlock ABI 6), 0 while there is none. */
static pid_t scope_pid = 0;
static int scope_pidfd = -1;
static int scope_socket = -1;
/* The call keepers the session keeper forked itself, not yet reaped. */
static pid_t calls[MAX_CALLS];
static int call_count = 0;
/* Runs handed to the scoped process that it has not forked yet, oldest
 * first: a copy of each call's socket, to tell the host should the scoped
 * process go with them (descriptors in flight to a process that is gone may
 * stay open until the kernel collects them). */
#define MAX_FORWARDED 64
static void send_on(int fd, int kind, int value, int extra);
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

static long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void send_on(int fd, int kind, int value, int extra) {
    struct KeeperMessage message = {kind, value, extra};
    (void)!send(fd, &message, sizeof message, MSG_NOSIGNAL);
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

static int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

/* Whatever the host set (a host that ignores SIGCHLD would have the kernel
 * reap the keeper's children behind its back), every signal is back at its
 * default and none is blocked. */
static void default_signals(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo) {
        if (signo == SIGKILL || signo == SIGSTOP) continue;
        sigaction(signo, &action, NULL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
}

/* Every signal that can be ignored is, but SIGCHLD (read through a
 * signalfd) and SIGCONT (which continues the keeper all the same): a
 * command's `kill $PPID` ends nothing of the keeper's. */
static void ignore_signals(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo) {
        if (signo == SIGKILL || signo == SIGSTOP || signo == SIGCHLD || signo == SIGCONT) continue;
        sigaction(signo, &action, NULL);
    }
}

/* Closes every descriptor from 3 up but the `count` in `keep`. */
static void close_all_but(int* keep, int count) {
    for (int i = 1; i < count; ++i) {
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
            const int t = keep[j];
            keep[j] = keep[j - 1];
            keep[j - 1] = t;
        }
    }
    unsigned low = 3;
    for (int i = 0; i < count; ++i) {
        if (keep[i] < 3) continue;
        if ((unsigned)keep[i] > low) syscall(SYS_close_range, low, (unsigned)keep[i] - 1, 0);
        low = (unsigned)keep[i] + 1;
    }
    syscall(SYS_close_range, low, ~0U, 0);
}

/* Waits up to `ms` for a child to change state. */
static void wait_a_little(int ms) {
    struct pollfd fds[1] = {{child_signals, POLLIN, 0}};
    if (poll(fds, 1, ms) > 0 && (fds[0].revents & POLLIN)) {
        struct signalfd_siginfo info;
        while (read(child_signals, &info, sizeof info) > 0) {
        }
    }
}

static void drain_child_signals(void) {
    struct signalfd_siginfo info;
    while (read(child_signals, &info, sizeof info) > 0) {
    }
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
            if (pid == scope_pid) {
                scope_pid = 0;
                scope_live = 0;
                forwarded_lost();
                if (scope_pidfd >= 0) close(scope_pidfd);
                if (scope_socket >= 0) close(scope_socket);
                scope_pidfd = -1;
                scope_socket = -1;
            }
            forget_call(pid);
            continue;
        }
        if (pid == 0) return 1;
        if (errno == EINTR) continue;
        return 0; /* ECHILD */
    }
}

static int read_text(const char* path, char* buffer, size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t used = 0;
    while (used + 1 < size) {
        const ssize_t got = read(fd, buffer + used, size - 1 - used);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += (size_t)got;
    }
    close(fd);
    buffer[used] = '\0';
    return (int)used;
}

/* The parent and process group /proc shows for `pid`; 0 when it is gone. */
static int parent_and_group(pid_t pid, pid_t* parent, pid_t* group) {
    char path[64];
    char stat[512];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    if (read_text(path, stat, sizeof stat) <= 0) return 0;
    const char* close_paren = strrchr(stat, ')');
    if (close_paren == NULL) return 0;
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    if (sscanf(close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return 0;
    *parent = ppid;
    *group = pgrp;
    return 1;
}

/* Numbers in `list`, at most `max` more into `out` from `count` on. */
static int parse_pids(const char* list, pid_t* out, int count, int max) {
    for (const char* at = list; count < max && *at != '\0';) {
        char* end = NULL;
        const long child = strtol(at, &end, 10);
        if (end == at) break;
        if (child > 0) out[count++] = (pid_t)child;
        at = end;
    }
    return count;
}

/* The keeper's own children, at most `max`, read through the list opened
 * at its start (the keeper has one thread); -1 when it cannot be read. */
static int own_children(pid_t* out, int max) {
    static char list[65536];
    if (own_children_fd < 0) return -1;
    size_t used = 0;
    for (;;) {
        const ssize_t got = pread(own_children_fd, list + used, sizeof list - 1 - used, (off_t)used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0 || used + (size_t)got >= sizeof list - 1) {
            used += (size_t)got;
            break;
        }
        used += (size_t)got;
    }
    list[used] = '\0';
    return parse_pids(list, out, 0, max);
}

/* The children of every thread of `pid` (0: the keeper), at most `max`;
 * -1 when they cannot be read (gone, or no descriptor to read them with). */
static int children_of(pid_t pid, pid_t* out, int max) {
    if (pid == 0) return own_children(out, max);
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    DIR* tasks = opendir(path);
    if (tasks == NULL) return -1;
    int count = 0;
    int unread = 0;
    const struct dirent* entry;
    static char list[65536];
    while (count < max && (entry = readdir(tasks)) != NULL) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char file[384];
        snprintf(file, sizeof file, "%s/%s/children", path, entry->d_name);
        if (read_text(file, list, sizeof list) < 0) {
            unread = 1;
            continue;
        }
        count = parse_pids(list, out, count, max);
    }
    closedir(tasks);
    return unread && count == 0 ? -1 : count;
}

static int pidfd_alive(int pidfd) {
    struct pollfd ready = {pidfd, POLLIN, 0};
    return poll(&ready, 1, 0) == 0;
}

struct Walk {
    int signals[2];   /* sent in this order; 0: none */
    pid_t only_group; /* 0: every descendant */
    int sent;
    int incomplete; /* a list or a pidfd could not be had */
};

/* Signals the descendants below `parent` (0: the keeper), whose pidfd
 * `parent_pidfd` (-1 for the keeper) proves it is still the process found.
 * Every process is signalled through a pidfd, never by its number. A direct
 * child is safe by construction: only the keeper reaps it, and it does not
 * reap during a walk. Below it, a process counts as a descendant only when
 * /proc shows, after its pidfd was opened, that its parent is the process
 * being walked, and both are still alive afterwards: a pid that a new
 * process took meanwhile is never signalled. What cannot be opened or read
 * is left to the rounds that follow (see end_all). */
static void walk(struct Walk* walk_state, pid_t parent, int parent_pidfd, int depth) {
    static pid_t found[MAX_DEPTH][MAX_CHILDREN];
    if (depth >= MAX_DEPTH) return;
    const int count = children_of(parent, found[depth], MAX_CHILDREN);
    if (count < 0) walk_state->incomplete = 1;
    for (int i = 0; i < count && walk_state->sent < MAX_PER_ROUND; ++i) {
        const pid_t pid = found[depth][i];
        pid_t ppid = 0;
        pid_t group = 0;
        const int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
        if (pidfd < 0) {
            if (errno != ESRCH) walk_state->incomplete = 1;
            continue;
        }
        const int shown = parent_and_group(pid, &ppid, &group);
        if (!shown && parent == 0 && pidfd_alive(pidfd)) {
            /* A child of the keeper's own whose /proc cannot be read: it
             * is the keeper's all the same, and the rounds reach it. */
            walk_state->incomplete = 1;
            close(pidfd);
            continue;
        }
        const int proven = shown && (ppid == parent || ppid == getpid() || parent == 0) &&
                           (parent_pidfd < 0 || pidfd_alive(parent_pidfd)) && pidfd_alive(pidfd);
        if (!proven) {
            close(pidfd);
            continue;
        }
        if (walk_state->only_group == 0 || group == walk_state->only_group) {
            for (int s = 0; s < 2 && walk_state->signals[s] != 0; ++s) {
                syscall(SYS_pidfd_send_signal, pidfd, walk_state->signals[s], NULL, 0);
            }
            ++walk_state->sent;
        }
        walk(walk_state, pid, pidfd, depth + 1);
        close(pidfd);
    }
}

/* Signals every child of the keeper's own through a pidfd opened one at a
 * time: what a walk may fail to reach (no descriptor to read /proc with),
 * since the keeper's list of children was opened at its start. Once a
 * child is gone, what it held comes to the keeper, and the next round
 * reaches it. */
static void signal_children(int first, int second) {
    static pid_t kids[MAX_CHILDREN];
    const int count = own_children(kids, MAX_CHILDREN);
    for (int i = 0; i < count; ++i) {
        const int pidfd = (int)syscall(SYS_pidfd_open, kids[i], 0);
        if (pidfd < 0) continue;
        syscall(SYS_pidfd_send_signal, pidfd, first, NULL, 0);
        if (second != 0) syscall(SYS_pidfd_send_signal, pidfd, second, NULL, 0);
        close(pidfd);
    }
}

static int signal_tree(int first, int second, pid_t only_group) {
    struct Walk state = {{first, second}, only_group, 0, 0};
    walk(&state, 0, -1, 0);
    if (state.incomplete && only_group == 0) signal_children(first, second);
    return state.sent;
}

/* The session's scoped process goes at once: it is the keeper's own
 * helper, which ignores SIGTERM and holds nothing but call keepers, not a
 * process of the session to wait for. */
static void end_scope(void) {
    if (scope_pid == 0) return;
    if (scope_pidfd >= 0) syscall(SYS_pidfd_send_signal, scope_pidfd, SIGKILL, NULL, 0);
    if (scope_socket >= 0) close(scope_socket);
    scope_socket = -1;
    /* Without a pidfd, the end of its socket ends it (it may have been
     * stopped: SIGCONT through the walk). */
    while (waitpid(scope_pid, NULL, __WALL) < 0 && errno == EINTR) {
    }
    forget_call(scope_pid);
    if (scope_pidfd >= 0) close(scope_pidfd);
    scope_pidfd = -1;
    scope_pid = 0;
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
    signal_tree(SIGTERM, SIGCONT, 0);
    end_scope();
    while (reap() && now_ms() < grace_end) wait_a_little(10);
    if (!reap()) _exit(0);
    while (reap()) {
        if (now_ms() >= settle_end) _exit(kKeeperExitLeftRunning);
        signal_tree(SIGKILL, 0, 0);
        reap();
        wait_a_little(5);
    }
    _exit(kKeeperExitAfterKill);
}

/* ------------------------------------------------------------------------
 * One call, in a call keeper of its own (forked by the session keeper, or
 * by its scoped process): the shell, its status, its stop. */

struct Request {
    char* data;
    const char* workdir;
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
 * nothing else open. */
static void start_shell(const struct Request* request, int out, int err, int passed, int target, int ruleset,
                        int error_fd) {
    int error = 0;
    default_signals();
    if (setpgid(0, 0) != 0) error = errno;
    const int null_fd = error == 0 ? open("/dev/null", O_RDONLY) : -1;
    if (error == 0 && null_fd < 0) error = errno;
    if (error == 0 && null_fd != 0 && dup2(null_fd, 0) != 0) error = errno;
    if (error == 0 && dup2(out, 1) != 1) error = errno;
    if (error == 0 && dup2(err, 2) != 2) error = errno;
    if (error == 0 && request->workdir[0] != '\0' && chdir(request->workdir) != 0) error = errno;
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
        if (low < (unsigned)error_fd) syscall(SYS_close_range, low, (unsigned)error_fd - 1, 0);
        syscall(SYS_close_range, (unsigned)error_fd + 1, ~0U, 0);
        execve(request->program, request->argv, request->envp);
        error = errno;
    }
    (void)!write(error_fd, &error, sizeof error);
    _exit(127);
}

/* "stop": the command's process group gets SIGTERM, up to `grace_ms` to
 * go, then SIGKILL. The group is named by its number, the one signal of the
 * keeper's that is: the shell leads it, and this process alone reaps the
 * shell and does not before the stop is done (the wait below leaves it
 * unreaped), and the kernel gives no pid that names a process or a group
 * still in use to another. Until the shell is reaped the number is thus the
 * call's own group, and no pidfd names a group. */
static void stop_command(pid_t shell, int grace_ms) {
    const long deadline = now_ms() + grace_ms;
    kill(-shell, SIGTERM);
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, (id_t)shell, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == shell) break;
        const long left = deadline - now_ms();
        if (left <= 0) break;
        wait_a_little(left < 10 ? (int)left : 10);
    }
    kill(-shell, SIGKILL);
}

/* The call keeper: never returns. */
static void run_call(const int* fds, int flags, int target) {
    const int call = fds[0];
    int at = 4;
    const int passed = (flags & kRunPassedFd) ? fds[at++] : -1;
    const int ruleset = (flags & kRunRuleset) ? fds[at++] : -1;
    /* The session's descriptors are none of the call's. */
    {
        int keep[MAX_RUN_FDS + 1];
        for (int i = 0; i < at; ++i) keep[i] = fds[i];
        keep[at] = child_signals;
        close_all_but(keep, at + 1);
    }
    /* First of all, so that the host can continue this process should a
     * command stop it. */
    send_on(call, kKeeperCallPid, getpid(), 0);
    struct Request request;
    memset(&request, 0, sizeof request);
    int error = read_request(fds[1], &request);
    close(fds[1]);
    if (error == 0 && (target < 3 || target > 63)) error = EBADF;
    int errors[2] = {-1, -1};
    if (error == 0 && pipe2(errors, O_CLOEXEC) != 0) error = errno;
    if (error == 0) {
        /* Above every number the shell sets up (its standard streams and
         * the passed descriptor's), and no higher: a host's descriptor
         * limit of 64 leaves no number at 64. */
        const int moved = fcntl(errors[1], F_DUPFD_CLOEXEC, passed >= 0 ? target + 1 : 3);
        if (moved < 0) error = errno;
        close(errors[1]);
        errors[1] = moved;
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
    if (shell == 0) start_shell(&request, fds[2], fds[3], passed, target, ruleset, errors[1]);
    /* Only this process reaps the shell, and SIGCHLD is at its default:
     * the pid names the shell until it is reaped. */
    const int shell_pidfd = (int)syscall(SYS_pidfd_open, shell, 0);
    close(errors[1]);
    int child_error = 0;
    ssize_t got;
    do {
        got = read(errors[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    close(errors[0]);
    if (got != 0) {
        waitpid(shell, NULL, 0);
        send_on(call, kKeeperFailed, got == sizeof child_error ? child_error : 0, 0);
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
        /* Once stopped, the call's socket is no more to listen to. */
        struct pollfd fds_[3] = {
            {child_signals, POLLIN, 0}, {stopped ? -1 : call, POLLIN, 0}, {shell_pidfd, POLLIN, 0}};
        if (poll(fds_, 3, stopped ? 100 : -1) < 0) continue;
        if (fds_[0].revents & POLLIN) drain_child_signals();
        if (fds_[1].revents == 0 || stopped) continue;
        struct KeeperMessage message;
        const ssize_t n = recv(call, &message, sizeof message, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        /* The host let go of the call before its end: it ends as a stop. */
        const int grace = n == (ssize_t)sizeof message && message.kind == kKeeperStop ? message.value : 300;
        if (n == (ssize_t)sizeof message && message.kind != kKeeperStop) continue;
        stop_command(shell, grace);
        stopped = 1;
    }
}

/* Receives one message and the descriptors it carries (closed when there
 * are too many). The count of descriptors, -1 at the end. */
static int receive_run(int fd, struct KeeperMessage* message, int* fds) {
    struct iovec part = {message, sizeof *message};
    union {
        char buffer[CMSG_SPACE(sizeof(int) * MAX_RUN_FDS)];
        struct cmsghdr align;
    } control;
    struct msghdr header;
    memset(&header, 0, sizeof header);
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control.buffer;
    header.msg_controllen = sizeof control.buffer;
    const ssize_t n = recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -2;
    int count = 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&header); c != NULL; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const int got = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < got; ++i) {
            int one;
            memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof one);
            if (count < MAX_RUN_FDS) {
                fds[count++] = one;
            } else {
                close(one);
            }
        }
    }
    if (n != (ssize_t)sizeof *message) {
        for (int i = 0; i < count; ++i) close(fds[i]);
        return -1;
    }
    return count;
}

static int send_run(int fd, const struct KeeperMessage* message, const int* fds, int count) {
    struct iovec part = {(void*)message, sizeof *message};
    union {
        char buffer[CMSG_SPACE(sizeof(int) * MAX_RUN_FDS)];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr header;
    memset(&header, 0, sizeof header);
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control.buffer;
    header.msg_controllen = CMSG_SPACE(sizeof(int) * (size_t)count);
    struct cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * (size_t)count);
    memcpy(CMSG_DATA(c), fds, sizeof(int) * (size_t)count);
    return sendmsg(fd, &header, MSG_NOSIGNAL) == (ssize_t)sizeof *message ? 0 : -1;
}

static int expected_fds(int flags) {
    return 4 + ((flags & kRunPassedFd) ? 1 : 0) + ((flags & kRunRuleset) ? 1 : 0);
}

/* ------------------------------------------------------------------------
 * The session's scoped process: in a Landlock domain whose only rules are
 * its scopes, it forks the call keepers of confined calls; each shell adds
 * the call's write rules, which hold no scope, as a layer of its own. A
 * shell then signals what any confined call of the session started, and
 * nothing outside the domain (the keepers above it, the host, other
 * sessions, the user's processes). It is no subreaper: what its calls
 * leave goes to the session keeper. */

struct ScopeAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};

static void scope_loop(int fd) {
    /* Call keepers forked and not yet reaped: the session keeper reads
     * whether calls run here from this count, not from /proc. */
    int live = 0;
    for (;;) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {child_signals, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLIN) {
            drain_child_signals();
            int ended = 0;
            while (waitpid(-1, NULL, WNOHANG | __WALL) > 0) {
                ended = 1;
                if (live > 0) --live;
            }
            /* The session keeper learns that a call ended. */
            if (ended) send_on(fd, kKeeperLeft, live, 0);
        }
        if (fds[0].revents == 0) continue;
        struct KeeperMessage message;
        int received[MAX_RUN_FDS];
        const int count = receive_run(fd, &message, received);
        if (count == -2) continue;
        if (count < 0) _exit(0); /* the session keeper is gone */
        if (message.kind == kKeeperRun) {
            pid_t pid = -1;
            if (count == expected_fds(message.value)) {
                pid = fork();
                if (pid == 0) {
                    close(fd);
                    run_call(received, message.value, message.extra);
                }
                if (pid > 0) ++live;
            }
            if (pid < 0 && count > 0) {
                send_on(received[0], kKeeperFailed, count == expected_fds(message.value) ? errno : EINVAL, 0);
            }
            /* The session keeper learns that the run is out of its hands. */
            send_on(fd, kKeeperCallPid, pid, live);
        }
        for (int i = 0; i < count; ++i) close(received[i]);
    }
}

/* Starts the scoped process; 0, or the errno of the step that failed. */
struct PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
} __attribute__((packed));

#define ACCESS_FS_REFER (1ULL << 13)
#define RULE_PATH_BENEATH 1

static int start_scope(void) {
    /* Only the scopes: a layer that does not handle the right to move and
     * link files between folders refuses it, so this one handles it and
     * grants it everywhere, leaving it to each call's own rules. */
    struct ScopeAttr attr = {ACCESS_FS_REFER, 0, 3 /* LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL */};
    const int ruleset = (int)syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (ruleset < 0) return errno;
    {
        const int root = open("/", O_PATH | O_CLOEXEC);
        struct PathBeneathAttr rule = {ACCESS_FS_REFER, root};
        if (root < 0 || syscall(SYS_landlock_add_rule, ruleset, RULE_PATH_BENEATH, &rule, 0) != 0) {
            const int error = errno;
            if (root >= 0) close(root);
            close(ruleset);
            return error;
        }
        close(root);
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        const int error = errno;
        close(ruleset);
        return error;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(ruleset);
        close(ends[0]);
        close(ends[1]);
        return error;
    }
    if (pid == 0) {
        /* Nothing of the session keeper's, nor of the run at hand. */
        int keep[3] = {ends[1], child_signals, ruleset};
        close_all_but(keep, 3);
        control_fd = -1;
        host_pidfd = -1;
        int error = 0;
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
            error = errno;
        }
        if (error == 0) enter_session_ipc_namespace();
        close(ruleset);
        send_on(ends[1], kKeeperStarted, error, 0);
        if (error != 0) _exit(0);
        scope_loop(ends[1]);
    }
    close(ruleset);
    close(ends[1]);
    struct KeeperMessage message;
    ssize_t got;
    do {
        got = recv(ends[0], &message, sizeof message, 0);
    } while (got < 0 && errno == EINTR);
    /* A scoped process that failed has exited already (or is gone); one
     * whose pidfd cannot be had ends at the end of its socket. Either way
     * it is reaped here, and nothing signals it by its number. */
    const int pidfd = got == (ssize_t)sizeof message && message.value == 0 ? (int)syscall(SYS_pidfd_open, pid, 0) : -1;
    if (pidfd < 0) {
        const int error = got == (ssize_t)sizeof message && message.value != 0 ? message.value
                          : got == (ssize_t)sizeof message                     ? errno
                                                                               : ECHILD;
        close(ends[0]);
        while (waitpid(pid, NULL, __WALL) < 0 && errno == EINTR) {
        }
        return error;
    }
    scope_pid = pid;
    scope_pidfd = pidfd;
    scope_live = 0;
    scope_socket = ends[0];
    return 0;
}

static void handle_run(const struct KeeperMessage* message, int* fds, int count) {
    if (count != expected_fds(message->value)) {
        if (count > 0) send_on(fds[0], kKeeperFailed, EINVAL, 0);
        return;
    }
    if (message->value & kRunInSessionScope) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (scope_pid == 0) {
                const int error = start_scope();
                if (error != 0) {
                    send_on(fds[0], kKeeperFailed, error, 0);
                    return;
                }
            }
            /* A command may have stopped it. */
            if (scope_pidfd >= 0) syscall(SYS_pidfd_send_signal, scope_pidfd, SIGCONT, NULL, 0);
            if (forwarded < MAX_FORWARDED && send_run(scope_socket, message, fds, count) == 0) {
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
    if (pid == 0) run_call(fds, message->value, message->extra);
    if (pid < 0) {
        send_on(fds[0], kKeeperFailed, errno, 0);
        return;
    }
    if (call_count < MAX_CALLS) calls[call_count++] = pid;
}

/* Reads what the scoped process told: runs it forked, calls of it that
 * ended. */
static void read_scope_notes(void) {
    if (scope_socket < 0) return;
    struct KeeperMessage note;
    while (recv(scope_socket, &note, sizeof note, MSG_DONTWAIT) == (ssize_t)sizeof note) {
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
    const int count = own_children(kids, MAX_CHILDREN);
    *unknown = count < 0;
    if (count < 0) return 1;
    int left = 0;
    for (int i = 0; i < count; ++i) {
        if (kids[i] != scope_pid && !is_call(kids[i])) ++left;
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
    const int count = own_children(kids, 2);
    if (count < 0) return 0;
    for (int i = 0; i < count; ++i) {
        if (kids[i] != scope_pid) return 0;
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
            wait_a_little(10);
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
            {child_signals, POLLIN, 0}, {control_fd, POLLIN, 0}, {host_pidfd, POLLIN, 0}, {scope_socket, POLLIN, 0}};
        /* Runs handed to the scoped process wait for it: a command may
         * have stopped it. */
        if (poll(fds, 4, forwarded > 0 ? 100 : -1) < 0) continue;
        if (forwarded > 0 && scope_pidfd >= 0) syscall(SYS_pidfd_send_signal, scope_pidfd, SIGCONT, NULL, 0);
        if (fds[0].revents & POLLIN) drain_child_signals();
        /* The host is gone: nothing it started outlives its engine. */
        if (fds[2].revents != 0) end_all(kKeeperDefaultGraceMs, kKeeperDefaultSettleMs);
        if (fds[3].revents != 0) read_scope_notes();
        if (fds[1].revents == 0) continue;
        struct KeeperMessage message;
        int received[MAX_RUN_FDS];
        const int count = receive_run(control_fd, &message, received);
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
