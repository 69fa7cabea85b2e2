/* The keeper of one shell call: a small program of the engine's own, built
 * static and embedded in the libraries (see call_keeper.cpp), that leads the
 * call's session and is a child subreaper. Every process the call starts,
 * also one that calls setsid or forks twice, stays its descendant, so the
 * session id stays taken while it lives, it knows whether anything is left
 * without looking at the rest of the machine, and it signals only its own
 * descendants.
 *
 *   orvex-keeper <control fd> <ruleset fd or -1> <program> <argv...>
 *
 * It starts the program (the call's shell) in a process group of its own,
 * under the Landlock ruleset when one is given (the keeper itself stays
 * unconfined), and talks with the host over the control socket (see
 * call_keeper_protocol.h). Only system calls and a little of libc: it runs
 * for as long as the call's processes do, beside a host of any size. */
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
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "call_keeper_protocol.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

/* How deep one round follows the tree, and how many children of one process
 * it takes: deeper or further processes are reached in a later round, once
 * those above them are gone and they have come to the keeper. */
#define MAX_DEPTH 64
#define MAX_CHILDREN 1024
/* Processes one round signals at most. */
#define MAX_PER_ROUND 16384

static int control_fd = -1;
static int child_signals = -1;
static pid_t shell = 0;         /* the call's shell, 0 once reaped */
static pid_t command_group = 0; /* the shell's pid: its process group */
static int shell_status = -1;   /* exit code, 128 + signal when one ended it */
static int shell_reaped = 0;

static long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void send_message(int kind, int value, int extra) {
    struct KeeperMessage message = {kind, value, extra};
    (void)!send(control_fd, &message, sizeof message, MSG_NOSIGNAL);
}

static int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

/* Reaps every child that has exited; 1 while some child is left. */
static int reap(void) {
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG | __WALL);
        if (pid > 0) {
            if (pid == shell) {
                shell_status = exit_code(status);
                shell = 0;
                shell_reaped = 1;
            }
            continue;
        }
        if (pid == 0) return 1;
        if (errno == EINTR) continue;
        return 0; /* ECHILD */
    }
}

/* Waits up to `ms` for a child to change state (or the control socket, when
 * `control` is set). */
