/* What a confined shell gives up besides what Landlock and the process-limits
 * filter hold back: the capabilities a root host would hand it and, where
 * the keeper may make one, the System V objects
 * and POSIX message queues of every process outside the session. Plain C:
 * the call keeper program (a static C program) calls it; the tests include it
 * with C linkage. The host's side is ipc_namespace.h. */
#ifndef ORVEX_PLATFORM_CONFINED_PRIVILEGES_H
#define ORVEX_PLATFORM_CONFINED_PRIVILEGES_H

#include <stdint.h>

/* The capabilities a confined command keeps: those container runtimes keep
 * by default but the ones that make a file give power to whoever runs it
 * (SETFCAP: file capabilities; FSETID: set-ID bits kept through writes and
 * set on files of another group), that read the machine's traffic
 * (NET_RAW: packet sockets) and that make devices (MKNOD); without SETFCAP
 * no user namespace it makes maps its root to the host's (Linux 5.12), whose
 * file capabilities would count outside it. So CHOWN,
 * DAC_OVERRIDE, FOWNER, KILL, SETGID, SETUID, SETPCAP, NET_BIND_SERVICE,
 * SYS_CHROOT and AUDIT_WRITE; a bit per capability number. */
uint64_t confined_capability_mask(void);

/* Run by the confined shell before its exec, after no-new-privileges is set:
 *   - every capability outside confined_capability_mask() leaves the
 *     bounding set (where the caller holds CAP_SETPCAP; without it the
 *     bounding set stays, and no-new-privileges keeps an exec from gaining
 *     what the permitted set lost), and the permitted, effective and
 *     inheritable sets; the ambient set is emptied.
 * 0 on success; -1 with errno set when a set could not be lowered (the
 * caller then must not run the command). */
int drop_confined_privileges(void);

/* Run by the session's scoped process, the parent of every confined call of
 * the session: it moves into a new IPC namespace, which the confined calls
 * share, so that a server one call starts and a client a later one runs meet
 * there, and no System V object or POSIX message queue of another process is
 * in reach. Needs CAP_SYS_ADMIN (a user namespace is not made for it). 0 when
 * the namespace was made; otherwise the errno (EPERM without the
 * capability), and the calls share the host's namespace. */
int enter_session_ipc_namespace(void);

#endif
