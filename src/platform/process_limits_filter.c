/* The filter of process_limits_filter.h, in classic BPF of its own (the
 * call keeper is a static program: no libseccomp).
 *
 * Landlock refuses, across domains, most of what the kernel checks as
 * ptrace access: process_vm_writev, pidfd_getfd, migrate_pages,
 * move_pages, kcmp and get_robust_list on a process outside the caller's
 * domain fail with EPERM, and with ABI 6 signals (kill, tgkill,
 * rt_sigqueueinfo, rt_tgsigqueueinfo, pidfd_send_signal, F_SETOWN's SIGIO)
 * are scoped too (tests/platform's process_limits_filter_test.cpp holds
 * that on the kernel at hand; Linux 6.18 with ABI 7). Writes under /proc
 * (oom_score_adj, autogroup) and to cgroup files are Landlock's file writes.
 * Not so the calls below, which ask only for the same user or a capability
 * (CAP_SYS_NICE, CAP_SYS_RESOURCE, CAP_PERFMON) that no Landlock hook sees:
 *   - prlimit64, setpriority, ioprio_set and sched_set*;
 *   - process_madvise, which a Landlock domain does not keep from another
 *     process (MADV_COLD, MADV_PAGEOUT: its memory pushed out). It names
 *     its process by a pidfd, so it is refused whatever the process;
 *   - perf_event_open of another process, which a holder of CAP_PERFMON
 *     (root) opens without the ptrace check, and whose sigtrap events
 *     signal that process: refused but for the caller and whole CPUs.
 * setrlimit, nice and the other older calls act on the caller alone.
 *
 * Nor does any hook see a mode: a command that copies a program and sets
 * its set-user-ID bit (or makes it so) hands whoever runs the copy the
 * copier's uid. Every call that takes a mode is refused one with a set-ID
 * bit; openat2, whose mode lies in a struct the filter cannot read, and
 * io_uring, which opens and makes files unseen by any filter, answer
 * ENOSYS, as a kernel without them would, so that callers fall back (glibc
 * and libuv to openat, to threads). The kernel's keyrings know no
 * namespace and no Landlock domain: keyctl, add_key and request_key answer
 * ENOSYS too, as LXC's profile has them, which runc, crun and systemd take
 * as "no keyrings here" and go on without.
 *
 * Every ABI the processor runs is handled: x86_64 with x32 (its calls carry
 * 0x40000000 and otherwise the same numbers) and i386; arm64. A call of any
 * other ABI is refused whatever it is. */
#define _GNU_SOURCE
#include "process_limits_filter.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>

/* A call the ABI does not have. */
#define NO_CALL 0xffffffffu

/* The numbers of the calls the filter looks at in one ABI's table. */
struct LimitsCalls {
    uint32_t arch;
    uint32_t drop_bits; /* cleared from the number before it is compared */
    uint32_t prlimit64;
    uint32_t setpriority;
    uint32_t ioprio_set;
    uint32_t sched_calls[4]; /* pid 0 or refused */
    uint32_t perf_event_open;
    uint32_t process_madvise;
    /* The calls that take a mode, by the argument it is: chmod, fchmod,
     * creat, mkdir and mknod (the second); fchmodat, fchmodat2, mkdirat and
     * mknodat (the third); open and openat, whose mode counts only with
     * O_CREAT or O_TMPFILE in their flags (the second and third). */
    uint32_t mode_second[5];
    uint32_t mode_third[4];
    uint32_t open;
    uint32_t openat;
    /* openat2, whose mode lies in a struct, and io_uring, whose requests
     * (IORING_OP_OPENAT, IORING_OP_MKDIRAT) no filter sees; add_key,
     * request_key and keyctl: as a kernel without them would answer. */
    uint32_t missing[7];
};

/* One row per ABI, its fields in the order of struct LimitsCalls. */
/* clang-format off */
#if defined(__x86_64__)
#define KNOWN_ABI 1
static const struct LimitsCalls kTables[] = {
    {AUDIT_ARCH_X86_64, 0x40000000u, 302, 141, 251, {203, 142, 144, 314}, 298, 440, {90, 91, 85, 83, 133},
     {268, 452, 258, 259}, 2, 257, {437, 425, 426, 427, 248, 249, 250}},
    {AUDIT_ARCH_I386, 0, 340, 97, 289, {241, 154, 156, 351}, 336, 440, {15, 94, 8, 39, 14}, {306, 452, 296, 297}, 5,
     295, {437, 425, 426, 427, 286, 287, 288}},
};
#elif defined(__aarch64__) && defined(__AARCH64EL__)
#define KNOWN_ABI 1
static const struct LimitsCalls kTables[] = {
    {AUDIT_ARCH_AARCH64, 0, 261, 140, 30, {122, 118, 119, 274}, 241, 440, {NO_CALL, 52, NO_CALL, NO_CALL, NO_CALL},
     {53, 452, 34, 33}, NO_CALL, 56, {437, 425, 426, 427, 217, 218, 219}},
};
#endif
/* clang-format on */

