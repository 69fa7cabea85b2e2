// A TCP listener on 127.0.0.1 that a child process connects back to, and the
// check that a connection really comes from that child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace orvex {

// Listens on 127.0.0.1 with a port the system picks. Any local program can
// reach such a port, so connections are accepted only from a socket that the
// expected process holds open (AcceptFrom). Not thread-safe; one owner.
class LoopbackListener {
public:
    using Clock = std::chrono::steady_clock;

    LoopbackListener() = default;
    ~LoopbackListener() { Close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Binds 127.0.0.1 port 0 (address reuse on, backlog 1). False with the
    // reason in `error` when any step fails; nothing stays open then.
    bool Open(std::string* error);
    // The bound port; 0 when not open.
    int Port() const { return port_; }
    bool IsOpen() const { return fd_ >= 0; }
    void Close();

    // Accepts connections until one comes from process `owner`, the deadline
    // passes, or `give_up` (checked about every 100 ms; may be empty) turns
    // true. A connection from anyone else is closed and reported through
    // `on_refused` with the reason, and the wait goes on. Returns the
    // connected descriptor (the caller owns it), or -1.
    int AcceptFrom(pid_t owner, Clock::time_point deadline, const std::function<bool()>& give_up,
                   const std::function<void(const std::string&)>& on_refused);

private:
    int fd_ = -1;
    int port_ = 0;
};

// Whether process `owner` holds open the socket at the far end of the
// loopback connection `fd`. Linux: the peer's address names a row of
// /proc/net/tcp, whose inode must appear as "socket:[inode]" among
// /proc/<owner>/fd. Anything that cannot be checked counts as not owned;
// `why` then says what failed.
bool PeerSocketOwnedBy(int fd, pid_t owner, std::string* why);

}  // namespace orvex
