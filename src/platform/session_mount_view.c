/* The session's mount view of session_mount_view.h, over the raw system
 * calls (the scoped process is a static program), with the mount API that
 * works on descriptors: a place is mounted on as the descriptor that was
 * checked, never by a path looked up again. */
#define _GNU_SOURCE
#include "session_mount_view.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define MAX_PLACES 16
/* MS_* of <sys/mount.h>, which does not go with <linux/mount.h>. */
#define VIEW_MS_NOSUID 2
#define VIEW_MS_NODEV 4
#define VIEW_MS_NOEXEC 8
#define VIEW_MS_REC 16384
#define VIEW_MS_SLAVE (1 << 19)

struct Place {
    char path[4096];
    dev_t device;
    ino_t inode;
    int kept_out;
    int clone; /* the tree at the place, detached, as it was; -1: none */
};

static int fail(int* step, int which) {
    const int error = errno != 0 ? errno : EINVAL;
    *step = which;
    return error;
}

/* The folder at `path`, reached with no link on the way: -1 (errno set)
 * when it cannot be. */
static int open_no_links(const char* path, int directory) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return (int)syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
}

/* The place as the kernel names its descriptor: a path from the root with
 * no link in it. A folder that was removed, or lies outside the root, has
 * no such path. */
static int describe_place(int fd, int kept_out, struct Place* place) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, place->path, sizeof place->path - 1);
    if (length <= 0 || (size_t)length >= sizeof place->path - 1) return -1;
    place->path[length] = '\0';
    static const char deleted[] = " (deleted)";
    if (place->path[0] != '/' ||
        ((size_t)length >= sizeof deleted - 1 && strcmp(place->path + length - (sizeof deleted - 1), deleted) == 0)) {
        errno = ESTALE;
        return -1;
    }
    struct stat seen;
    if (fstat(fd, &seen) != 0) return -1;
    if (!S_ISDIR(seen.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    place->device = seen.st_dev;
    place->inode = seen.st_ino;
    place->kept_out = kept_out;
    place->clone = -1;
    return 0;
}

/* The place in this namespace as it stands now: the same folder as the
 * descriptor it was described from, or -1 with errno ESTALE. */
static int find_place(const struct Place* place) {
    const int fd = open_no_links(place->path, 1);
    if (fd < 0) return -1;
    struct stat seen;
    if (fstat(fd, &seen) != 0 || seen.st_dev != place->device || seen.st_ino != place->inode) {
        close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

/* /proc/self/mountinfo, whole, NUL-terminated; NULL (errno set) when it
 * cannot be read. */
static char* read_mount_table(void) {
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NULL;
    size_t size = 0;
    size_t capacity = 65536;
    char* text = malloc(capacity);
    for (;;) {
        if (text == NULL) break;
        if (size + 1 >= capacity) {
            char* larger = realloc(text, capacity * 2);
            if (larger == NULL) {
                free(text);
                text = NULL;
                break;
            }
            text = larger;
            capacity *= 2;
        }
        const ssize_t got = read(fd, text + size, capacity - size - 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            free(text);
            text = NULL;
            break;
        }
        if (got == 0) {
            text[size] = '\0';
            break;
        }
        size += (size_t)got;
    }
    const int error = errno;
    close(fd);
    if (text == NULL) errno = error != 0 ? error : ENOMEM;
    return text;
}

/* A field of the mount table, its octal escapes (\040 and the like)
 * undone, in place. */
static void unescape(char* field) {
    char* out = field;
    for (const char* in = field; *in != '\0'; ++in) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
            in[3] <= '7') {
            *out++ = (char)((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 3;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
}

/* Over every mqueue file system of the table, one of the caller's IPC
 * namespace: a queue of the host's is then named nowhere. */
static int own_queue_mounts(int* step) {
    char* table = read_mount_table();
    if (table == NULL) return fail(step, kViewStepMounts);
    int error = 0;
    char* line = table;
    while (error == 0 && *line != '\0') {
        char* end = strchr(line, '\n');
        if (end != NULL) *end = '\0';
        /* id parent major:minor root mount-point options [tags] - type ... */
        char* fields[5] = {NULL};
        char* rest = line;
        int count = 0;
        while (count < 5 && rest != NULL) {
            fields[count++] = rest;
            rest = strchr(rest, ' ');
            if (rest != NULL) *rest++ = '\0';
        }
        char* separator = rest != NULL ? strstr(rest, " - ") : NULL;
        if (count == 5 && separator != NULL && strncmp(separator + 3, "mqueue ", 7) == 0) {
            unescape(fields[4]);
            const int target = open_no_links(fields[4], 1);
            char through[64];
            if (target >= 0) snprintf(through, sizeof through, "/proc/self/fd/%d", target);
            if (target < 0 || syscall(SYS_mount, "mqueue", through, "mqueue",
                                      (unsigned long)(VIEW_MS_NOSUID | VIEW_MS_NODEV | VIEW_MS_NOEXEC), NULL) != 0) {
                error = fail(step, kViewStepMounts);
            }
            if (target >= 0) close(target);
        }
        line = end != NULL ? end + 1 : line + strlen(line);
    }
    free(table);
    return error;
}

static int set_read_only(int dirfd, const char* path, unsigned int flags) {
    struct mount_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.attr_set = MOUNT_ATTR_RDONLY;
    return (int)syscall(SYS_mount_setattr, dirfd, path, flags | AT_RECURSIVE, &attr, sizeof attr);
}

static int build_view(struct Place* places, int count, int* step) {
    if (unshare(CLONE_NEWNS) != 0) return fail(step, kViewStepNamespace);
    /* What the host mounts later still comes here; nothing mounted here
     * goes back. */
    if (syscall(SYS_mount, NULL, "/", NULL, (unsigned long)(VIEW_MS_REC | VIEW_MS_SLAVE), NULL) != 0) {
        return fail(step, kViewStepMounts);
    }
    int error = own_queue_mounts(step);
    if (error != 0) return error;
    /* Each place's tree as it is (its mounts' flags, read-only ones
     * included), taken before the rest becomes read-only. */
    for (int i = 0; i < count; ++i) {
        const int target = find_place(&places[i]);
        if (target < 0) return fail(step, kViewStepPlace);
        places[i].clone =
            (int)syscall(SYS_open_tree, target, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE);
        close(target);
        if (places[i].clone < 0) return fail(step, kViewStepMounts);
    }
    /* Only the read-only bit changes: nosuid, nodev, noexec and the atime
     * flags of each mount stay as they are. */
    if (set_read_only(AT_FDCWD, "/", 0) != 0) return fail(step, kViewStepMounts);
    /* Outer places first, so that a writable place in a kept-out one (a
     * workspace in the base directory) comes back over it. */
    for (int i = 0; i < count; ++i) {
        const int target = find_place(&places[i]);
        if (target < 0) return fail(step, kViewStepPlace);
        const int moved = (int)syscall(SYS_move_mount, places[i].clone, "", target, "",
                                       MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH);
        close(target);
        if (moved != 0) return fail(step, kViewStepMounts);
        if (places[i].kept_out && set_read_only(places[i].clone, "", AT_EMPTY_PATH) != 0) {
            return fail(step, kViewStepMounts);
        }
    }
    return 0;
}

static int by_length(const void* a, const void* b) {
    const struct Place* left = a;
    const struct Place* right = b;
    const size_t left_length = strlen(left->path);
    const size_t right_length = strlen(right->path);
    if (left_length != right_length) return left_length < right_length ? -1 : 1;
    /* A place both kept out and writable stays writable. */
    return right->kept_out - left->kept_out;
}

int make_session_mount_view(const int* writable, int writable_count, const int* kept_out, int kept_out_count,
                            int* step) {
    *step = 0;
    if (writable_count < 0 || kept_out_count < 0 || writable_count + kept_out_count > MAX_PLACES) {
        *step = kViewStepPlace;
        return EINVAL;
    }
    static struct Place places[MAX_PLACES];
    const int count = writable_count + kept_out_count;
    for (int i = 0; i < count; ++i) {
        const int is_kept_out = i >= writable_count;
        errno = 0;
        if (describe_place(is_kept_out ? kept_out[i - writable_count] : writable[i], is_kept_out, &places[i]) != 0) {
            return fail(step, kViewStepPlace);
        }
    }
    qsort(places, (size_t)count, sizeof places[0], by_length);
    errno = 0;
    const int error = build_view(places, count, step);
    for (int i = 0; i < count; ++i) {
        if (places[i].clone >= 0) close(places[i].clone);
        places[i].clone = -1;
    }
    return error;
}
