#define _GNU_SOURCE
#include "keeper_tree.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "keeper_shared.h"
#include "process_tree.h"

/* In static storage: the keeper has one thread, and a process of the user
 * may lower its stack limit while it runs. */
static char list_text[65536];
static pid_t found[MAX_DEPTH * MAX_CHILDREN];

int own_children(int list_fd, pid_t* out, int max) {
    if (list_fd < 0) return -1;
    return tree_read_list(list_fd, list_text, sizeof list_text, out, max);
}

struct Signals {
    int signals[2];   /* sent in this order; 0: none */
    pid_t only_group; /* 0: every descendant */
    int sent;
};

static int signal_one(void* context, pid_t pid, int pidfd, const struct TreeStat* stat) {
    (void)pid;
    struct Signals* signals = context;
    if (signals->only_group == 0 || stat->group == signals->only_group) {
        for (int s = 0; s < 2 && signals->signals[s] != 0; ++s) {
            syscall(SYS_pidfd_send_signal, pidfd, signals->signals[s], NULL, 0);
        }
        ++signals->sent;
    }
    return 1;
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

/* Every process is signalled through a pidfd, never by its number. A
 * direct child is the keeper's own: only the keeper reaps it, and it does
 * not reap during a walk. Below it, each is proven by its parent
 * (tree_prove_child), or, having come to the keeper meanwhile, as the
 * keeper's own. What cannot be opened or read is left to the rounds that
 * follow (see end_all in keeper_session.c). */
int signal_tree(int list_fd, int first, int second, pid_t only_group) {
    struct Signals signals = {{first, second}, only_group, 0};
    struct TreeWalk walk = {0};
    walk.visit = signal_one;
    walk.context = &signals;
    walk.root_list_fd = list_fd;
    walk.adopts = 1;
    walk.list = list_text;
    walk.list_size = sizeof list_text;
    walk.found = found;
    walk.max_depth = MAX_DEPTH;
    walk.max_children = MAX_CHILDREN;
    walk.max_visits = MAX_PER_ROUND;
    tree_walk(&walk, getpid(), -1);
    if (walk.incomplete && only_group == 0) signal_children(list_fd, first, second);
    return signals.sent;
}
