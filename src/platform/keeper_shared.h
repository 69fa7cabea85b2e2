/* What the keeper's three programs share (keeper_session.c, keeper_scope.c,
 * keeper_call.c): messages, descriptors passed with them, signals, and the
 * wait for a child's change of state. No state: each program holds its own. */
#ifndef ORVEX_PLATFORM_KEEPER_SHARED_H
#define ORVEX_PLATFORM_KEEPER_SHARED_H

#include <sys/syscall.h>
#include <sys/types.h>

#include "call_keeper_protocol.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

/* Notes between the keeper's own processes, never on a host's socket. */
enum {
    /* call keeper -> session keeper (the notes socket): value: the call
     * keeper's pid; extra: its shell's, sent before the shell runs
     * anything of the command */
    kNoteShell = 20,
    /* scoped process -> session keeper: value: a call keeper it reaped;
     * extra: 1 when a signal ended it (it was lost), else 0 */
    kNoteCallEnded = 21,
};

/* Descriptors a run request carries at most: six, the places of a
 * session's mount view, and the shell's starting folder. */
#define MAX_RUN_FDS (7 + 2 * kRunPlacesMask)

long now_ms(void);
void send_on(int fd, int kind, int value, int extra);
int exit_code(int status);
/* Whatever the host set (a host that ignores SIGCHLD would have the kernel
 * reap the keeper's children behind its back), every signal is back at its
 * default and none is blocked. */
void default_signals(void);
/* Every signal that can be ignored is, but SIGCHLD (read through a
 * signalfd) and SIGCONT (which continues the keeper all the same): a
 * command's `kill $PPID` ends nothing of the keeper's. */
void ignore_signals(void);
/* Closes every descriptor but the `count` in `keep`, the lowest numbers
 * too: the session keeper leaves them free, and what lands there (a call's
 * socket) is no other process's to hold. */
void close_all_but(int* keep, int count);
/* An epoll set of `fd` (and `second` unless it is -1): a wait on it
 * needs no descriptor and no room under the descriptor limit, however low
 * a process lowers it later. -1 with errno when it cannot be made. */
int wait_set(int fd, int second);
/* Waits up to `ms` (-1: no bound) for something in the epoll set `set`
 * (made by wait_set), then reads away what `child_signals` (a signalfd of
 * SIGCHLD) holds. */
void wait_a_little(int set, int child_signals, int ms);
void drain_child_signals(int child_signals);
/* Receives one message and the descriptors it carries (closed when there
 * are too many). The count of descriptors, -1 at the end, -2 when nothing
 * is there yet. `*truncated` (may be null): the kernel could not hand over
 * every descriptor (the receiver's descriptor limit). */
int receive_run(int fd, struct KeeperMessage* message, int* fds, int* truncated);
int send_run(int fd, const struct KeeperMessage* message, const int* fds, int count);
/* Sends a message with the descriptor `passed` (none when it is -1). */
void send_passing(int fd, int kind, int value, int extra, int passed);
/* How many descriptors a run with these kRun* flags carries. */
int expected_fds(int flags);

#endif
