/* The view of the machine a session's confined calls run in, where the
 * keeper holds CAP_SYS_ADMIN: a mount namespace of the scoped process's in
 * which every mount is read-only except the places a confined command may
 * write, so that no program of a confined call changes the mode, owner,
 * attributes or times of a file elsewhere (Landlock has no say over them),
 * in which every mqueue file system is that of the session's own IPC
 * namespace, and in which /proc/keys lists no key. Plain C: the scoped
 * process (a static C program) calls it. */
#ifndef ORVEX_PLATFORM_SESSION_MOUNT_VIEW_H
#define ORVEX_PLATFORM_SESSION_MOUNT_VIEW_H

/* Where making the view failed, for the caller's report. */
enum {
    kViewStepNamespace = 1, /* unshare(CLONE_NEWNS) */
    kViewStepMounts = 2,    /* a mount call in the new namespace */
    kViewStepPlace = 3,     /* a place is gone or not the one it was (ESTALE), or a link lies on its way */
    kViewStepMountTable = 4 /* a mount of the table is not where the table names it */
};

/* Run by the scoped process after it entered the session's IPC namespace
 * and before it confines itself (Landlock refuses every mount call to a
 * process in a domain that handles file access). `writable`: descriptors
 * (O_PATH, opened in the host's namespace) of the places that stay as they
 * are (each mount beneath them keeps its flags, read-only ones included);
 * `kept_out`: places within those that become read-only again (the
 * engine's state in a workspace that holds it); a writable place within a
 * kept-out one stays writable. Every other mount becomes read-only, keeping
 * its other flags. The view is private: nothing the host mounts or
 * unmounts later shows in it, and nothing mounted in it reaches the host.
 * Each place is found in the new namespace by the path the kernel gives
 * its descriptor, with no link followed on the way, and must be the same
 * folder; a folder that was removed is no place. Mounts of the table are
 * found by their mount ID, never by the text of their names alone.
 * `view_writable` gets, for each writable place, a descriptor of it in the
 * view (O_PATH, close-on-exec), for a call's starting folder. 0, or the
 * errno of the step that failed, with the step in `*step`. */
int make_session_mount_view(const int* writable, int writable_count, const int* kept_out, int kept_out_count,
                            int* view_writable, int* step);

#endif
