#define _GNU_SOURCE
#include "keeper_scope.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "confined_privileges.h"
#include "keeper_call.h"
#include "keeper_shared.h"
#include "landlock_abi.h"
#include "session_mount_view.h"

#ifndef KEYCTL_JOIN_SESSION_KEYRING
#define KEYCTL_JOIN_SESSION_KEYRING 1
#endif

struct ScopeAttr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};

/* The session keeper's: the host's mount table, whose poll tells of every
 * mount and unmount since it was last asked. -1 until a scope with a view
 * opens it. */
static int host_mounts = -1;

/* The session keeper's: the session's IPC namespace, as the first scoped
 * process that made it told it (-1: none yet). Every later scoped process
 * (a view made anew, a lost one replaced) joins it, so that a server an
 * earlier call left running and a client a later call runs still meet. */
static int session_ipc = -1;

/* Whether the host's mount table changed since it was last asked; a table
 * that cannot be asked is taken to have changed. */
static int host_mounts_changed(void) {
    if (host_mounts < 0) return 1;
    struct pollfd changes = {host_mounts, POLLPRI, 0};
    return poll(&changes, 1, 0) != 0;
}

/* The scoped process's: each writable place of its mount view, as the view
 * holds it (count 0: no view). */
struct ViewPlaces {
    int count;
    int fds[kRunPlacesMask];
    struct ScopePlace places[kRunPlacesMask];
};

/* Where a run's shell starts: -1 to take the run's starting folder as it
 * came (none, or no view to hold it), else the view's own descriptor of
 * that folder. -2 (with `*failure` set) when the view holds no such place:
 * the folder as the host opened it lies outside the view, whose mounts it
 * would reach writable from there. */
static int start_in_view(const struct ViewPlaces* view, int flags, const int* fds, int* failure) {
    if (!(flags & kRunWorkdirFd) || view->count == 0) return -1;
    struct stat seen;
    if (fstat(fds[expected_fds(flags) - 1], &seen) == 0) {
        for (int i = 0; i < view->count; ++i) {
            if (view->places[i].device == seen.st_dev && view->places[i].inode == seen.st_ino) return view->fds[i];
        }
    }
    *failure = (kFailedViewWorkdir << kFailedStepShift) | EXDEV;
    return -2;
}

static void scope_loop(int fd, int set, int child_signals, int notes, const struct ViewPlaces* view) {
    /* Call keepers forked and not yet reaped: the session keeper reads
     * whether calls run here from this count, not from /proc. */
    int live = 0;
    for (;;) {
        wait_a_little(set, child_signals, -1);
        {
            int ended = 0;
            int status = 0;
            pid_t pid;
            while ((pid = waitpid(-1, &status, WNOHANG | __WALL)) > 0) {
                ended = 1;
                if (live > 0) --live;
                /* A call keeper a signal ended was lost: the session keeper
                 * holds its call from here on. */
                send_on(fd, kNoteCallEnded, pid, WIFSIGNALED(status) ? 1 : 0);
            }
            /* The session keeper learns that a call ended. */
            if (ended) send_on(fd, kKeeperLeft, live, 0);
        }
        struct KeeperMessage message;
        int received[MAX_RUN_FDS];
        int truncated = 0;
        const int count = receive_run(fd, &message, received, &truncated);
        if (count == -2) continue;
        if (count < 0) _exit(0); /* the session keeper is gone */
        if (message.kind == kKeeperRun) {
            pid_t pid = -1;
            int why = count == expected_fds(message.value) ? 0 : truncated ? EMFILE : EINVAL;
            const int start = why == 0 ? start_in_view(view, message.value, received, &why) : -1;
            if (why == 0) {
                pid = fork();
                if (pid == 0) {
                    close(fd);
                    if (start >= 0 && dup2(start, received[count - 1]) < 0) {
                        send_on(received[0], kKeeperFailed, errno, 0);
                        _exit(0);
                    }
                    run_call(received, message.value, message.extra, child_signals, notes);
                }
                if (pid > 0) ++live;
                if (pid < 0) why = errno;
            }
            /* Descriptors the kernel could not hand over: this process's
             * limit (lowered by a process of the user) has no room. */
            if (pid < 0 && count > 0) send_on(received[0], kKeeperFailed, why, kFailedScope);
            /* The session keeper learns that the run is out of its hands,
             * or why it failed where not even the call's socket came. */
            send_on(fd, kKeeperCallPid, pid > 0 ? pid : count > 0 ? 0 : -why, live);
        }
        for (int i = 0; i < count; ++i) close(received[i]);
    }
}

