// Line-oriented I/O on a connected stream socket: poll for readiness,
// MSG_NOSIGNAL on every send, EINTR retried.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvex {

using SteadyTime = std::chrono::steady_clock::time_point;

// Closes a socket descriptor, ignoring -1.
void CloseSocket(int fd);

// Sends all of `data` before the deadline. A closed peer fails with EPIPE,
// never with SIGPIPE. False on failure or time-out.
bool SendAll(int fd, std::string_view data, SteadyTime deadline);

// How a ReadLine ended.
enum class LineEnd {
    LineFeed,  // a complete line; the line feed is not kept
    Closed,    // the peer closed the connection, or the receive failed
    TimedOut,  // the deadline passed first
    TooLong,   // the line grew past the cap
};

// Reads lines from one socket through a buffer. Bytes after a line's line
// feed stay in the buffer for the next ReadLine, exactly as they would stay
// in the socket with byte-by-byte reads. One reader per connection; Reset it
// when the connection changes.
class SocketLineReader {
public:
    // Appends to `line` until a line feed, the deadline, the peer's close or
    // more than `cap` bytes. Whatever was read before the end is in `line`.
    LineEnd ReadLine(int fd, SteadyTime deadline, size_t cap, std::string* line);
    void Reset() {
        buffer_.clear();
        start_ = 0;
    }

private:
    std::string buffer_;
    size_t start_ = 0;  // first unread byte of buffer_
};

}  // namespace orvex
