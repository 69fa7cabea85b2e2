#include "platform/fd_io.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace orvex {

ReadOutcome ReadExactly(int fd, char* data, size_t size, const std::function<bool()>& keep_going,
                        int slice_ms) {
    size_t done = 0;
    while (done < size) {
        if (!keep_going()) return ReadOutcome::Stopped;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, slice_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return ReadOutcome::Error;
        }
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

bool WriteFully(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void IgnoreSigpipeInProcess() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace orvex