static void wait_a_little(int ms, int control) {
    struct pollfd fds[2] = {{child_signals, POLLIN, 0}, {control ? control_fd : -1, POLLIN, 0}};
    if (poll(fds, 2, ms) > 0 && (fds[0].revents & POLLIN)) {
        struct signalfd_siginfo info;
        while (read(child_signals, &info, sizeof info) > 0) {
        }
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

/* The children of every thread of `pid` (0: the keeper), at most `max`. */
static int children_of(pid_t pid, pid_t* out, int max) {
    char path[64];
    if (pid == 0) {
        snprintf(path, sizeof path, "/proc/self/task");
    } else {
        snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    }
    DIR* tasks = opendir(path);
    if (tasks == NULL) return 0;
    int count = 0;
    const struct dirent* entry;
    static char list[65536];
    while (count < max && (entry = readdir(tasks)) != NULL) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char file[384];
        snprintf(file, sizeof file, "%s/%s/children", path, entry->d_name);
        if (read_text(file, list, sizeof list) <= 0) continue;
        for (char* at = list; count < max && *at != '\0';) {
            char* end = NULL;
            const long child = strtol(at, &end, 10);
            if (end == at) break;
            if (child > 0) out[count++] = (pid_t)child;
            at = end;
        }
    }
    closedir(tasks);
    return count;
}

static int pidfd_alive(int pidfd) {
    struct pollfd ready = {pidfd, POLLIN, 0};
    return poll(&ready, 1, 0) == 0;
}

struct Walk {
    int signals[2];   /* sent in this order; 0: none */
    pid_t only_group; /* 0: every descendant */
    int sent;
};

/* Signals the descendants below `parent` (0: the keeper), whose pidfd
 * `parent_pidfd` (-1 for the keeper and its direct children) proves it is
 * still the process found. A direct child is safe by construction: only the
 * keeper reaps it, and it does not reap during a walk. Below it, a process
 * counts as a descendant only when /proc shows, after its pidfd was opened,
 * that its parent is the process being walked, and both are still alive
 * afterwards: a pid that a new process took meanwhile is never signalled. */
static void walk(struct Walk* walk_state, pid_t parent, int parent_pidfd, int depth) {
    static pid_t found[MAX_DEPTH][MAX_CHILDREN];
    if (depth >= MAX_DEPTH) return;
    const int count = children_of(parent, found[depth], MAX_CHILDREN);
    for (int i = 0; i < count && walk_state->sent < MAX_PER_ROUND; ++i) {
        const pid_t pid = found[depth][i];
        int pidfd = -1;
        pid_t ppid = 0;
        pid_t group = 0;
        if (parent == 0) {
            if (!parent_and_group(pid, &ppid, &group)) continue;
        } else {
            pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
            if (pidfd < 0 && errno != ENOSYS) continue;
            const int shown = parent_and_group(pid, &ppid, &group);
            const int proven = shown && (ppid == parent || ppid == getpid()) &&
                               (parent_pidfd < 0 || pidfd_alive(parent_pidfd)) && (pidfd < 0 || pidfd_alive(pidfd));
            if (!proven) {
                if (pidfd >= 0) close(pidfd);
                continue;
            }
        }
        if (walk_state->only_group == 0 || group == walk_state->only_group) {
            for (int s = 0; s < 2 && walk_state->signals[s] != 0; ++s) {
                if (pidfd >= 0) {
                    syscall(SYS_pidfd_send_signal, pidfd, walk_state->signals[s], NULL, 0);
                } else {
                    kill(pid, walk_state->signals[s]);
                }
            }
            ++walk_state->sent;
        }
        /* A direct child's children are proven by its pid alone: it is not
         * reaped during the walk. */
        walk(walk_state, pid, pidfd, depth + 1);
        if (pidfd >= 0) close(pidfd);
    }
}

static int signal_tree(int first, int second, pid_t only_group) {
    struct Walk state = {{first, second}, only_group, 0};
    walk(&state, 0, -1, 0);
    return state.sent;
}

/* "stop": the command's process group gets SIGTERM, up to `grace_ms` to
 * go, then SIGKILL. While the shell is not reaped its pid holds the group id,
 * so the group is the call's; once reaped, only the members the keeper
 * finds among its descendants are signalled. */
static void stop_command(int grace_ms) {
    const long deadline = now_ms() + grace_ms;
    if (!shell_reaped) {
        kill(-command_group, SIGTERM);
        for (;;) {
            siginfo_t info;
            memset(&info, 0, sizeof info);
            if (waitid(P_PID, (id_t)shell, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == shell) break;
            const long left = deadline - now_ms();
            if (left <= 0) break;
            wait_a_little(left < 10 ? (int)left : 10, 0);
        }
        kill(-command_group, SIGKILL);
        return;
    }
    signal_tree(SIGTERM, 0, command_group);
    while (now_ms() < deadline) {
        reap();
        if (signal_tree(0, 0, command_group) == 0) return;
        wait_a_little(10, 0);
    }
    signal_tree(SIGKILL, 0, command_group);
}

/* "end", or the host is gone: every descendant gets SIGTERM and SIGCONT (a
 * stopped one must run to act on it), up to `grace_ms` to go, then SIGKILL
 * again and again until no child is left, up to `settle_ms` more. */
static void end_all(int grace_ms, int settle_ms) {
    const long grace_end = now_ms() + grace_ms;
    const long settle_end = grace_end + settle_ms;
    signal_tree(SIGTERM, SIGCONT, 0);
    while (reap() && now_ms() < grace_end) wait_a_little(10, 0);
    while (reap()) {
        if (now_ms() >= settle_end) _exit(kKeeperExitLeftRunning);
        signal_tree(SIGKILL, 0, 0);
        reap();
        wait_a_little(5, 0);
    }
    _exit(0);
}

static void close_all_but(int a, int b) {
    const int low = a < b ? a : b;
    const int high = a < b ? b : a;
    if (low > 0) syscall(SYS_close_range, 0, low - 1, 0);
    if (high > low + 1) syscall(SYS_close_range, low + 1, high - 1, 0);
    syscall(SYS_close_range, high + 1, ~0U, 0);
}

int main(int argc, char** argv) {
    if (argc < 5) return 125;
    control_fd = atoi(argv[1]);
    const int ruleset = atoi(argv[2]);
    const char* program = argv[3];
    prctl(PR_SET_NAME, "orvex-keeper", 0, 0, 0);
    fcntl(control_fd, F_SETFD, FD_CLOEXEC);
    if (ruleset >= 0) fcntl(ruleset, F_SETFD, FD_CLOEXEC);

    sigset_t chld;
    sigset_t previous;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &previous);
    child_signals = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (child_signals < 0) {
        send_message(kKeeperFailed, errno, 0);
        return 125;
    }

    int errors[2];
    if (pipe2(errors, O_CLOEXEC) != 0) {
        send_message(kKeeperFailed, errno, 0);
        return 125;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        send_message(kKeeperFailed, errno, 0);
        return 125;
    }
    if (pid == 0) {
        /* The command's own group, which the host's stop ends; the ruleset
         * last, once the child needs no more rights. */
        int error = 0;
        sigprocmask(SIG_SETMASK, &previous, NULL);
        if (setpgid(0, 0) != 0) error = errno;
        if (error == 0 && ruleset >= 0) {
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
                error = errno;
            }
        }
        if (error == 0) {
            execve(program, argv + 4, environ);
            error = errno;
        }
        (void)!write(errors[1], &error, sizeof error);
        _exit(127);
    }
    close(errors[1]);
    int child_error = 0;
    ssize_t got;
    do {
        got = read(errors[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    close(errors[0]);
    if (got != 0) {
        waitpid(pid, NULL, 0);
        send_message(kKeeperFailed, got == sizeof child_error ? child_error : 0, 0);
        return 0;
    }
    shell = pid;
    command_group = pid;
    /* The pipes close once the command's processes let go of them, the
     * passed descriptor and the ruleset are theirs alone. */
    close_all_but(control_fd, child_signals);
    send_message(kKeeperStarted, pid, 0);

    int reported = 0;
    for (;;) {
        /* Once the shell has exited, the host learns its status and whether
         * anything of the call still runs; with nothing left the keeper's
         * work is done. */
        const int left = reap();
        if (shell_reaped && !reported) {
            send_message(kKeeperShellExited, shell_status, left);
            reported = 1;
        }
        if (reported && !left) return 0;
        struct pollfd fds[2] = {{child_signals, POLLIN, 0}, {control_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            struct signalfd_siginfo info;
            while (read(child_signals, &info, sizeof info) > 0) {
            }
        }
        if (fds[1].revents == 0) continue;
        struct KeeperMessage message;
        const ssize_t n = recv(control_fd, &message, sizeof message, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n != (ssize_t)sizeof message) {
            /* The host is gone or let go of the call: nothing it started
             * outlives the host's engine. */
            end_all(kKeeperDefaultGraceMs, kKeeperDefaultSettleMs);
        }
        switch (message.kind) {
            case kKeeperStop:
                stop_command(message.value);
                break;
            case kKeeperEnd:
                end_all(message.value, message.extra);
                break;
            case kKeeperRelease:
                return 0;
            default:
                break;
        }
    }
}