#ifdef KNOWN_ABI
#define TABLE_COUNT (sizeof kTables / sizeof kTables[0])

/* PRIO_PROCESS and IOPRIO_WHO_PROCESS, as the kernel numbers them. */
#define WHO_PRIO_PROCESS 0
#define WHO_IOPRIO_PROCESS 1

/* The set-user-ID and set-group-ID bits of a mode; O_CREAT and
 * __O_TMPFILE, alike in every ABI here. */
#define SET_ID_BITS 06000u
#define CREATES_FILE (0100u | 020000000u)

/* Each table takes up to 31 instructions, the checks after them 40. */
#define MAX_PROGRAM (1 + TABLE_COUNT * 31 + 40)

/* Where the 32 bits of an argument that an int parameter takes lie (the
 * kernel truncates a pid_t, so only those count), and the upper ones. */
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define ARG_LOW(i) (offsetof(struct seccomp_data, args) + 8 * (i))
#define ARG_HIGH(i) (offsetof(struct seccomp_data, args) + 8 * (i) + 4)
#else
#define ARG_LOW(i) (offsetof(struct seccomp_data, args) + 8 * (i) + 4)
#define ARG_HIGH(i) (offsetof(struct seccomp_data, args) + 8 * (i))
#endif

/* The places the jumps lead to, filled in once the program is laid out. */
enum Label {
    kCheckPrlimit,
    kCheckPriority,
    kCheckIoPriority,
    kCheckWho,
    kCheckPid,
    kCheckPerf,
    kCheckOpen,
    kCheckOpenat,
    kCheckModeSecond,
    kCheckModeThird,
    kCheckModeFourth,
    kAllow,
    kRefuse,
    kMissing,
    kLabelCount
};

struct Builder {
    struct sock_filter code[MAX_PROGRAM];
    unsigned length;
    unsigned labels[kLabelCount];
    /* Per instruction: the label its true and false branches lead to, or
     * -1 for the next instruction. */
    signed char jump_true[MAX_PROGRAM];
    signed char jump_false[MAX_PROGRAM];
};

static void emit(struct Builder* b, uint16_t code, uint32_t k, int to_true, int to_false) {
    b->jump_true[b->length] = (signed char)to_true;
    b->jump_false[b->length] = (signed char)to_false;
    b->code[b->length] = (struct sock_filter){code, 0, 0, k};
    ++b->length;
}

static void load(struct Builder* b, uint32_t offset) {
    emit(b, BPF_LD | BPF_W | BPF_ABS, offset, -1, -1);
}

/* Jumps to `to_true` when the accumulator equals k, else falls through or
 * jumps to `to_false`. */
static void jump_if(struct Builder* b, uint32_t k, int to_true, int to_false) {
    emit(b, BPF_JMP | BPF_JEQ | BPF_K, k, to_true, to_false);
}

/* Jumps to `to_true` when the accumulator has any bit of k. */
static void jump_if_any(struct Builder* b, uint32_t k, int to_true, int to_false) {
    emit(b, BPF_JMP | BPF_JSET | BPF_K, k, to_true, to_false);
}

/* Each number of the list that the ABI has leads to `to`. */
static void jump_for_each(struct Builder* b, const uint32_t* calls, unsigned count, int to) {
    for (unsigned i = 0; i < count; ++i) {
        if (calls[i] != NO_CALL) jump_if(b, calls[i], to, -1);
    }
}

static void ret(struct Builder* b, uint32_t value) {
    emit(b, BPF_RET | BPF_K, value, -1, -1);
}

/* Resolves the jumps to labels (all forward, within 255 instructions);
 * a branch without a label keeps the offset it was given. */
static int link_jumps(struct Builder* b) {
    for (unsigned i = 0; i < b->length; ++i) {
        const signed char to[2] = {b->jump_true[i], b->jump_false[i]};
        unsigned char offset[2] = {b->code[i].jt, b->code[i].jf};
        for (int j = 0; j < 2; ++j) {
            if (to[j] < 0) continue;
            const unsigned target = b->labels[(int)to[j]];
            if (target <= i || target - i - 1 > 255) return -1;
            offset[j] = (unsigned char)(target - i - 1);
        }
        b->code[i].jt = offset[0];
        b->code[i].jf = offset[1];
    }
    return 0;
}

