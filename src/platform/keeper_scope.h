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

/* The session keeper's hold on its scoped process. */
struct Scope {
    pid_t pid;
    int pidfd;
    int socket; /* runs go out, notes come back */
};

/* Starts the scoped process, a child of the caller; 0, or the errno of the
 * step that failed. `child_signals`: the signalfd of SIGCHLD, which the
 * scoped process and its call keepers use as well; `notes`: the session
 * keeper's notes socket, for its call keepers. */
int start_scope(int child_signals, int notes, struct Scope* scope);

#endif
