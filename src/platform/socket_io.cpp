// Socket line I/O over poll and recv/send.
#include "platform/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvex {

namespace {

// Whole milliseconds left before the deadline, truncated; 0 or less when
// it has passed.
long long RemainingMs(SteadyTime deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
        .count();
}

// Waits for `events` on fd. 1 ready, 0 time-out, -1 error or hang-up without
// the wanted event.
int WaitFor(int fd, short events, SteadyTime deadline) {
    for (;;) {
        const long long left = RemainingMs(deadline);
        if (left <= 0) return 0;
        pollfd pfd{fd, events, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        if (rc == 0) continue;  // re-check the deadline: poll may wake a little early
        if (pfd.revents & events) return 1;
        // POLLHUP with data still readable reports POLLIN too; reaching here
        // means there is nothing more to read or write.
        return -1;
    }
}

constexpr size_t kReadChunk = 256 * 1024;

}  // namespace

void CloseSocket(int fd) {
    if (fd >= 0) ::close(fd);
}

bool SendAll(int fd, std::string_view data, SteadyTime deadline) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitFor(fd, POLLOUT, deadline) != 1) return false;
            continue;
        }
        return false;
    }
    return true;
}

LineEnd SocketLineReader::ReadLine(int fd, SteadyTime deadline, size_t cap, std::string* line) {
    for (;;) {
        if (start_ < buffer_.size()) {
            const size_t newline = buffer_.find('\n', start_);
            const size_t end = newline == std::string::npos ? buffer_.size() : newline;
            // One byte beyond the cap is taken, as a byte-by-byte reader
            // would, so that an over-long line is recognisable as one.
            const size_t room = cap + 1 > line->size() ? cap + 1 - line->size() : 0;
            const size_t take = std::min(end - start_, room);
            line->append(buffer_, start_, take);
            start_ += take;
            if (line->size() > cap) return LineEnd::TooLong;
            if (newline != std::string::npos && start_ == newline) {
                ++start_;
                return LineEnd::LineFeed;
            }
        }
        buffer_.clear();
        start_ = 0;
        const int ready = WaitFor(fd, POLLIN, deadline);
        if (ready == 0) return LineEnd::TimedOut;
        if (ready < 0) return LineEnd::Closed;
        buffer_.resize(kReadChunk);
        ssize_t n;
        do {
            n = ::recv(fd, buffer_.data(), kReadChunk, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            buffer_.clear();
            continue;
        }
        if (n <= 0) {
            buffer_.clear();
            return LineEnd::Closed;
        }
        buffer_.resize(static_cast<size_t>(n));
    }
}

}  // namespace orvex
