/*
 * Serialises access to a shared store file through a lock file beside it, and tracks whether the
 * store must be read again. LockStoreFile takes the lock at the path from StoreLockPath and turns
 * a failed attempt into an exception, except where a shared read may go unlocked. StoreFileWatch
 * is filled by Remember after each read or write and consulted through Changed before the next
 * read.
 */
#include "core/shared_store.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvex {

namespace {

// Older than this, a stamp's times cannot be shared by a later version.
constexpr std::chrono::seconds kCoarseTimeMargin{2};

}  // namespace

std::filesystem::path StoreLockPath(const std::filesystem::path& store_file) {
    std::filesystem::path lock = store_file;
    lock += ".lock";
    return lock;
}

FileLock LockStoreFile(const std::filesystem::path& store_file, FileLockMode mode, std::chrono::milliseconds timeout) {
    FileLock lock;
    const int error = FileLock::Acquire(StoreLockPath(store_file), mode, timeout, &lock);
    if (error == 0) return lock;
    // Only a shared lock is excused, and only for errors about making the lock file; a timeout, or
    // any error for an exclusive lock, still throws.
    if (mode == FileLockMode::Shared && (error == EROFS || error == ENOSPC || error == EDQUOT || error == EACCES ||
                                         error == EPERM || error == ENOENT || error == ENOTDIR)) {
        return FileLock();
    }
    const std::string reason =
        error == ETIMEDOUT ? std::string("locked by another process") : std::generic_category().message(error);
    throw std::runtime_error("Cannot lock " + store_file.string() + ": " + reason);
}

void StoreFileWatch::Remember(const std::filesystem::path& file, std::string text) {
    const int error = ReadFileVersion(file, &stamp_);
    known_ = error == 0 || error == ENOENT;
    missing_ = error == ENOENT;
    text_ = std::move(text);
    if (!known_ || missing_) {
        trusted_ = known_;
        return;
    }
    // Stamps newer than now minus two seconds are not trusted: a file modified one second ago
    // leaves trusted_ false, so Changed reports true until a later Remember.
    const int64_t trusted_before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       (std::chrono::system_clock::now() - kCoarseTimeMargin).time_since_epoch())
                                       .count();
    trusted_ = stamp_.modified_ns < trusted_before && stamp_.changed_ns < trusted_before;
}

void StoreFileWatch::Forget() {
    known_ = false;
    text_.clear();
}

bool StoreFileWatch::Changed(const std::filesystem::path& file) const {
    if (!known_ || !trusted_) return true;
    FileVersion now;
    const int error = ReadFileVersion(file, &now);
    // A vanished file counts as a change only if it existed when remembered.
    if (error == ENOENT) return !missing_;
    if (error != 0) return true;
    return missing_ || now != stamp_;
}

}  // namespace orvex
