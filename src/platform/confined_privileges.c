/* The capabilities and the IPC namespace of confined_privileges.h, over the
 * raw system calls (the call keeper is a static program: no libcap). */
#define _GNU_SOURCE
#include "confined_privileges.h"

#include <errno.h>
#include <linux/capability.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef PR_CAP_AMBIENT
#define PR_CAP_AMBIENT 47
#define PR_CAP_AMBIENT_CLEAR_ALL 4
#endif

#define BIT(cap) (1ULL << (cap))

uint64_t confined_capability_mask(void) {
    return BIT(CAP_CHOWN) | BIT(CAP_DAC_OVERRIDE) | BIT(CAP_FOWNER) | BIT(CAP_KILL) | BIT(CAP_SETGID) |
           BIT(CAP_SETUID) | BIT(CAP_SETPCAP) | BIT(CAP_NET_BIND_SERVICE) | BIT(CAP_SYS_CHROOT) | BIT(CAP_AUDIT_WRITE);
}

static int get_caps(struct __user_cap_data_struct data[2]) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return (int)syscall(SYS_capget, &header, data);
}

static int set_caps(struct __user_cap_data_struct data[2]) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return (int)syscall(SYS_capset, &header, data);
}

static void mask_caps(struct __user_cap_data_struct data[2], uint64_t keep) {
    for (int i = 0; i < 2; ++i) {
        const uint32_t part = (uint32_t)(keep >> (32 * i));
        data[i].effective &= part;
        data[i].permitted &= part;
        data[i].inheritable &= part;
    }
}

int drop_confined_privileges(void) {
    const uint64_t keep = confined_capability_mask();
    struct __user_cap_data_struct data[2];
    if (get_caps(data) != 0) return -1;
    /* CAP_SETPCAP, when permitted, must be effective for the bounding set
     * to be lowered. */
    if ((data[0].permitted & BIT(CAP_SETPCAP)) && !(data[0].effective & BIT(CAP_SETPCAP))) {
        data[0].effective |= BIT(CAP_SETPCAP);
        if (set_caps(data) != 0) return -1;
    }
    /* Every number the kernel knows, also those newer than this file:
     * PR_CAPBSET_READ fails with EINVAL past the last. */
    for (int cap = 0; cap < 64; ++cap) {
        const int in_set = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
        if (in_set < 0) break;
        if (in_set == 0 || (keep & BIT(cap))) continue;
        /* Without CAP_SETPCAP the bounding set cannot be lowered; the
         * permitted set below is, and no-new-privileges keeps any exec from
         * raising it again. */
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM) return -1;
    }
    /* A kernel without ambient capabilities has none to clear. */
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return -1;
    if (get_caps(data) != 0) return -1;
    mask_caps(data, keep);
    if (set_caps(data) != 0) return -1;
    return 0;
}

int enter_session_ipc_namespace(void) {
    return unshare(CLONE_NEWIPC) == 0 ? 0 : errno;
}
