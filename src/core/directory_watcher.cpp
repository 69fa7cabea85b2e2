// inotify-based directory watcher.
#include "core/directory_watcher.h"

#include "core/process.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

namespace orvex {

namespace {

constexpr char kReason[] = "filesystem event (win32)";
constexpr int kWaitMillis = 500;
// A write arrives as several events (truncate, writes, close); those that
// follow each other this closely are reported once.
constexpr int kSettleMillis = 20;
constexpr auto kMaxSettle = std::chrono::milliseconds(200);

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// What one burst of events amounts to.
struct EventBatch {
    bool any_file = false;    // a change to some file (not a subdirectory)
    bool named_file = false;  // a change naming the watched file
    bool overflow = false;    // events were lost
    bool watch_gone = false;  // the directory was removed or moved away
};

// Reads every pending event; false on a read error.
bool DrainEvents(int fd, const std::string& file_name, EventBatch& batch) {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) return true;
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof(event));
            const char* name = buffer + offset + sizeof(inotify_event);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if (event.mask & IN_Q_OVERFLOW) batch.overflow = true;
            if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                batch.watch_gone = true;
                continue;
            }
            // Subdirectories are not watched, neither their names nor contents.
            if (event.len == 0 || (event.mask & IN_ISDIR)) continue;
            batch.any_file = true;
            if (!file_name.empty() && file_name == name) batch.named_file = true;
        }
    }
}

bool TimesEqual(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

DirectoryWatcher::DirectoryWatcher(std::filesystem::path directory, std::string file_name,
                                   Callback callback, Logger logger)
    : directory_(std::move(directory)),
      file_name_(std::move(file_name)),
      callback_(std::move(callback)),
      logger_(std::move(logger)) {}

DirectoryWatcher::~DirectoryWatcher() {
    Stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

DirectoryWatcher::FileState DirectoryWatcher::read_file_state() const {
    FileState state;
    struct stat st {};
    // Any failure, not only absence, counts as "does not exist".
    if (::stat((directory_ / file_name_).c_str(), &st) == 0) {
        state.exists = true;
        state.write_time = st.st_mtim;
    }
    return state;
}

bool DirectoryWatcher::file_state_changed() {
    const FileState now = read_file_state();
    const bool changed = now.exists != last_state_.exists ||
                         (now.exists && !TimesEqual(now.write_time, last_state_.write_time));
    last_state_ = now;
    return changed;
}

bool DirectoryWatcher::Start() {
    if (running_) return true;
    stop_ = false;
    if (thread_.joinable()) thread_.join();
    // The watch is in place before Start returns, so a change the owner makes
    // right after starting (or between its last load and the start) is seen.
    notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_fd_ < 0 || ::inotify_add_watch(notify_fd_, directory_.c_str(), kWatchMask) < 0) {
        if (logger_) logger_->warn("Failed to watch directory: {}", directory_.string());
        if (notify_fd_ >= 0) ::close(notify_fd_);
        notify_fd_ = -1;
        return true;
    }
    if (wake_fd_ < 0) {
        // Without it Stop still works, only through the periodic wake-up.
        wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    } else {
        uint64_t pending;
        while (::read(wake_fd_, &pending, sizeof(pending)) > 0) {
        }
    }
    if (!file_name_.empty()) last_state_ = read_file_state();
    running_ = true;
    try {
        thread_ = std::thread(&DirectoryWatcher::watch_loop, this);
    } catch (...) {
        running_ = false;
        ::close(notify_fd_);
        notify_fd_ = -1;
        throw;
    }
    return true;
}

bool DirectoryWatcher::Stop() {
    stop_ = true;
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof(one));
    }
    if (thread_.joinable()) thread_.join();
    return running_.exchange(false);
}

void DirectoryWatcher::notify() {
    if (!callback_) return;
    // A throwing callback must not take the host process down with it.
    try {
        callback_(kReason);
    } catch (const std::exception& e) {
        if (logger_) logger_->warn("Directory watcher callback failed: {}", e.what());
    } catch (...) {
        if (logger_) logger_->warn("Directory watcher callback failed: unknown exception");
    }
}

void DirectoryWatcher::watch_loop() {
    BlockSigpipeInThisThread();
    while (!stop_) {
        pollfd fds[2] = {{notify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int ready = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, kWaitMillis);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0 || stop_) continue;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        if (!(fds[0].revents & POLLIN)) continue;

        EventBatch batch;
        if (!DrainEvents(notify_fd_, file_name_, batch)) break;
        const auto settle_end = std::chrono::steady_clock::now() + kMaxSettle;
        while (!stop_ && !batch.watch_gone && std::chrono::steady_clock::now() < settle_end) {
            pollfd more{notify_fd_, POLLIN, 0};
            if (::poll(&more, 1, kSettleMillis) <= 0) break;
            if (!DrainEvents(notify_fd_, file_name_, batch)) break;
        }

        bool fire;
        if (file_name_.empty()) {
            fire = batch.any_file || batch.overflow || batch.watch_gone;
        } else {
            // File times tick coarsely, so two writes within one tick look
            // unchanged; an event naming the file counts as well.
            const bool state_changed = file_state_changed();
            fire = state_changed || batch.named_file;
        }
        if (fire && !stop_) notify();
        if (batch.watch_gone) break;
    }

    ::close(notify_fd_);
    notify_fd_ = -1;
    // Ending on request leaves the flag to Stop, which reports it.
    if (!stop_) running_ = false;
}

}  // namespace orvex
