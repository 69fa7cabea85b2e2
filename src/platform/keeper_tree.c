#define _GNU_SOURCE
#include "keeper_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "keeper_shared.h"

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

int own_children(int list_fd, pid_t* out, int max) {
    static char list[65536];
    if (list_fd < 0) return -1;
    size_t used = 0;
    for (;;) {
        const ssize_t got = pread(list_fd, list + used, sizeof list - 1 - used, (off_t)used);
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
static int children_of(int list_fd, pid_t pid, pid_t* out, int max) {
    if (pid == 0) return own_children(list_fd, out, max);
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
    int list_fd;      /* the keeper's own list of children */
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
    const int count = children_of(walk_state->list_fd, parent, found[depth], MAX_CHILDREN);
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
 * time, or by its number where no descriptor can be opened: what a walk may
 * fail to reach (no descriptor to read /proc with),
 * since the keeper's list of children was opened at its start. Once a
 * child is gone, what it held comes to the keeper, and the next round
 * reaches it. */
static void signal_children(int list_fd, int first, int second) {
    static pid_t kids[MAX_CHILDREN];
    const int count = own_children(list_fd, kids, MAX_CHILDREN);
    for (int i = 0; i < count; ++i) {
        const int pidfd = (int)syscall(SYS_pidfd_open, kids[i], 0);
        if (pidfd < 0 && (errno == EMFILE || errno == ENFILE)) {
            /* No room for a descriptor: the child is signalled by its
             * number, which names it still, as it is the keeper's own and
             * not reaped (the keeper reaps nothing while it signals). */
            kill(kids[i], first);
            if (second != 0) kill(kids[i], second);
            continue;
        }
        if (pidfd < 0) continue;
        syscall(SYS_pidfd_send_signal, pidfd, first, NULL, 0);
        if (second != 0) syscall(SYS_pidfd_send_signal, pidfd, second, NULL, 0);
        close(pidfd);
    }
}

int signal_tree(int list_fd, int first, int second, pid_t only_group) {
    struct Walk state = {list_fd, {first, second}, only_group, 0, 0};
    walk(&state, 0, -1, 0);
    if (state.incomplete && only_group == 0) signal_children(list_fd, first, second);
    return state.sent;
}
