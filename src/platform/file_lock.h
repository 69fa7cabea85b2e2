// Files that several contexts and processes share: an advisory lock on a lock
// file beside a store, and the version of a file, which tells whether it was
// replaced or changed since it was last looked at.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "platform/file.h"

namespace orvex {

enum class FileLockMode { Shared, Exclusive };

// Holds a lock (flock) on one lock file until it is destroyed. The lock
// belongs to the descriptor this object opened, so two holders in one
// process exclude each other exactly as two processes do; a process that
// ends, however it ends, releases its locks. Threads of one process that
// wait for the same lock file take it in the order they asked.
class FileLock {
public:
    FileLock() = default;
    ~FileLock() { Release(); }
    FileLock(FileLock&& other) noexcept : fd_(std::move(other.fd_)) {}
    FileLock& operator=(FileLock&& other) noexcept;

    bool held() const { return fd_.valid(); }

    // Opens `path` (created owner-only when missing; a link or anything but a
    // regular file under the name is refused) and takes the lock, waiting up
    // to `timeout` for other holders. 0 on success; ETIMEDOUT when another
    // holder kept it past the wait; otherwise the errno of the open (EROFS
    // when the file is missing on a read-only disk, ELOOP for a link, EINVAL
    // for a file that is not regular).
    static int Acquire(const std::filesystem::path& path, FileLockMode mode, std::chrono::milliseconds timeout,
                       FileLock* out);

private:
    // Closing the descriptor releases the lock; a thread of this process
    // waiting for it is woken at once, and is ordered after this release as
    // it would be after a mutex's unlock.
    void Release();

    UniqueFd fd_;
};

// What identifies one version of a file: a file replaced by a rename has
// another inode, one written in place another size or change time.
struct FileVersion {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified_ns = 0;  // since 1970, as the file system keeps it
    int64_t changed_ns = 0;

    bool operator==(const FileVersion&) const = default;
};

// 0 with the version of the file `path` names (links followed); otherwise
// the errno of stat (ENOENT when there is none).
int ReadFileVersion(const std::filesystem::path& path, FileVersion* version);

}  // namespace orvex
