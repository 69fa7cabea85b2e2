/* The session's scoped process: in a Landlock domain whose only rules are
 * its scopes, it forks the call keepers of confined calls; each shell adds
 * the call's write rules, which hold no scope, as a layer of its own. A
 * shell then signals what any confined call of the session started, and
 * nothing outside the domain (the keepers above it, the host, other
 * sessions, the user's processes). It is no subreaper: what its calls
 * leave goes to the session keeper. */
#ifndef ORVEX_PLATFORM_KEEPER_SCOPE_H
#define ORVEX_PLATFORM_KEEPER_SCOPE_H

#include <sys/types.h>

#include "call_keeper_protocol.h"

/* A place of the scope's mount view, as it was when the view was made. */
struct ScopePlace {
    dev_t device;
    ino_t inode;
};

/* The session keeper's hold on its scoped process. */
struct Scope {
    pid_t pid;
    int pidfd;
    int socket; /* runs go out, notes come back */
    /* What the scoped process made (kScopeMade* flags), and the places of
     * its mount view: the kRunWritableShift and kRunKeptOutShift bits of
     * the run it was made for, and each place. */
    int made;
    int place_flags;
    struct ScopePlace places[2 * kRunPlacesMask];
};

/* Starts the scoped process, a child of the caller, for the run `flags`
 * with its `count` descriptors `fds`: it joins a session keyring of its
 * own, and where the run carries the places of a mount view, it makes the
 * session's IPC namespace (or joins the one an earlier scoped process of
 * the session made) and that view before it confines itself, and fails
 * where it cannot (see kFailedStepShift). A run whose shell starts
 * in a folder of the view (kRunWorkdirFd) starts there as the view holds
 * it. 0, or the errno of the step that failed, with that
 * step above kFailedStepShift where the run could not get what it was to
 * run in. `child_signals`: the signalfd of SIGCHLD, which the scoped process
 * and its call keepers use as well; `notes`: the session keeper's notes
 * socket, for its call keepers. */
int start_scope(int child_signals, int notes, struct Scope* scope, int flags, const int* fds, int count);

/* Whether the run `flags` with its descriptors `fds` may run in the scope:
 * its mount view was made for the same places (or neither has one), and
 * the host's mount table has not changed since it was made. A run for
 * other places, or after the host mounted or unmounted anything, needs a
 * new scoped process: the view of one that runs cannot change, and it
 * holds none of the host's later mounts (nor lets go of those the host
 * removed) while its calls run. */
int scope_fits(const struct Scope* scope, int flags, const int* fds, int count);

#endif
