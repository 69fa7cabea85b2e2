// inotify for the watch, an eventfd for the wake-up.
#include "platform/directory_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvex {

namespace {

// Covers changes to the directory's entries and the directory's own removal or move; IN_ONLYDIR
// makes inotify_add_watch fail when the path is not a directory.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

// stat follows links, so the stamp is the target's; on any failure the default stamp (exists
// false, zero time) is returned, which equals every other failed look.
FileStamp ReadFileStamp(const std::filesystem::path& path) {
    FileStamp stamp;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        stamp.exists = true;
        stamp.seconds = st.st_mtim.tv_sec;
        stamp.nanoseconds = st.st_mtim.tv_nsec;
    }
    return stamp;
}

// The wake-up descriptor outlives Close so that it is reused across Opens; only the destructor
// releases it.
DirectoryWatch::~DirectoryWatch() {
    Close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool DirectoryWatch::Open(const std::filesystem::path& directory) {
    Close();
    // Non-blocking so that Drain can read until EAGAIN without hanging.
    notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd_ < 0 || ::inotify_add_watch(notify_fd_, directory.c_str(), kWatchMask) < 0) {
        Close();
        return false;
    }
    if (wake_fd_ < 0) {
        // Without it a stop still arrives, only through the periodic wake-up.
        wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    } else {
        // A read of a non-blocking eventfd takes its whole counter and resets it to zero; the loop
        // stops once EAGAIN says nothing is left.
        uint64_t pending;
        while (::read(wake_fd_, &pending, sizeof(pending)) > 0) {
        }
    }
    return true;
}

void DirectoryWatch::Close() {
    if (notify_fd_ >= 0) ::close(notify_fd_);
    notify_fd_ = -1;
}

DirectoryWatch::WaitResult DirectoryWatch::Wait(std::chrono::milliseconds timeout) {
    // Only the inotify entry's revents decide the result, so a wake comes back as Nothing.
    pollfd fds[2] = {{notify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    // An interrupted poll counts as Nothing, and the caller simply waits again.
    if (ready < 0) return errno == EINTR ? WaitResult::Nothing : WaitResult::Failed;
    if (ready == 0) return WaitResult::Nothing;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return WaitResult::Failed;
    return (fds[0].revents & POLLIN) ? WaitResult::Events : WaitResult::Nothing;
}

// Polls the inotify descriptor alone, so a wake does not cut this wait short.
bool DirectoryWatch::WaitForMore(std::chrono::milliseconds timeout) {
    pollfd more{notify_fd_, POLLIN, 0};
    return ::poll(&more, 1, static_cast<int>(timeout.count())) > 0;
}

bool DirectoryWatch::Drain(const std::string& file_name, DirectoryEvents& events) {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(notify_fd_, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) return true;
        // Each record is a header followed by event.len bytes of NUL-padded name, so the next one
        // starts sizeof(inotify_event) + len further on; a partial header at the end of the read
        // ends the scan.
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof(event));
            const char* name = buffer + offset + sizeof(inotify_event);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if (event.mask & IN_Q_OVERFLOW) events.overflow = true;
            // These events mean the watch itself has ended, not that a file changed, so they set
            // no file flag.
            if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                events.watch_gone = true;
                continue;
            }
            // Subdirectories are not watched, neither their names nor contents.
            if (event.len == 0 || (event.mask & IN_ISDIR)) continue;
            events.any_file = true;
            // name is NUL-padded, and comparing it with a std::string reads up to its first NUL.
            if (!file_name.empty() && file_name == name) events.named_file = true;
        }
    }
}

void DirectoryWatch::Wake() {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    // Adding 1 to the eventfd counter makes it readable, which ends a poll that includes it.
    [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof(one));
}

}  // namespace orvex
