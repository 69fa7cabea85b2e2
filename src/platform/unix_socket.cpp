/*
 * Decides where a named pipe's socket file lives and binds a listener there. PipeSocketPath tries
 * four sources in order: an absolute name, the override variable, the runtime directory, and a
 * per-uid folder under /tmp. checked_socket_path refuses a directory that IsPrivateDirectory
 * rejects, or a path that is too long. UnixListener::Bind first takes an exclusive flock on the
 * sibling ".lock" file, then binds, removing a stale socket at most once. It records the file's
 * device and inode so the destructor unlinks only its own file. fail closes whichever descriptors
 * are open and records the error.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace orvex {

namespace fs = std::filesystem;

bool IsPrivateDirectory(const fs::path& dir, std::string* why) {
    struct stat st {};
    auto reject = [&](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    // lstat, not stat, so a symlink to a private directory is rejected as "not a directory".
    if (::lstat(dir.c_str(), &st) != 0) return reject(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return reject("not a directory");
    if (st.st_uid != ::geteuid()) return reject("owned by another user");
    // 077 covers every group and other bit: mode 0700 passes, 0750 or 0701 fails.
    if ((st.st_mode & 077) != 0) return reject("open to other users");
    return true;
}

namespace {

fs::path checked_socket_path(const fs::path& dir, const std::string& name) {
    std::string why;
    if (!IsPrivateDirectory(dir, &why)) {
        throw std::runtime_error("pipe directory " + dir.string() + " refused: " + why);
    }
    fs::path path = dir / (name + ".sock");
    // The 107-byte limit leaves room for the terminating NUL inside sun_path.
    if (path.native().size() > kMaxSocketPathBytes) {
        throw std::runtime_error("pipe socket path too long: " + path.string());
    }
    return path;
}

// An unset, relative or non-private runtime directory is skipped, so PipeSocketPath falls through
// to /tmp.
bool usable_runtime_dir(const char* value) {
    return value != nullptr && value[0] == '/' && IsPrivateDirectory(value);
}

// Fills a sockaddr_un; false when the path does not fit.
bool make_address(const fs::path& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    const std::string& text = path.native();
    // ">=" keeps at least one zero byte after the path, because the memset already cleared
    // sun_path.
    if (text.size() >= sizeof(addr->sun_path)) return false;
    std::memcpy(addr->sun_path, text.data(), text.size());
    return true;
}

// 0 when something accepts connections at `path`, else the connect errno.
int probe_connect(const fs::path& path) {
    sockaddr_un addr{};
    if (!make_address(path, &addr)) return ENAMETOOLONG;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int err = 0;
    // Only EINTR retries the connect; ECONNREFUSED is the result Bind reads as a stale socket
    // file.
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
    }
    ::close(fd);
    return err;
}

}  // namespace

fs::path PipeSocketPath(const std::string& name) {
    // An absolute name gets no private-directory check, only the length check.
    if (!name.empty() && name.front() == '/') {
        fs::path path(name);
        if (path.native().size() > kMaxSocketPathBytes) {
            throw std::runtime_error("pipe socket path too long: " + name);
        }
        return path;
    }
    // A name containing '/' would place the socket outside the chosen directory, so it is refused,
    // like an empty name.
    if (name.empty() || name.find('/') != std::string::npos) {
        throw std::runtime_error("invalid pipe name: " + name);
    }
    if (const char* dir = std::getenv(kPipeDirOverrideEnv); dir != nullptr && dir[0] != '\0') {
        return checked_socket_path(dir, name);
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); usable_runtime_dir(runtime)) {
        return checked_socket_path(runtime, name);
    }
    // For example, name "agent" under euid 1000 gives /tmp/agent-1000/agent.sock.
    const fs::path dir = fs::path("/tmp") / (name + "-" + std::to_string(::geteuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create pipe directory " + dir.string() + ": " + std::strerror(errno));
    }
    // An existing directory is checked, never repaired: one made by someone
    // else in /tmp must not become our channel.
    return checked_socket_path(dir, name);
}

bool PeerIsSameUser(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    // A short credential record counts as unreadable, so the answer is false.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
    return cred.uid == ::geteuid();
}

UnixListener::~UnixListener() {
    if (fd_ >= 0) ::close(fd_);
    if (bound_) {
        // Remove the file only when it is still ours: a later server may have
        // replaced it after we stopped serving.
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the flock
}

// After Release the destructor no longer closes the descriptor, but it still unlinks the file and
// drops the lock.
int UnixListener::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

UnixListener::Result UnixListener::fail(int err, std::string text) {
    error_ = err;
    // An empty text with a nonzero errno becomes strerror; errno 0 keeps the given text as it is.
    error_text_ = text.empty() && err != 0 ? std::strerror(err) : std::move(text);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
    }
    return Result::Failed;
}

UnixListener::Result UnixListener::Bind(const fs::path& path) {
    path_ = path;
    sockaddr_un addr{};
    if (!make_address(path, &addr)) return fail(ENAMETOOLONG);

    const fs::path lock_path = path.native() + ".lock";
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return fail(errno);
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK, reported as InUse with
    // EADDRINUSE instead of waiting.
    while (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(lock_fd_);
        lock_fd_ = -1;
        if (err == EWOULDBLOCK) {
            error_ = EADDRINUSE;
            return Result::InUse;
        }
        return fail(err);
    }

    // Holding the lock: no server of ours runs, and no other starter can
    // remove or bind the file until we are done.
    for (int attempt = 0; attempt < 2; ++attempt) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return fail(errno);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        if (err != EADDRINUSE || attempt > 0) return fail(err);
        const int probe = probe_connect(path);
        // A successful connect proves a live listener that holds no lock of ours, so the file is
        // left alone.
        if (probe == 0) {
            // Something other than one of our listeners answers there.
            ::close(lock_fd_);
            lock_fd_ = -1;
            error_ = EADDRINUSE;
            return Result::InUse;
        }
        if (probe != ECONNREFUSED) return fail(probe);
        struct stat st {};
        // Only a socket file is removed; a regular file or directory at the path fails instead.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
            return fail(EADDRINUSE, "a file that is not a socket holds the pipe path");
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno);
    }
    struct stat st {};
    // bind creates the file with a umask-derived mode, hence the chmod; lstat then gives the dev
    // and inode the destructor compares.
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return fail(err);
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    bound_ = true;
    // bound_ is already set, so even after a failed listen the destructor unlinks the file it
    // created.
    if (::listen(fd_, 16) != 0) return fail(errno);
    return Result::Bound;
}

}  // namespace orvex