struct PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
} __attribute__((packed));

/* Where a run's places begin among its descriptors, and how many it has. */
static int first_place(int flags) {
    return 4 + ((flags & kRunPassedFd) ? 1 : 0) + ((flags & kRunRuleset) ? 1 : 0);
}

static int place_count(int flags) {
    return ((flags >> kRunWritableShift) & kRunPlacesMask) + ((flags >> kRunKeptOutShift) & kRunPlacesMask);
}

static int place_bits(int flags) {
    return flags & ((kRunPlacesMask << kRunWritableShift) | (kRunPlacesMask << kRunKeptOutShift));
}

/* The places of a run as they are now; -1 when one cannot be looked at. */
static int read_places(int flags, const int* fds, int count, struct ScopePlace* places) {
    const int first = first_place(flags);
    const int places_count = place_count(flags);
    if (first + places_count > count) return -1;
    for (int i = 0; i < places_count; ++i) {
        struct stat seen;
        if (fstat(fds[first + i], &seen) != 0) return -1;
        places[i].device = seen.st_dev;
        places[i].inode = seen.st_ino;
    }
    return 0;
}

int scope_fits(const struct Scope* scope, int flags, const int* fds, int count) {
    if (place_bits(flags) != scope->place_flags) return 0;
    /* The view holds none of the host's mounts made or removed since. */
    if ((scope->made & kScopeMadeMountView) && host_mounts_changed()) return 0;
    struct ScopePlace places[2 * kRunPlacesMask];
    if (read_places(flags, fds, count, places) != 0) return 0;
    for (int i = 0; i < place_count(flags); ++i) {
        if (places[i].device != scope->places[i].device || places[i].inode != scope->places[i].inode) return 0;
    }
    return 1;
}

/* What the scoped process of a run with places makes before it confines
 * itself: the session's IPC namespace, then its mount view. 0, or the
 * errno with the step that failed above kFailedStepShift. */
static int make_session_namespaces(int flags, const int* places, int* made, struct ViewPlaces* view) {
    *made = 0;
    const int writable = (flags >> kRunWritableShift) & kRunPlacesMask;
    const int kept_out = (flags >> kRunKeptOutShift) & kRunPlacesMask;
    int error = 0;
    if (session_ipc < 0) {
        error = enter_session_ipc_namespace();
    } else if (setns(session_ipc, CLONE_NEWIPC) != 0) {
        error = errno;
    }
    if (error != 0) return (kFailedIpcNamespace << kFailedStepShift) | (error & 0xffff);
    *made |= kScopeMadeIpcNamespace;
    int step = 0;
    error = make_session_mount_view(places, writable, places + writable, kept_out, view->fds, &step);
    if (error != 0) {
        const int failed = step == kViewStepNamespace    ? kFailedMountNamespace
                           : step == kViewStepPlace      ? kFailedViewPlace
                           : step == kViewStepMountTable ? kFailedViewMountTable
                                                         : kFailedMountView;
        return (failed << kFailedStepShift) | (error & 0xffff);
    }
    view->count = writable;
    *made |= kScopeMadeMountView;
    return 0;
}

/* The scoped process's first word, waited for, and the descriptor it may
 * carry (in `*passed`, -1: none): the size of a word, or -1 where the
 * socket ended first. */
static ssize_t first_word(int fd, struct KeeperMessage* message, int* passed) {
    *passed = -1;
    for (;;) {
        struct pollfd ready = {fd, POLLIN, 0};
        (void)poll(&ready, 1, -1);
        int received[MAX_RUN_FDS];
        const int count = receive_run(fd, message, received, NULL);
        if (count == -2) continue;
        if (count < 0) return -1;
        for (int i = 0; i < count; ++i) {
            if (i == 0) {
                *passed = received[0];
            } else {
                close(received[i]);
            }
        }
        return (ssize_t)sizeof *message;
    }
}

