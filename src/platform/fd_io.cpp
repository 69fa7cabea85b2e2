/*
 * Loops reads and writes over short transfers and EINTR, waiting with poll in time slices so that
 * a caller's keep_going predicate is asked between waits. ReadExactly polls before every read,
 * whereas write_all writes first and polls only after EAGAIN. MakeStreamNonBlocking and
 * IgnoreSigpipeInProcess prepare the descriptor and the process so that such writes wait in slices
 * or fail with EPIPE instead of blocking or ending the process.
 */
#include "platform/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvex {

ReadOutcome ReadExactly(int fd, char* data, size_t size, const std::function<bool()>& keep_going,
                        int slice_ms) {
    size_t done = 0;
    while (done < size) {
        // keep_going is asked before every wait, the first included, so a false answer stops even
        // a read that could finish at once.
        if (!keep_going()) return ReadOutcome::Stopped;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, slice_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return ReadOutcome::Error;
        }
        // A slice that times out loops back to ask keep_going again.
        if (ready == 0) continue;
        ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return ReadOutcome::Error;
        }
        if (n == 0) return ReadOutcome::End;
        done += static_cast<size_t>(n);
    }
    return ReadOutcome::Done;
}

namespace {

// Without `keep_going` it waits for room as long as it takes.
bool write_all(int fd, const char* data, size_t size, const std::function<bool()>* keep_going, int slice_ms) {
    size_t done = 0;
    while (done < size) {
        if (keep_going && !(*keep_going)()) return false;
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A non-blocking descriptor with no room waits up to slice_ms for POLLOUT and then
            // tries again; the poll's result is not checked, since the next write tells.
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, slice_ms);
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Without keep_going, EAGAIN still waits in 100 ms slices, looping until room appears or the write
// fails.
bool WriteFully(int fd, const char* data, size_t size) { return write_all(fd, data, size, nullptr, 100); }

bool WriteFully(int fd, const char* data, size_t size, const std::function<bool()>& keep_going, int slice_ms) {
    return write_all(fd, data, size, &keep_going, slice_ms);
}

bool MakeStreamNonBlocking(int fd) {
    struct stat st {};
    // Only FIFOs and sockets qualify, and F_SETFL is skipped when O_NONBLOCK is already set.
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return (flags & O_NONBLOCK) || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void IgnoreSigpipeInProcess() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace orvex
