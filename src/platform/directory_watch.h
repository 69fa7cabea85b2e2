// The kernel side of DirectoryWatcher: a change watch on one directory (not
// its subdirectories) and a wake-up that cuts a wait on it short. The policy
// (settling bursts, the watched file's state, the thread) stays with the
// watcher; this only says what happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace orvex {

// What the events read so far amount to.
struct DirectoryEvents {
    bool any_file = false;    // a change to some file (not a subdirectory)
    bool named_file = false;  // a change naming the watched file
    bool overflow = false;    // events were lost
    bool watch_gone = false;  // the directory was removed or moved away
};

// A file's existence and modification time, to compare two looks at it.
struct FileStamp {
    bool exists = false;
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    bool operator==(const FileStamp& other) const {
        return exists == other.exists && seconds == other.seconds && nanoseconds == other.nanoseconds;
    }
};

// Any failure to look, not only absence, counts as "does not exist".
FileStamp ReadFileStamp(const std::filesystem::path& path);

// One watch at a time; Open again after Close. Wake may be called from
// another thread while one thread waits; everything else belongs to one
// thread at a time.
class DirectoryWatch {
public:
    enum class WaitResult { Nothing, Events, Failed };

    DirectoryWatch() = default;
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    // Sets the watch; false (nothing open) when the directory cannot be
    // watched. Makes the wake-up the first time, and otherwise forgets wakes
    // given before, so an earlier Stop does not end the new watch at once.
    bool Open(const std::filesystem::path& directory);
    void Close();

    // Waits up to `timeout` for events or a wake. Nothing: the time passed,
    // a wake came or a signal interrupted the wait. Failed: the watch broke.
    WaitResult Wait(std::chrono::milliseconds timeout);
    // Waits up to `timeout` for more events only; true when some are ready.
    bool WaitForMore(std::chrono::milliseconds timeout);
    // Reads every pending event into `events`; `file_name` (may be empty)
    // is the name that sets named_file. False on a read error.
    bool Drain(const std::string& file_name, DirectoryEvents& events);

    // Makes a current or the next Wait return; works without a wake-up
    // descriptor only through the waits' time-outs.
    void Wake();

private:
    int notify_fd_ = -1;
    int wake_fd_ = -1;
};

}  // namespace orvex
