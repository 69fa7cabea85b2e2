/* The messages between the host and a session's keeper (session_keeper.cpp,
 * call_keeper.cpp and the keeper_*.c programs), one per packet of a
 * SOCK_SEQPACKET socket pair: the session's control socket, and one socket
 * per call. */
#ifndef ORVEX_PLATFORM_CALL_KEEPER_PROTOCOL_H
#define ORVEX_PLATFORM_CALL_KEEPER_PROTOCOL_H

#include <stdint.h>

struct KeeperMessage {
    int32_t kind;
    int32_t value;
    int32_t extra;
};

enum {
    /* call socket, keeper -> host */
    kKeeperStarted = 1,     /* value: the shell's pid; extra: the call keeper's pid */
    kKeeperFailed = 2,      /* value: errno of the step that failed (0: unknown);
                             * extra: kFailed* (0: the shell's start) */
    kKeeperShellExited = 3, /* value: exit code (128 + signal) */
    kKeeperCallPid = 5,     /* value: the call keeper's pid, its first word (extra: 0);
                             * again with extra: the shell's pid, once the shell
                             * is set up and before anything of the command
                             * runs (kKeeperStarted or kKeeperFailed follows).
                             * With SCM_RIGHTS, where it could open one: a pidfd
                             * of the call keeper (first word), of the shell
                             * (second), each opened by the call keeper itself */
    kKeeperHeld = 6,        /* from the session keeper: the call keeper was lost
                             * after its shell was known (value: the shell's pid);
                             * the session keeper holds the call from here on, and
                             * ends the socket once the shell is gone or stopped */
    /* call socket, host -> keeper */
    kKeeperStop = 10, /* value: grace in ms: SIGTERM to the command's group, then SIGKILL */
    /* control socket, host -> keeper */
    kKeeperEnd = 11,     /* value: grace, extra: settle, in ms: end every descendant, then exit */
    kKeeperRelease = 12, /* exit, leaving what runs to whoever inherits it */
    kKeeperRun = 13,     /* value: kRun* flags; extra: the passed descriptor's number. With
                          * SCM_RIGHTS: the call socket, the request (a sealed memfd),
                          * standard output, standard error, then the passed descriptor
                          * and the ruleset when the flags say so. */
    kKeeperQuery = 14,   /* value: kQuery* flags; the answer: kKeeperLeft */
    /* control socket, keeper -> host */
    kKeeperLeft = 4, /* value: how many processes of the session run outside its calls;
                      * extra: kLeft* flags */
};

enum {
    /* The call keeper could not tell the session keeper its shell's pid:
     * the command did not run, since no one could hold the call. */
    kFailedShellNote = 1,
    /* The session's scoped process could not take the call (value: why;
     * EMFILE: its descriptor limit left no room for the call's). */
    kFailedScope = 2,
    /* The session's scoped process went before it received the call. */
    kFailedScopeLost = 3,
};

enum {
    /* The keeper exits when nothing of the session runs (it answers
     * kLeftExiting first); it never exits on its own otherwise. */
    kQueryReleaseIfIdle = 1,
};

enum {
    /* The keeper could not read its list of children: the count is not
     * known, and its processes are taken to run. */
    kLeftUnknown = 1,
    /* Nothing of the session runs: the keeper exits now. */
    kLeftExiting = 2,
    /* The session's scoped process ended without being asked since the
     * last answer (a command may kill it): later confined calls run in a
     * new scope, which cannot signal what earlier calls left running.
     * kLeftScopeSignalled tells whether a signal ended it; bits from
     * kLeftScopeCodeShift on hold the signal or the exit status. */
    kLeftScopeLost = 4,
    kLeftScopeSignalled = 8,
    /* With kLeftScopeLost: the session keeper killed it, as it took none of
     * the calls handed to it while as many as it may hold waited. */
    kLeftScopeStuck = 16,
    kLeftScopeCodeShift = 8,
};

enum {
    kRunPassedFd = 1,
    kRunRuleset = 2,
    /* The call runs in the session's shared scope (Landlock ABI 6): its
     * shell is started below the session's scoped process and adds the
     * ruleset, which holds no scope of its own. */
    kRunInSessionScope = 4,
    /* With kRunInSessionScope, where the session's confined calls are to
     * run in an IPC namespace and a mount view of their own (see
     * session_mount_view.h): how many places stay writable (bits from
     * kRunWritableShift on) and how many of those hold a place kept
     * read-only (bits from kRunKeptOutShift on), whose O_PATH descriptors
     * follow the ruleset in that order. A session keeper whose scoped
     * process was made for other places makes a new one. */
    kRunWritableShift = 8,
    kRunKeptOutShift = 12,
    kRunPlacesMask = 15,
    /* The call's shell starts in the folder of a descriptor (O_PATH), the
     * last of the run's, not at the request's working directory: a folder
     * the engine opened once and never looks up by its path again. Below a
     * scoped process with a mount view it starts in that folder as the view
     * holds it, which must be one of the view's places. */
    kRunWorkdirFd = 1 << 16,
};

/* A kKeeperFailed whose value is at least 1 << kFailedStepShift: the
 * session's scoped process could not make what the call was to run in, or
 * the call's shell could not enter the folder it starts in, and the
 * command did not run. The value's low bits are the errno, the bits from
 * kFailedStepShift on say what failed. */
enum {
    kFailedStepShift = 16,
    kFailedIpcNamespace = 1, /* unshare(CLONE_NEWIPC), or setns into the session's */
    kFailedMountNamespace = 2,
    kFailedMountView = 3,      /* a mount call in the new namespace */
    kFailedViewPlace = 4,      /* a writable place was not found again as it was */
    kFailedViewMountTable = 5, /* a mount is not where the mount table names it */
    kFailedViewWorkdir = 6,    /* the call's starting folder is none of the view's places */
    kFailedStartFolder = 7,    /* fchdir into the folder the session opened (kRunWorkdirFd) */
};

/* The scoped process's kKeeperStarted (to the session keeper) tells in its
 * extra what it made. */
enum {
    kScopeMadeIpcNamespace = 1,
    kScopeMadeMountView = 2,
};

/* The request a kKeeperRun carries in its memfd: int32 counts of arguments
 * and environment entries, then NUL-terminated texts: the working directory
 * (empty: the keeper's), the program's path, the arguments, the entries. */
enum { kKeeperMaxRequestBytes = 64 * 1024 * 1024 };

/* The keeper's exit status when processes were still there after the
 * ending's last SIGKILL. */
enum { kKeeperExitLeftRunning = 3 };
/* Its exit status when every process had gone, but some only after the
 * grace (SIGKILL was needed); 0 when all went within the grace. */
enum { kKeeperExitAfterKill = 4 };

/* What end of file on the control socket, or the host's end, means: "end"
 * with these bounds. */
enum { kKeeperDefaultGraceMs = 500, kKeeperDefaultSettleMs = 2000 };

#endif
