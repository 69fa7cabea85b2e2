/* The messages between the host and a call's keeper (call_keeper.cpp and
 * call_keeper_program.c), one per packet of a SOCK_SEQPACKET socket pair. */
#ifndef ORVEX_PLATFORM_CALL_KEEPER_PROTOCOL_H
#define ORVEX_PLATFORM_CALL_KEEPER_PROTOCOL_H

#include <stdint.h>

struct KeeperMessage {
    int32_t kind;
    int32_t value;
    int32_t extra;
};

enum {
    /* keeper -> host */
    kKeeperStarted = 1,     /* value: the shell's pid */
    kKeeperFailed = 2,      /* value: errno of the step that failed (0: unknown) */
    kKeeperShellExited = 3, /* value: exit code (128 + signal); extra: 1 when processes are left */
    /* host -> keeper */
    kKeeperStop = 10,    /* value: grace in ms: SIGTERM to the command's group, then SIGKILL */
    kKeeperEnd = 11,     /* value: grace, extra: settle, in ms: end every descendant, then exit */
    kKeeperRelease = 12, /* exit, leaving what runs to whoever inherits it */
};

/* The keeper's exit status when processes were still there after the
 * ending's last SIGKILL. */
enum { kKeeperExitLeftRunning = 3 };

/* What end of file on the control socket means: "end" with these bounds. */
enum { kKeeperDefaultGraceMs = 500, kKeeperDefaultSettleMs = 2000 };

#endif