int start_scope(int child_signals, int notes, struct Scope* scope, int flags, const int* fds, int count) {
    const int places = place_count(flags);
    if (read_places(flags, fds, count, scope->places) != 0) return EBADF;
    scope->place_flags = place_bits(flags);
    scope->made = 0;
    /* Watched from before the view is made: a mount the host makes later
     * is in no view of this scope, and the next call gets a new one. */
    if (places > 0) {
        if (host_mounts < 0) host_mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        host_mounts_changed();
    }
    /* Only the scopes: a layer that does not handle the right to move and
     * link files between folders refuses it, so this one handles it and
     * grants it everywhere, leaving it to each call's own rules. */
    struct ScopeAttr attr = {LANDLOCK_ACCESS_FS_REFER, 0, LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL};
    const int ruleset = (int)syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (ruleset < 0) return errno;
    {
        const int root = open("/", O_PATH | O_CLOEXEC);
        struct PathBeneathAttr rule = {LANDLOCK_ACCESS_FS_REFER, root};
        if (root < 0 || syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
            const int error = errno;
            if (root >= 0) close(root);
            close(ruleset);
            return error;
        }
        close(root);
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        const int error = errno;
        close(ruleset);
        return error;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(ruleset);
        close(ends[0]);
        close(ends[1]);
        return error;
    }
    if (pid == 0) {
        /* Nothing of the session keeper's, nor of the run at hand but the
         * places of its view. */
        int place_fds[2 * kRunPlacesMask];
        int keep[5 + 2 * kRunPlacesMask] = {ends[1], child_signals, ruleset, notes};
        for (int i = 0; i < places; ++i) keep[4 + i] = place_fds[i] = fds[first_place(flags) + i];
        if (session_ipc >= 0) keep[4 + places] = session_ipc;
        close_all_but(keep, 4 + places + (session_ipc >= 0 ? 1 : 0)); /* sorts `keep` */
        int error = 0;
        int made = 0;
        static struct ViewPlaces view;
        /* Made before any command runs: its waits hold whatever its
         * descriptor limit becomes. */
        const int set = wait_set(ends[1], child_signals);
        if (set < 0) error = errno;
        /* Before the domain: Landlock refuses every mount call within it.
         * Where the host means the calls to have them, a namespace that
         * cannot be made (a limit reached, a security module or seccomp
         * policy of the host) fails the scope, and the call with it: its
         * command never runs with less than the host was told. */
        if (error == 0 && places > 0) error = make_session_namespaces(flags, place_fds, &made, &view);
        for (int i = 0; i < view.count; ++i) view.places[i] = scope->places[i];
        for (int i = 0; i < places; ++i) close(place_fds[i]);
        /* The namespace it made goes to the session keeper with its word;
         * one it joined, the session keeper holds already. */
        const int made_ipc = error == 0 && session_ipc < 0 && (made & kScopeMadeIpcNamespace)
                                 ? open("/proc/self/ns/ipc", O_RDONLY | O_CLOEXEC)
                                 : -1;
        if (session_ipc >= 0) close(session_ipc);
        /* A session keyring of its own, empty: the host's, inherited so
         * far, is no longer the calls' to possess. The filter refuses them
         * every keyring call, and the view hides /proc/keys, which lists
         * what a user may view whatever keyring it holds; where the kernel
         * has no keyrings or refuses the call, they go on without. */
        if (error == 0) (void)syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, NULL, 0, 0, 0);
        if (error == 0 &&
            (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_landlock_restrict_self, ruleset, 0) != 0)) {
            error = errno;
        }
        close(ruleset);
        const struct KeeperMessage started = {kKeeperStarted, error, made};
        if (made_ipc < 0 || send_run(ends[1], &started, &made_ipc, 1) != 0)
            send_on(ends[1], kKeeperStarted, error, made);
        if (made_ipc >= 0) close(made_ipc);
        if (error != 0) _exit(0);
        scope_loop(ends[1], set, child_signals, notes, &view);
    }
    close(ruleset);
    close(ends[1]);
    struct KeeperMessage message;
    int passed = -1;
    const ssize_t got = first_word(ends[0], &message, &passed);
    if (passed >= 0 && session_ipc < 0 && got == (ssize_t)sizeof message && message.value == 0) {
        session_ipc = passed;
    } else if (passed >= 0) {
        close(passed);
    }
    /* A scoped process that failed has exited already (or is gone); one
     * whose pidfd cannot be had ends at the end of its socket. Either way
     * it is reaped here, and nothing signals it by its number. */
    const int pidfd = got == (ssize_t)sizeof message && message.value == 0 ? (int)syscall(SYS_pidfd_open, pid, 0) : -1;
    if (pidfd < 0) {
        const int error = got == (ssize_t)sizeof message && message.value != 0 ? message.value
                          : got == (ssize_t)sizeof message                     ? errno
                                                                               : ECHILD;
        close(ends[0]);
        while (waitpid(pid, NULL, __WALL) < 0 && errno == EINTR) {
        }
        return error;
    }
    scope->pid = pid;
    scope->pidfd = pidfd;
    scope->socket = ends[0];
    scope->made = message.extra;
    return 0;
}
