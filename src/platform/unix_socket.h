// Unix-domain sockets for local pipes: where a pipe name lives on disk, who
// may talk to us through it, and binding a listening socket over a file left
// behind by a crashed process.
//
// Only the user who runs the process may reach its pipes: the socket lives in
// a private directory (0700, owned by us), the file itself is 0600, and both
// ends check the peer's credentials after every connect and accept.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace orvex {

// Test-only: when set, pipe sockets go to "$ORVEX_PIPE_DIR/<name>.sock" (the
// directory must still pass the private-directory checks).
inline constexpr const char* kPipeDirOverrideEnv = "ORVEX_PIPE_DIR";

// The longest socket path the kernel accepts (sun_path minus its NUL).
inline constexpr size_t kMaxSocketPathBytes = 107;

// True when `dir` is a real directory (not a symlink) owned by the effective
// user with no permission bits for group or others. `why` gets the reason
// when it is not.
bool IsPrivateDirectory(const std::filesystem::path& dir, std::string* why = nullptr);

// Maps a pipe name to its socket path:
//   - an absolute path is taken as it is (tests and tools that pick their own);
//   - $ORVEX_PIPE_DIR/<name>.sock when that override is set;
//   - $XDG_RUNTIME_DIR/<name>.sock when that directory exists and is private;
//   - /tmp/<name>-<uid>/<name>.sock, creating the directory 0700 if missing.
// Throws std::runtime_error when the directory is not private or the path is
// longer than kMaxSocketPathBytes.
std::filesystem::path PipeSocketPath(const std::string& name);

// True when the peer of the connected Unix socket `fd` runs as our effective
// uid (SO_PEERCRED). False also when the credentials cannot be read.
bool PeerIsSameUser(int fd);

// A bound and listening Unix socket together with the advisory lock that
// marks it as served. The lock (flock on "<path>.lock") is held for as long
// as the listener lives, so a second process can tell a live server from a
// stale file without connecting to it.
class UnixListener {
public:
    enum class Result {
        Bound,   // listening; fd() is ready for accept
        InUse,   // another process serves the path
        Failed,  // any other failure; error() holds errno (or 0 with a text)
    };

    UnixListener() = default;
    // Unlinks the socket file when it is still the one we bound, then drops
    // the lock. The listening descriptor must already have been given up
    // (Release) or is closed here.
    ~UnixListener();
    UnixListener(const UnixListener&) = delete;
    UnixListener& operator=(const UnixListener&) = delete;

    // Binds and listens (backlog 16) at `path`, making the file 0600. When the
    // path is taken: a process that holds the lock is live (InUse, nothing
    // is touched); otherwise a probe connect decides: an answer means a live
    // server of some other kind (InUse), "connection refused" means a stale
    // socket file, which is removed before binding again.
    Result Bind(const std::filesystem::path& path);

    int fd() const { return fd_; }
    // Hands the listening descriptor to its new owner (which closes it).
    int Release();
    int error() const { return error_; }
    const std::string& error_text() const { return error_text_; }

private:
    Result fail(int err, std::string text = {});

    std::filesystem::path path_;
    int fd_ = -1;
    int lock_fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool bound_ = false;
    int error_ = 0;
    std::string error_text_;
};

}  // namespace orvex
