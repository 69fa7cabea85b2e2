/* The session keeper's tree of processes, read with the reader the engine
 * uses as well (process_tree.h): its own children, read through a list
 * opened before any command ran, and the processes below them, each proven
 * by its parent through pidfds before it is signalled. */
#ifndef ORVEX_PLATFORM_KEEPER_TREE_H
#define ORVEX_PLATFORM_KEEPER_TREE_H

#include <sys/types.h>

/* How deep one round follows the tree, and how many children of one process
 * it takes: deeper or further processes are reached in a later round, once
 * those above them are gone and they have come to the keeper. */
#define MAX_DEPTH 64
#define MAX_CHILDREN 1024
/* Processes one round signals at most. */
#define MAX_PER_ROUND 16384

/* The keeper's own children, at most `max`, read through `list_fd` (its
 * /proc list of children, opened at its start; the keeper has one thread);
 * -1 when it cannot be read. */
int own_children(int list_fd, pid_t* out, int max);

/* Signals the keeper's descendants (those in the process group
 * `only_group`, or all when it is 0) with `first`, then `second` (0: none);
 * how many were signalled. */
int signal_tree(int list_fd, int first, int second, pid_t only_group);

#endif
