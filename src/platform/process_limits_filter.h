/* A seccomp filter that keeps a process and everything it starts from
 * changing the resource limits, priority, scheduling, CPU affinity or I/O
 * priority of any process but the caller itself, from pushing another's
 * memory out, from watching another through perf events, from setting a
 * set-ID bit and from reaching a kernel keyring: what Landlock does not
 * scope. Plain C: the call keeper program (a static C program) installs it
 * in a confined shell; C++ includes it with C linkage. */
#ifndef ORVEX_PLATFORM_PROCESS_LIMITS_FILTER_H
#define ORVEX_PLATFORM_PROCESS_LIMITS_FILTER_H

/* Installs the filter on the calling thread, which must have set
 * no-new-privileges before (or hold CAP_SYS_ADMIN); every process it starts
 * afterwards inherits it, and none can remove it. A refused call fails with
 * EPERM; nothing is killed:
 *   - prlimit64 with another pid and a new limit (reading stays free);
 *   - setpriority and ioprio_set other than for the process itself
 *     (PRIO_PROCESS / IOPRIO_WHO_PROCESS with who 0);
 *   - sched_setaffinity, sched_setparam, sched_setscheduler and
 *     sched_setattr with a pid other than 0;
 *   - perf_event_open with a pid other than 0 (the caller) and -1 (every
 *     process on a CPU), and process_madvise whatever its pidfd;
 *   - chmod, fchmod, fchmodat, fchmodat2, mkdir, mkdirat, mknod, mknodat
 *     and creat with a set-user-ID or set-group-ID bit in their mode, and
 *     open and openat with one where O_CREAT or O_TMPFILE makes a file.
 * openat2 and io_uring_setup, io_uring_enter and io_uring_register (whose
 * modes it cannot read) and keyctl, add_key and request_key (no kernel
 * keyring is reached) fail with ENOSYS, as where the kernel lacks them.
 * A process names itself by 0 only: its own pid (`renice -n 5 -p $$`) or a
 * thread's id (pthread_setaffinity_np) is refused as well, as the filter
 * cannot tell whose number it is. A system call of an ABI the filter does
 * not know (32-bit ARM programs on arm64) fails with EPERM whatever it is.
 * 0 on success; -1 with errno set when the kernel refused the filter, or
 * EOPNOTSUPP where this file knows no system call table of the processor
 * (the caller then must not run what it would have confined). */
int install_process_limits_filter(void);

#endif
