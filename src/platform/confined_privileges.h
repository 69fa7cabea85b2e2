/* What a confined shell gives up besides what Landlock and the process-limits
 * filter hold back: the capabilities a root host would hand it, the host's
 * session keyring and, where the keeper may make one, the System V objects
 * and POSIX message queues of every process outside the session. Plain C:
 * the call keeper program (a static C program) calls it; the tests include it
 * with C linkage. The host's side is ipc_namespace.h. */
#ifndef ORVEX_PLATFORM_CONFINED_PRIVILEGES_H
#define ORVEX_PLATFORM_CONFINED_PRIVILEGES_H

#include <stdint.h>

/* The capabilities a confined command keeps, as container runtimes keep them
 * by default: CHOWN, DAC_OVERRIDE, FOWNER, FSETID, KILL, SETGID, SETUID,
 * SETPCAP, SETFCAP, NET_BIND_SERVICE, NET_RAW, SYS_CHROOT, MKNOD and
 * AUDIT_WRITE; a bit per capability number. */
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

/* The caller joins a new, anonymous session keyring, so that the host's
 * (inherited) is out of its reach and of its children's. Where the caller
 * already has a session keyring, the new one counts against the user's key
 * quota (200 keys by default, kernel.keys.maxkeys), so it is made once per
 * session: by the session's scoped process, whose confined calls inherit it,
 * and by a confined shell only where no scoped process is its parent. 0 on
 * success (or where the kernel has no keyrings); -1 with errno set (EDQUOT:
 * the quota is spent) when none was joined: the caller then must not run
 * confined commands. */
int join_new_session_keyring(void);

/* Run by the session's scoped process, the parent of every confined call of
 * the session: it moves into a new IPC namespace, which the confined calls
 * share, so that a server one call starts and a client a later one runs meet
 * there, and no System V object or POSIX message queue of another process is
 * in reach. Needs CAP_SYS_ADMIN (a user namespace is not made for it). 0 when
 * the namespace was made; otherwise the errno (EPERM without the
 * capability), and the calls share the host's namespace. */
int enter_session_ipc_namespace(void);

#endif
