// pidfds: a process named by a descriptor rather than by a pid, which a new
// process may take once the old one is gone. For the platform's own files.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace orvex {

// A pidfd for `pid` (always close-on-exec), or -1 with errno set (ENOSYS
// where the kernel's headers know no pidfd).
inline int OpenPidfd(int pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? static_cast<int>(fd) : -1;
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Sends `signo` to the process `pidfd` names: true, or false with errno set
// (ESRCH once it has exited, even where its pid was taken again).
inline bool SignalThroughPidfd(int pidfd, int signo) {
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0) == 0;
#else
    (void)pidfd;
    (void)signo;
    errno = ENOSYS;
    return false;
#endif
}

}  // namespace orvex
