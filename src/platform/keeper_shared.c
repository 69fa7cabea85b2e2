/*
 * Helpers the keeper's processes share, with no state of their own. Messages are fixed-size
 * KeeperMessage records sent on a socket, and send_run and receive_run carry descriptors with them
 * as SCM_RIGHTS. Other helpers map wait statuses to exit codes, set signal dispositions and close
 * every descriptor outside a kept set. An epoll set from wait_set is what wait_a_little sleeps on,
 * and wait_a_little then empties the SIGCHLD signalfd.
 */
#define _GNU_SOURCE
#include "keeper_shared.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    /* Whole seconds plus truncated nanoseconds, e.g. 5 s and 250000000 ns give 5250. */
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void send_on(int fd, int kind, int value, int extra) {
    struct KeeperMessage message = {kind, value, extra};
    (void)!send(fd, &message, sizeof message, MSG_NOSIGNAL);
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    /* Shell convention: a status from SIGKILL (9) gives 137; any other status gives -1. */
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void default_signals(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo) {
        /* The kernel refuses changes to these two, so they are skipped. */
        if (signo == SIGKILL || signo == SIGSTOP) continue;
        sigaction(signo, &action, NULL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
}

void ignore_signals(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo) {
        if (signo == SIGKILL || signo == SIGSTOP || signo == SIGCHLD || signo == SIGCONT) continue;
        sigaction(signo, &action, NULL);
    }
}

/* Insertion sort in place, so the caller's array comes back reordered; negative entries sort first
   and are skipped below. */
void close_all_but(int* keep, int count) {
    for (int i = 1; i < count; ++i) {
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
            const int t = keep[j];
            keep[j] = keep[j - 1];
            keep[j - 1] = t;
        }
    }
    unsigned low = 0;
    for (int i = 0; i < count; ++i) {
        if (keep[i] < 0) continue;
        /* Closes the gap below each kept number, e.g. keep {7,0,3} sorts to {0,3,7} and closes 1–2
           and 4–6; duplicates or neighbours leave no gap and close nothing. */
        if ((unsigned)keep[i] > low) syscall(SYS_close_range, low, (unsigned)keep[i] - 1, 0);
        low = (unsigned)keep[i] + 1;
    }
    /* Everything above the highest kept number. */
    syscall(SYS_close_range, low, ~0U, 0);
}

int wait_set(int fd, int second) {
    const int set = epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return -1;
    const int fds[2] = {fd, second};
    for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0) continue;
        struct epoll_event event = {.events = EPOLLIN, .data.fd = fds[i]};
        if (epoll_ctl(set, EPOLL_CTL_ADD, fds[i], &event) != 0) {
            /* close may overwrite errno, so epoll_ctl's error is restored for the caller. */
            const int error = errno;
            close(set);
            errno = error;
            return -1;
        }
    }
    return set;
}

void wait_a_little(int set, int child_signals, int ms) {
    struct epoll_event events[4];
    (void)!epoll_wait(set, events, 4, ms);
    drain_child_signals(child_signals);
}

void drain_child_signals(int child_signals) {
    struct signalfd_siginfo info;
    /* Records are read and thrown away; only emptying the signalfd matters. */
    while (read(child_signals, &info, sizeof info) > 0) {
    }
}

int receive_run(int fd, struct KeeperMessage* message, int* fds, int* truncated) {
    struct iovec part = {message, sizeof *message};
    union {
        /* The union gives the control buffer the alignment cmsghdr needs. */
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
    /* Other errors continue and return -1 below. */
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return -2;
    if (truncated != NULL) *truncated = n >= 0 && (header.msg_flags & MSG_CTRUNC) != 0;
    int count = 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&header); c != NULL; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const int got = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < got; ++i) {
            int one;
            memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof one);
            /* Descriptors past MAX_RUN_FDS are closed at once rather than leaked. */
            if (count < MAX_RUN_FDS) {
                fds[count++] = one;
            } else {
                close(one);
            }
        }
    }
    /* End of stream (0) or a short read is -1, and every descriptor taken is closed, so the caller
       owns none. */
    if (n != (ssize_t)sizeof *message) {
        for (int i = 0; i < count; ++i) close(fds[i]);
        return -1;
    }
    return count;
}

int send_run(int fd, const struct KeeperMessage* message, const int* fds, int count) {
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
    /* Only the room the `count` descriptors need is sent. */
    header.msg_controllen = CMSG_SPACE(sizeof(int) * (size_t)count);
    struct cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * (size_t)count);
    memcpy(CMSG_DATA(c), fds, sizeof(int) * (size_t)count);
    /* 0 only when the whole record went out. */
    return sendmsg(fd, &header, MSG_NOSIGNAL) == (ssize_t)sizeof *message ? 0 : -1;
}

void send_passing(int fd, int kind, int value, int extra, int passed) {
    const struct KeeperMessage message = {kind, value, extra};
    if (passed < 0) {
        send_on(fd, kind, value, extra);
        return;
    }
    (void)send_run(fd, &message, &passed, 1);
}

int expected_fds(int flags) {
    /* Four always, plus one per set flag and the two place counts, e.g. a passed descriptor and
       two writable places give 7. */
    return 4 + ((flags & kRunPassedFd) ? 1 : 0) + ((flags & kRunRuleset) ? 1 : 0) +
           ((flags >> kRunWritableShift) & kRunPlacesMask) + ((flags >> kRunKeptOutShift) & kRunPlacesMask) +
           ((flags & kRunWorkdirFd) ? 1 : 0);
}
