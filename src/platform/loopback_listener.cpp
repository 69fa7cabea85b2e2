// Loopback listener and the peer-process check through /proc.
#include "platform/loopback_listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace orvex {

namespace {

// Fills `out` with the local address (getsockname) or the remote one (getpeername). It returns
// false when the call fails or the family is not IPv4, so an IPv6 connection never passes the peer
// check.
bool AddressOf(int fd, bool peer, sockaddr_in* out) {
    socklen_t len = sizeof(*out);
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(out), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(out), &len);
    return rc == 0 && out->sin_family == AF_INET;
}

// The inode of the socket whose local end is `local` and remote end `remote`,
// from the kernel's table of IPv4 TCP sockets; 0 when there is no such row.
unsigned long SocketInode(const sockaddr_in& local, const sockaddr_in& remote) {
    // A table that cannot be opened makes the first getline fail, so the loop never runs and the
    // result is 0.
    std::ifstream table("/proc/net/tcp");
    std::string row;
    std::getline(table, row);  // column titles
    while (std::getline(table, row)) {
        unsigned int local_addr = 0, local_port = 0, remote_addr = 0, remote_port = 0;
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(row.c_str(), " %*d: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %*u %*u %lu", &local_addr,
                        &local_port, &remote_addr, &remote_port, &inode) != 5) {
            // A header or malformed row that does not yield all five fields is skipped.
            continue;
        }
        // Addresses are printed as the raw network-order word, ports in host order.
        if (local_addr == local.sin_addr.s_addr && local_port == ntohs(local.sin_port) &&
            remote_addr == remote.sin_addr.s_addr && remote_port == ntohs(remote.sin_port) && inode != 0) {
            // Rows with inode 0 are passed over, which keeps 0 free to mean "not found" to the
            // caller.
            return inode;
        }
    }
    return 0;
}

// Scans the symlinks in /proc/<owner>/fd for the text the kernel gives a socket. For inode 48213
// it looks for "socket:[48213]".
bool ProcessHoldsSocket(pid_t owner, unsigned long inode, std::string* why) {
    const std::string dir = "/proc/" + std::to_string(owner) + "/fd";
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
        if (why) *why = "cannot list " + dir + ": " + std::strerror(errno);
        return false;
    }
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    while (dirent* entry = ::readdir(listing)) {
        // Skips "." and "..", which are not descriptors.
        if (entry->d_name[0] == '.') continue;
        // readlink does not add a terminator, so the string is built from the returned length n. A
        // target longer than 63 bytes is cut short and cannot match.
        char target[64];
        const std::string link = dir + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        if (std::string(target, static_cast<size_t>(n)) == wanted) {
            found = true;
            break;
        }
    }
    ::closedir(listing);
    // A failed opendir has already set `why`, so `why` is written here only when the scan finished
    // without a match.
    if (!found && why) *why = "the connecting socket is not held by process " + std::to_string(owner);
    return found;
}

}  // namespace

// Runs four steps in order: owner, addresses, inode, descriptor scan. Each failing step sets `why`
// and returns false, so nothing unverified counts as owned.
bool PeerSocketOwnedBy(int fd, pid_t owner, std::string* why) {
    if (owner <= 0) {
        if (why) *why = "no process to check against";
        return false;
    }
    sockaddr_in ours{};
    sockaddr_in theirs{};
    if (!AddressOf(fd, false, &ours) || !AddressOf(fd, true, &theirs)) {
        if (why) *why = "cannot read the connection's addresses";
        return false;
    }
    // The peer's row has the addresses the other way round.
    const unsigned long inode = SocketInode(theirs, ours);
    if (inode == 0) {
        if (why) *why = "the connecting socket is not in /proc/net/tcp";
        return false;
    }
    return ProcessHoldsSocket(owner, inode, why);
}

bool LoopbackListener::Open(std::string* error) {
    // Releases any socket from an earlier Open before making a new one.
    Close();
    // The message reads errno before Close runs, since close could change errno.
    const auto fail = [&](const char* step) {
        if (error) *error = std::string(step) + ": " + std::strerror(errno);
        Close();
        return false;
    };
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail("socket");
    const int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return fail("setsockopt");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads it back into port_.
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind");
    if (::listen(fd_, 1) != 0) return fail("listen");
    sockaddr_in bound{};
    if (!AddressOf(fd_, false, &bound)) return fail("getsockname");
    port_ = ntohs(bound.sin_port);
    return true;
}

void LoopbackListener::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    port_ = 0;
}

int LoopbackListener::AcceptFrom(pid_t owner, Clock::time_point deadline, const std::function<bool()>& give_up,
                                 const std::function<void(const std::string&)>& on_refused) {
    // A listener that is not open returns -1 at once.
    if (fd_ < 0) return -1;
    for (;;) {
        if (give_up && give_up()) return -1;
        const auto now = Clock::now();
        if (now >= deadline) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd pfd{fd_, POLLIN, 0};
        // The wait is clamped to 1–100 ms, so give_up is polled at least every 100 ms. For
        // example, 350 ms left waits 100 ms, and 0.4 ms left (count 0) still waits 1 ms.
        const int rc = ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(left, 1, 100)));
        // EINTR falls through to the rc <= 0 check and loops again, like a timeout.
        if (rc < 0 && errno != EINTR) return -1;
        if (rc <= 0) continue;
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            // These errors mean the queued connection vanished or the wait was interrupted, so
            // waiting continues until the deadline.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return -1;
        }
        std::string why;
        // From here on the caller owns `conn` and must close it.
        if (PeerSocketOwnedBy(conn, owner, &why)) return conn;
        ::close(conn);
        // The refused descriptor is already closed when on_refused runs; it receives only the
        // reason text.
        if (on_refused) on_refused(why);
    }
}

}  // namespace orvex
