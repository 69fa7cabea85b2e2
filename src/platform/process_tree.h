/* The one reader of the process tree, for the keeper program (built as C)
 * and the engine (this file's code built as C++ into the platform library):
 * what /proc shows of a process, the children of every one of its threads,
 * and the proof that a process found in such a list is the child of the
 * process it was listed under.
 *
 * What the proof holds on: a pid names a process only until that process
 * is reaped, after which another may take it; a pidfd names one process
 * for good. A child is proven by opening a pidfd for its pid first, then
 * reading its parent from /proc/<pid>/stat, then finding both its own pidfd
 * and its parent's (taken when the parent was proven in turn) still alive.
 * A process that has not exited has not been reaped, so neither pid was
 * free in between: the line read was the child's, and the parent it names
 * is the process the parent's pidfd holds. A process so proven is signalled
 * through its pidfd alone; its number is never used for a signal again.
 * Where no pidfd can be opened (descriptors run out) nothing is proven, and
 * the walk says it is incomplete. */
#ifndef ORVEX_PLATFORM_PROCESS_TREE_H
#define ORVEX_PLATFORM_PROCESS_TREE_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
namespace orvex {
#endif

/* What /proc/<pid>/stat shows of a process. */
struct TreeStat {
    char state; /* R, S, D, T (stopped), t (traced), Z (exited, unreaped), ... */
    pid_t parent;
    pid_t group;
    int threads;
    unsigned long long start; /* clock ticks since boot */
};

/* Reads /proc/<pid>/stat: 1, or 0 (with errno) when it cannot be read (the
 * process is gone, or no descriptor is left to read with). What it tells
 * is of whatever process holds `pid` at that moment: it proves nothing. */
int tree_stat(pid_t pid, struct TreeStat* out);

/* The children of every thread of `pid` (each thread's
 * /proc/<pid>/task/<tid>/children: a process forked by a thread is listed
 * under that thread only), at most `max` of them into `out`, each list read
 * through `buffer` (`size` bytes). The count, or -1 (with errno) when the
 * process's threads cannot be listed (gone, or no descriptor). `*unread`
 * is set when a thread that is still there could not be read, or a list
 * held more than `size` or `max` allow: the count is then short. The pids are as the lists showed them: each must be
 * proven (tree_prove_child) before it is used. */
int tree_children(pid_t pid, char* buffer, size_t size, pid_t* out, int max, int* unread);

/* The pids a list of children opened in advance (a process's own
 * /proc/self/task/<tid>/children) holds now, at most `max`, read through
 * `buffer`; -1 (with errno) when it cannot be read. */
int tree_read_list(int fd, char* buffer, size_t size, pid_t* out, int max);

/* Whether the process behind `pidfd` has not exited. */
int tree_alive(int pidfd);

/* A pidfd of `child`, proven to be a living child of `parent` as described
 * above. `parent_pidfd` is the parent's own, proven before; -1 when the
 * parent is the calling process, whose children need no pidfd to prove
 * (it alone reaps them). -1 with errno ESRCH when `child` is not (or no
 * longer) a child of `parent`, or either has exited; with another errno
 * when it could not be looked at (EMFILE, say). `*stat` holds what /proc
 * showed of it (its state is 0 where nothing was read). */
int tree_prove_child(pid_t parent, int parent_pidfd, pid_t child, struct TreeStat* stat);

/* A walk of what runs below a process, depth first, every process proven
 * by its parent (tree_prove_child) before anything is done to it. */
struct TreeWalk {
    /* Called for each proven process before its own children are read (a
     * walk that freezes signals it here, so that it starts nothing unseen
     * before its children are read): 1 to walk below it, 0 not to. */
    int (*visit)(void* context, pid_t pid, int pidfd, const struct TreeStat* stat);
    /* Called once the walk is done below it (may be null): 1 when it keeps
     * the pidfd (to close it itself), 0 to have the walk close it. */
    int (*leave)(void* context, pid_t pid, int pidfd, const struct TreeStat* stat);
    void* context;
    /* The root's own list of children, opened in advance (-1: read from
     * /proc): a keeper reads its own so whatever its descriptor limit. */
    int root_list_fd;
    /* 1 when the walker is a subreaper whose every child is its own (the
     * session keeper): a process whose parent became the walker while it
     * was walked (its parent went, and it came to the walker) is proven as
     * the walker's child. Never for the engine, which has children of its
     * own that no walk may take for a session's. */
    int adopts;
    /* Scratch: one thread's list at a time, and room for `max_children`
     * pids on each of `max_depth` levels. */
    char* list;
    size_t list_size;
    pid_t* found;
    int max_depth;
    int max_children;
    /* Processes visited at most (0: no bound), and so far. */
    int max_visits;
    int visits;
    /* Set when a list or a pidfd could not be had (descriptors ran out,
     * say): what lies there was not reached. */
    int incomplete;
};

/* Walks below `root`, whose pidfd is `root_pidfd` (-1: the root is the
 * calling process). A root that has exited has no children to walk: its
 * pid may be another's. */
void tree_walk(struct TreeWalk* walk, pid_t root, int root_pidfd);

#ifdef __cplusplus
}  // namespace orvex
#endif

#endif