static int build(struct Builder* b) {
    const uint32_t refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    b->length = 0;
    load(b, offsetof(struct seccomp_data, arch));
    for (unsigned t = 0; t < TABLE_COUNT; ++t) {
        const struct LimitsCalls* table = &kTables[t];
        const unsigned arch_check = b->length;
        jump_if(b, table->arch, -1, -1);
        load(b, offsetof(struct seccomp_data, nr));
        if (table->drop_bits != 0) emit(b, BPF_ALU | BPF_AND | BPF_K, ~table->drop_bits, -1, -1);
        jump_if(b, table->prlimit64, kCheckPrlimit, -1);
        jump_if(b, table->setpriority, kCheckPriority, -1);
        jump_if(b, table->ioprio_set, kCheckIoPriority, -1);
        for (int i = 0; i < 4; ++i) jump_if(b, table->sched_calls[i], kCheckPid, -1);
        jump_if(b, table->perf_event_open, kCheckPerf, -1);
        jump_if(b, table->process_madvise, kRefuse, -1);
        jump_for_each(b, table->mode_second, 5, kCheckModeSecond);
        jump_for_each(b, table->mode_third, 4, kCheckModeThird);
        jump_for_each(b, &table->open, 1, kCheckOpen);
        jump_for_each(b, &table->openat, 1, kCheckOpenat);
        jump_for_each(b, table->missing, 7, kMissing);
        ret(b, SECCOMP_RET_ALLOW);
        /* Another ABI: over this table to the next. */
        b->code[arch_check].jf = (unsigned char)(b->length - arch_check - 1);
    }
    /* An ABI of no table. */
    ret(b, refuse);

    /* prlimit64(pid, resource, new, old): pid 0, or no new limit. */
    b->labels[kCheckPrlimit] = b->length;
    load(b, ARG_LOW(0));
    jump_if(b, 0, kAllow, -1);
    load(b, ARG_LOW(2));
    jump_if(b, 0, -1, kRefuse);
    load(b, ARG_HIGH(2));
    jump_if(b, 0, kAllow, kRefuse);
    /* setpriority(which, who, prio) and ioprio_set(which, who, ioprio):
     * the process itself. */
    b->labels[kCheckPriority] = b->length;
    load(b, ARG_LOW(0));
    jump_if(b, WHO_PRIO_PROCESS, kCheckWho, kRefuse);
    b->labels[kCheckIoPriority] = b->length;
    load(b, ARG_LOW(0));
    jump_if(b, WHO_IOPRIO_PROCESS, kCheckWho, kRefuse);
    b->labels[kCheckWho] = b->length;
    load(b, ARG_LOW(1));
    jump_if(b, 0, kAllow, kRefuse);
    /* sched_*(pid, ...): pid 0. */
    b->labels[kCheckPid] = b->length;
    load(b, ARG_LOW(0));
    jump_if(b, 0, kAllow, kRefuse);
    /* perf_event_open(attr, pid, cpu, group, flags): the caller (0) or
     * every process on a CPU (-1), whose events send no signal. */
    b->labels[kCheckPerf] = b->length;
    load(b, ARG_LOW(1));
    jump_if(b, 0, kAllow, -1);
    jump_if(b, 0xffffffffu, kAllow, kRefuse);
    /* open(path, flags, mode) and openat(dir, path, flags, mode): the mode
     * of a call that makes no file is not looked at. */
    b->labels[kCheckOpen] = b->length;
    load(b, ARG_LOW(1));
    jump_if_any(b, CREATES_FILE, kCheckModeThird, kAllow);
    b->labels[kCheckOpenat] = b->length;
    load(b, ARG_LOW(2));
    jump_if_any(b, CREATES_FILE, kCheckModeFourth, kAllow);
    /* A mode (a umode_t: its low bits) with a set-ID bit. */
    b->labels[kCheckModeSecond] = b->length;
    load(b, ARG_LOW(1));
    jump_if_any(b, SET_ID_BITS, kRefuse, kAllow);
    b->labels[kCheckModeThird] = b->length;
    load(b, ARG_LOW(2));
    jump_if_any(b, SET_ID_BITS, kRefuse, kAllow);
    b->labels[kCheckModeFourth] = b->length;
    load(b, ARG_LOW(3));
    jump_if_any(b, SET_ID_BITS, kRefuse, kAllow);
    b->labels[kAllow] = b->length;
    ret(b, SECCOMP_RET_ALLOW);
    b->labels[kRefuse] = b->length;
    ret(b, refuse);
    b->labels[kMissing] = b->length;
    ret(b, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA));
    return link_jumps(b);
}

int install_process_limits_filter(void) {
    struct Builder builder;
    if (build(&builder) != 0) {
        errno = EINVAL;
        return -1;
    }
    struct sock_fprog program = {(unsigned short)builder.length, builder.code};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0);
}

#else

/* No table for this processor: what would run confined does not run. */
int install_process_limits_filter(void) {
    errno = EOPNOTSUPP;
    return -1;
}

#endif
