#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace orvex {

namespace {

// The threads of this process that wait for a lock file, in the order they
// asked, by the file's device and inode. Only the first of each queue tries
// the lock; without the queue a thread sleeping between its tries could lose
// the lock to its neighbours again and again until its wait ran out.
struct LockWaiters {
    std::mutex mutex;
    std::condition_variable changed;  // a queue moved on, or a lock was released
    std::map<std::pair<uint64_t, uint64_t>, std::deque<uint64_t>> queues;
    uint64_t next_ticket = 0;
};

LockWaiters& Waiters() {
    // Never destroyed: a lock may be released while the process exits.
    static auto* waiters = new LockWaiters;
    return *waiters;
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

void FileLock::Release() {
    if (!fd_.valid()) return;
    LockWaiters& waiters = Waiters();
    {
        // Every try for the lock in this process is made under this mutex, so
        // closing (and with it unlocking) under it orders the next holder in
        // this process after everything this holder did; the kernel's lock
        // alone does not order memory between threads. It also orders this
        // release after a waiter's failed try: the waiter is asleep by now,
        // and the notification reaches it.
        std::lock_guard<std::mutex> guard(waiters.mutex);
        fd_.reset();
    }
    waiters.changed.notify_all();
}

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
    const std::pair<uint64_t, uint64_t> key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    LockWaiters& waiters = Waiters();
    std::unique_lock<std::mutex> guard(waiters.mutex);
    // Stable while this thread is in it: a queue is erased only once empty.
    std::deque<uint64_t>& queue = waiters.queues[key];
    const uint64_t ticket = waiters.next_ticket++;
    queue.push_back(ticket);

    // Short pauses first: most holders finish within a millisecond or two.
    // A holder in this process wakes the first waiter as it releases; one
    // in another process is noticed at the next try.
    std::chrono::microseconds pause(200);
    int result = 0;
    for (;;) {
        const bool first = queue.front() == ticket;
        if (first) {
            if (::flock(fd.get(), operation) == 0) break;
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) {
                result = errno;
                break;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            result = ETIMEDOUT;
            break;
        }
        if (first) {
            waiters.changed.wait_for(guard, std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::microseconds(5000));
        } else {
            waiters.changed.wait_until(guard, deadline);
        }
    }
    queue.erase(std::find(queue.begin(), queue.end(), ticket));
    if (queue.empty()) waiters.queues.erase(key);
    guard.unlock();
    waiters.changed.notify_all();
    if (result != 0) return result;
    *out = FileLock();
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
