/* The session's mount view of session_mount_view.h, over the raw system
 * calls (the scoped process is a static program), with the mount API that
 * works on descriptors: a place is mounted on as the descriptor that was
 * checked, never by a path looked up again. */
#define _GNU_SOURCE
#include "session_mount_view.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/mount.h>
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
#define VIEW_MS_PRIVATE (1 << 18)

struct Place {
    char path[4096];
    dev_t device;
    ino_t inode;
    int kept_out;
    int given; /* its index among the writable places; -1: kept out */
    int clone; /* the tree at the place, detached, as it was; -1: none */
};

static int fail(int* step, int which) {
    const int error = errno != 0 ? errno : EINVAL;
    *step = which;
    return error;
}

/* The folder at `path` (from the root), reached name by name with no link
 * followed: -1 (errno set, ELOOP where a name is a link) when it cannot
 * be. A walk of its own, not openat2: a seccomp policy of the host may
 * refuse that call. */
static int open_no_links(const char* path) {
    char names[4096];
    if (strlen(path) >= sizeof names) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(names, path);
    int at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char* rest = names;
    while (at >= 0 && rest != NULL) {
        const char* name = rest;
        rest = strchr(rest, '/');
        if (rest != NULL) *rest++ = '\0';
        if (name[0] == '\0' || strcmp(name, ".") == 0) continue;
        const int next = openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        struct stat seen;
        if (next < 0 && error == ENOTDIR && fstatat(at, name, &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(seen.st_mode)) {
            error = ELOOP;
        }
        close(at);
        at = next;
        errno = error;
    }
    return at;
}

/* The place as the kernel names its descriptor: a path from the root. A
 * folder that was removed (no link left to it) is no place, whatever its
 * name says: a live folder's name may end in " (deleted)" too. */
static int describe_place(int fd, int given, struct Place* place) {
    struct stat seen;
    if (fstat(fd, &seen) != 0) return -1;
    if (!S_ISDIR(seen.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if (seen.st_nlink == 0) {
        errno = ESTALE;
        return -1;
    }
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, place->path, sizeof place->path - 1);
    if (length < 0) return -1;
    if (length == 0 || (size_t)length >= sizeof place->path - 1) {
        errno = ENAMETOOLONG;
        return -1;
    }
    place->path[length] = '\0';
    /* Outside the root: no path leads there. */
    if (place->path[0] != '/') {
        errno = ESTALE;
        return -1;
    }
    place->device = seen.st_dev;
    place->inode = seen.st_ino;
    place->kept_out = given < 0;
    place->given = given;
    place->clone = -1;
    return 0;
}

/* The place in this namespace as it stands now: the same folder as the
 * descriptor it was described from, or -1 with errno ESTALE. */
static int find_place(const struct Place* place) {
    const int fd = open_no_links(place->path);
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

/* One mount of the table: its ID, its parent's, where it is mounted and
 * its file system's type. */
struct Mount {
    long id;
    long parent;
    char* point;
    const char* type;
};

/* The mounts of `table` (split in place); NULL (errno set) when it holds a
 * line it cannot read. */
static struct Mount* split_mount_table(char* table, int* count) {
    int lines = 0;
    for (const char* at = table; *at != '\0'; ++at) lines += *at == '\n';
    struct Mount* mounts = calloc((size_t)lines + 1, sizeof *mounts);
    if (mounts == NULL) return NULL;
    *count = 0;
    char* line = table;
    while (*line != '\0') {
        char* end = strchr(line, '\n');
        if (end != NULL) *end = '\0';
        /* id parent major:minor root mount-point options [tags] - type ... */
        char* fields[5] = {NULL};
        char* rest = line;
        int taken = 0;
        while (taken < 5 && rest != NULL) {
            fields[taken++] = rest;
            rest = strchr(rest, ' ');
            if (rest != NULL) *rest++ = '\0';
        }
        char* separator = rest != NULL ? strstr(rest, " - ") : NULL;
        if (taken < 5 || separator == NULL) {
            free(mounts);
            errno = EINVAL;
            return NULL;
        }
        char* type = separator + 3;
        char* type_end = strchr(type, ' ');
        if (type_end != NULL) *type_end = '\0';
        unescape(fields[4]);
        struct Mount* mount = &mounts[(*count)++];
        mount->id = strtol(fields[0], NULL, 10);
        mount->parent = strtol(fields[1], NULL, 10);
        mount->point = fields[4];
        mount->type = type;
        line = end != NULL ? end + 1 : line + strlen(line);
    }
    return mounts;
}

static const struct Mount* mount_by_id(const struct Mount* mounts, int count, long id) {
    for (int i = 0; i < count; ++i)
        if (mounts[i].id == id) return &mounts[i];
    return NULL;
}

/* Whether `inner` is the folder `outer` or lies within it. */
static int within(const char* inner, const char* outer) {
    const size_t length = strlen(outer);
    if (strncmp(inner, outer, length) != 0) return 0;
    return inner[length] == '\0' || inner[length] == '/' || (length > 0 && outer[length - 1] == '/');
}

/* Whether the table puts another mount over `which` or over a folder on
 * the way to it, or over its parent so: no path leads to it then. Known by
 * the mounts' IDs; a name counts only within the one mount both lie on. */
static int hidden(const struct Mount* mounts, int count, const struct Mount* which) {
    for (int depth = 0; which != NULL && depth < count; ++depth) {
        for (int i = 0; i < count; ++i) {
            const struct Mount* other = &mounts[i];
            if (other == which || other->id == other->parent) continue;
            if (other->parent == which->id && strcmp(other->point, which->point) == 0) return 1;
            if (other->parent == which->parent && within(which->point, other->point)) return 1;
        }
        which = which->parent == which->id ? NULL : mount_by_id(mounts, count, which->parent);
    }
    return 0;
}

/* The root of the mount `which`, reached by its mount point with no link
 * followed and known by its mount ID: 1 with `*root` set; 0 where other
 * mounts hide it (no path leads to it, none of a command's either); -1
 * (errno set, ESTALE where its name leads to another mount, or to none,
 * and nothing hides it). */
static int reach_mount(const struct Mount* mounts, int count, const struct Mount* which, int* root) {
    *root = open_no_links(which->point);
    const int walked = *root >= 0;
    struct statx seen;
    int error = errno;
    if (walked && (statx(*root, "", AT_EMPTY_PATH, STATX_MNT_ID, &seen) != 0 || !(seen.stx_mask & STATX_MNT_ID))) {
        error = errno != 0 ? errno : ENOSYS;
        close(*root);
        errno = error;
        return -1;
    }
    if (walked && (long)seen.stx_mnt_id == which->id) return 1;
    if (walked) close(*root);
    *root = -1;
    if (hidden(mounts, count, which)) return 0;
    errno = !walked && error != ENOENT && error != ENOTDIR && error != ELOOP ? error : ESTALE;
    return -1;
}

/* Over a proc file system's keys, an empty file (a bind of /dev/null):
 * that file lists every key its reader may view, the host's of the same
 * user among them, whatever session keyring the reader holds. */
static int hide_keys(int proc_root) {
    const int keys = openat(proc_root, "keys", O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (keys < 0) return errno == ENOENT ? 0 : -1;
    const int empty = (int)syscall(SYS_open_tree, AT_FDCWD, "/dev/null", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    const int moved = empty < 0 ? -1
                                : (int)syscall(SYS_move_mount, empty, "", keys, "",
                                               MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH);
    const int error = errno;
    if (empty >= 0) close(empty);
    close(keys);
    errno = error;
    return moved;
}

/* Over every mqueue file system of the table, one of the caller's IPC
 * namespace, so that a queue of the host's is named nowhere; over every
 * proc file system's keys, an empty file. */
static int own_mounts(int* step) {
    char* table = read_mount_table();
    if (table == NULL) return fail(step, kViewStepMounts);
    int count = 0;
    struct Mount* mounts = split_mount_table(table, &count);
    if (mounts == NULL) {
        free(table);
        return fail(step, kViewStepMountTable);
    }
    int error = 0;
    for (int i = 0; error == 0 && i < count; ++i) {
        const int queues = strcmp(mounts[i].type, "mqueue") == 0;
        if (!queues && strcmp(mounts[i].type, "proc") != 0) continue;
        int root = -1;
        const int reached = reach_mount(mounts, count, &mounts[i], &root);
        if (reached < 0) error = fail(step, errno == ESTALE ? kViewStepMountTable : kViewStepMounts);
        if (reached <= 0) continue;
        char through[64];
        snprintf(through, sizeof through, "/proc/self/fd/%d", root);
        const int done = queues ? (int)syscall(SYS_mount, "mqueue", through, "mqueue",
                                               (unsigned long)(VIEW_MS_NOSUID | VIEW_MS_NODEV | VIEW_MS_NOEXEC), NULL)
                                : hide_keys(root);
        if (done != 0) error = fail(step, kViewStepMounts);
        close(root);
    }
    free(mounts);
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
    /* Private: what the host mounts later never comes here, writable or
     * not (a view that needs it is made anew), and nothing mounted here
     * goes back. */
    if (syscall(SYS_mount, NULL, "/", NULL, (unsigned long)(VIEW_MS_REC | VIEW_MS_PRIVATE), NULL) != 0) {
        return fail(step, kViewStepMounts);
    }
    int error = own_mounts(step);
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
                            int* view_writable, int* step) {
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
        if (describe_place(is_kept_out ? kept_out[i - writable_count] : writable[i], is_kept_out ? -1 : i,
                           &places[i]) != 0) {
            return fail(step, kViewStepPlace);
        }
    }
    qsort(places, (size_t)count, sizeof places[0], by_length);
    errno = 0;
    const int error = build_view(places, count, step);
    /* A writable place's tree, now mounted at the place, is the place in
     * the view: the caller keeps it. */
    for (int i = 0; i < count; ++i) {
        if (error == 0 && places[i].given >= 0) {
            view_writable[places[i].given] = places[i].clone;
        } else if (places[i].clone >= 0) {
            close(places[i].clone);
        }
        places[i].clone = -1;
    }
    return error;
}
