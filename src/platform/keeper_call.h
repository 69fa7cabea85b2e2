/* One call, in a call keeper of its own (forked by the session keeper, or
 * by its scoped process): the shell, its status, its stop. */
#ifndef ORVEX_PLATFORM_KEEPER_CALL_H
#define ORVEX_PLATFORM_KEEPER_CALL_H

/* The call keeper, in the process just forked for it: `fds` are a run
 * request's descriptors (see kKeeperRun), `flags` its kRun* flags, `target`
 * the number the passed descriptor takes in the shell, `child_signals` the
 * signalfd of SIGCHLD, `notes` the session keeper's notes socket (see
 * kNoteShell). Never returns. */
void run_call(const int* fds, int flags, int target, int child_signals, int notes) __attribute__((noreturn));

#endif
