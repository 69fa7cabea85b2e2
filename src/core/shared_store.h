// A store file that several contexts and processes share (the older
// library's sessions.json and cron.json): every access holds the lock file
// beside it, exclusively for a change and shared for a read, and a holder
// reads the file again whenever it may have changed since it last did.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/file_lock.h"

namespace orvex {

// How long an access waits for another holder of a store's lock before it
// fails: the database's busy time-out.
inline constexpr std::chrono::milliseconds kStoreLockTimeout{5000};

// "<store file>.lock", beside the store.
std::filesystem::path StoreLockPath(const std::filesystem::path& store_file);

// Takes the lock of `store_file`. Throws std::runtime_error "Cannot lock
// <store file>: " and the reason ("locked by another process" when another
// holder kept it past `timeout`). A shared lock whose lock file cannot be
// made (a read-only or full disk, a folder not ours or not there) is done
// without: a lock file that does not exist is held by no writer. The lock is
// then not held.
FileLock LockStoreFile(const std::filesystem::path& store_file, FileLockMode mode,
                       std::chrono::milliseconds timeout = kStoreLockTimeout);

// Tells whether a store file may have changed since it was last read, and
// keeps the text it held then. Used under the store's lock, so no writer
// runs between a read and its stamp. The stamp of a file written within the
// last two seconds is not trusted: file systems keep times in coarse steps,
// and a later version written in the same step under a reused inode could
// carry the very same stamp. Such a file is read again, and its text tells
// whether it changed.
class StoreFileWatch {
public:
    // Call right after the file was read or written: remembers its stamp (or
    // that there is none) and `text`, what it holds.
    void Remember(const std::filesystem::path& file, std::string text);
    // The next Changed() says true, and no text is known.
    void Forget();
    bool Changed(const std::filesystem::path& file) const;
    // Whether `text` is what the file held when it was last remembered.
    bool Holds(const std::string& text) const { return known_ && !missing_ && text == text_; }

private:
    bool known_ = false;
    bool trusted_ = false;
    bool missing_ = false;
    FileVersion stamp_;
    std::string text_;
};

}  // namespace orvex
