#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace orvex {

int FileLock::Acquire(const std::filesystem::path& path, FileLockMode mode, std::chrono::milliseconds timeout,
                      FileLock* out) {
    // Read-only is enough for flock, and opens an existing lock file on a
    // disk that was remounted read-only. O_NONBLOCK keeps a FIFO planted
    // under the name from holding the open up.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd.valid()) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;

    const int operation = (mode == FileLockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Short sleeps first: most holders finish within a millisecond or two.
    std::chrono::microseconds pause(200);
    for (;;) {
        if (::flock(fd.get(), operation) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return ETIMEDOUT;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
    out->fd_ = std::move(fd);
    return 0;
}

int ReadFileVersion(const std::filesystem::path& path, FileVersion* version) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    version->device = static_cast<uint64_t>(st.st_dev);
    version->inode = static_cast<uint64_t>(st.st_ino);
    version->size = static_cast<uint64_t>(st.st_size);
    version->modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    version->changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return 0;
}

}  // namespace orvex
