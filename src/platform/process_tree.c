/* The process tree as both sides read it (see process_tree.h): C for the
 * keeper program, and C++ for the engine, which builds this file as such. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "process_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

#ifdef __cplusplus
namespace orvex {
#endif

/* The text of a small file of /proc, up to `size` - 1 bytes; -1 (with
 * errno) when it cannot be opened or read. */
static int read_text(const char* path, char* buffer, size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t used = 0;
    int failed = 0;
    while (used + 1 < size) {
        const ssize_t got = read(fd, buffer + used, size - 1 - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed = errno;
        if (got <= 0) break;
        used += (size_t)got;
    }
    close(fd);
    buffer[used] = '\0';
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    return (int)used;
}

int tree_stat(pid_t pid, struct TreeStat* out) {
    char path[64];
    char line[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    if (read_text(path, line, sizeof line) <= 0) return 0;
    /* The name may hold spaces and parentheses: the fields follow the last
     * one. State, parent, group, then 14 fields up to the number of
     * threads, and the start time after the one that follows it. */
    const char* close_paren = strrchr(line, ')');
    if (close_paren == NULL) return 0;
    char state = 0;
    int parent = 0;
    int group = 0;
    int threads = 0;
    unsigned long long start = 0;
    if (sscanf(close_paren + 1, " %c %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %d %*s %llu", &state,
               &parent, &group, &threads, &start) != 5) {
        return 0;
    }
    out->state = state;
    out->parent = (pid_t)parent;
    out->group = (pid_t)group;
    out->threads = threads;
    out->start = start;
    return 1;
}

/* Numbers in `list`, at most `max` in all into `out`, from `count` on;
 * `*more` is set when the list holds more than that. */
static int parse_pids(const char* list, pid_t* out, int count, int max, int* more) {
    const char* at = list;
    while (*at != '\0') {
        char* end = NULL;
        const long child = strtol(at, &end, 10);
        if (end == at) break;
        if (child > 0 && count == max) {
            *more = 1;
            break;
        }
        if (child > 0) out[count++] = (pid_t)child;
        at = end;
    }
    return count;
}

int tree_children(pid_t pid, char* buffer, size_t size, pid_t* out, int max, int* unread) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    DIR* tasks = opendir(path);
    if (tasks == NULL) return -1;
    int count = 0;
    const struct dirent* entry;
    while ((entry = readdir(tasks)) != NULL) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char file[384];
        snprintf(file, sizeof file, "%s/%s/children", path, entry->d_name);
        const int got = read_text(file, buffer, size);
        if (got < 0) {
            /* A thread that ended meanwhile has handed its children on to
             * another thread (or to the reaper): nothing of it is unread. */
            if (errno != ENOENT && errno != ESRCH) *unread = 1;
            continue;
        }
        /* A list that fills the buffer, or holds more than `max`, is read
         * in part: the count is short. */
        if ((size_t)got + 1 >= size) *unread = 1;
        count = parse_pids(buffer, out, count, max, unread);
    }
    closedir(tasks);
    return count;
}

int tree_alive(int pidfd) {
    struct pollfd ready = {pidfd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&ready, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc == 0;
}

int tree_prove_child(pid_t parent, int parent_pidfd, pid_t child, struct TreeStat* stat) {
    stat->state = 0;
    /* The pidfd first: from here on it names the process that held `child`
     * now, whatever takes the number later. */
    const int pidfd = (int)syscall(SYS_pidfd_open, child, 0);
    if (pidfd < 0) return -1;
    int error = ESRCH;
    if (!tree_stat(child, stat)) {
        error = errno;
        /* Gone between the two: nothing to look at. */
        if (!tree_alive(pidfd)) error = ESRCH;
        stat->state = 0;
    } else if (stat->state != 'Z' && stat->parent == parent &&
               (parent_pidfd < 0 ? parent == getpid() : tree_alive(parent_pidfd)) && tree_alive(pidfd)) {
        /* Both alive after the line was read: it was the child's, and the
         * parent it names is the one held. */
        return pidfd;
    }
    close(pidfd);
    errno = error;
    return -1;
}

int tree_read_list(int fd, char* buffer, size_t size, pid_t* out, int max) {
    size_t used = 0;
    for (;;) {
        const ssize_t got = pread(fd, buffer + used, size - 1 - used, (off_t)used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        used += (size_t)got;
        if (got == 0 || used >= size - 1) break;
    }
    buffer[used] = '\0';
    int more = 0;
    return parse_pids(buffer, out, 0, max, &more);
}

static void walk_below(struct TreeWalk* walk, pid_t parent, int parent_pidfd, int depth) {
    if (depth >= walk->max_depth) return;
    pid_t* const found = walk->found + (size_t)depth * (size_t)walk->max_children;
    int unread = 0;
    const int count = depth == 0 && walk->root_list_fd >= 0
                          ? tree_read_list(walk->root_list_fd, walk->list, walk->list_size, found, walk->max_children)
                          : tree_children(parent, walk->list, walk->list_size, found, walk->max_children, &unread);
    if (count < 0 && errno != ENOENT && errno != ESRCH) walk->incomplete = 1;
    if (unread) walk->incomplete = 1;
    for (int i = 0; i < count; ++i) {
        if (walk->max_visits > 0 && walk->visits >= walk->max_visits) {
            walk->incomplete = 1;
            return;
        }
        struct TreeStat stat;
        int pidfd = tree_prove_child(parent, parent_pidfd, found[i], &stat);
        /* Its parent went while it was walked, and it came to the walker,
         * whose every child is the session's. */
        if (pidfd < 0 && errno == ESRCH && walk->adopts && parent_pidfd >= 0 && stat.state != 0 &&
            stat.parent == getpid()) {
            pidfd = tree_prove_child(getpid(), -1, found[i], &stat);
        }
        if (pidfd < 0) {
            if (errno != ESRCH) walk->incomplete = 1;
            continue;
        }
        ++walk->visits;
        if (walk->visit(walk->context, found[i], pidfd, &stat)) walk_below(walk, found[i], pidfd, depth + 1);
        if (walk->leave == NULL || !walk->leave(walk->context, found[i], pidfd, &stat)) close(pidfd);
    }
}

void tree_walk(struct TreeWalk* walk, pid_t root, int root_pidfd) {
    if (root_pidfd >= 0 && !tree_alive(root_pidfd)) return;
    walk_below(walk, root, root_pidfd, 0);
}

#ifdef __cplusplus
}  // namespace orvex
#endif
