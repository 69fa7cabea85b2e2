/*
 * Owns the read end of a child's output pipe as a move-only descriptor and reads it without
 * blocking. MakeOutputPipe creates the pipe first. WaitForPipes then polls several readers at
 * once, and ReadSome drains each reader it marks ready; both friends reach the descriptor
 * directly.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/file.h"

namespace orvex {

PipeReader::~PipeReader() { Close(); }

PipeReader::PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        Close();
        // Exchanging leaves the source at -1, so its destructor closes nothing.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void PipeReader::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

PipeReader::State PipeReader::ReadSome(char* buffer, size_t size, size_t* got) {
    *got = 0;
    for (;;) {
        const ssize_t r = ::read(fd_, buffer, size);
        if (r > 0) {
            *got = static_cast<size_t>(r);
            return State::Open;
        }
        if (r == 0) return State::Closed;
        if (errno == EINTR) continue;
        // An empty pipe that still has writers is reported as Open with *got 0.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return State::Open;
        return State::Failed;
    }
}

std::optional<size_t> PipeReader::Available() const {
    int available = 0;
    if (::ioctl(fd_, FIONREAD, &available) != 0) return std::nullopt;
    // A negative count from the ioctl is reported as 0.
    return available > 0 ? static_cast<size_t>(available) : 0;
}

bool MakeOutputPipe(PipeReader& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    // The old read end is closed only after pipe2 succeeds, so a failure leaves read_end as it
    // was.
    read_end.Close();
    read_end.fd_ = fds[0];
    write_end.reset(fds[1]);
    const int flags = ::fcntl(fds[0], F_GETFL);
    // Only the read end becomes non-blocking. If fcntl fails, both new ends are still stored and
    // owned.
    return flags >= 0 && ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) == 0;
}

bool WaitForPipes(PipeReader* const* pipes, bool* ready, size_t count, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        fds[i] = pollfd{pipes[i]->fd_, POLLIN, 0};
        ready[i] = false;
    }
    const int rc = ::poll(fds.data(), static_cast<nfds_t>(count), static_cast<int>(timeout.count()));
    // An interrupted poll returns true with every ready flag already cleared above.
    if (rc < 0) return errno == EINTR;
    // A timeout (rc 0) marks nothing. Hang-up and error count as ready, so ReadSome can report
    // Closed or Failed.
    for (size_t i = 0; rc > 0 && i < count; ++i) {
        ready[i] = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    return true;
}

}  // namespace orvex
