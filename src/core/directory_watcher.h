// Watches one directory (not its subdirectories) on a thread of its own and
// reports changes through a callback; with a file name, only changes to that
// file.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/logging.h"
#include "platform/directory_watch.h"

namespace orvex {

class DirectoryWatcher {
public:
    using Callback = std::function<void(const std::string& reason)>;

    // `file_name` empty: every change in the directory calls back.
    DirectoryWatcher(std::filesystem::path directory, std::string file_name, Callback callback,
                     Logger logger);
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    // Sets the watch and starts the watch thread unless it runs; always true.
    // A directory that cannot be watched is logged and no thread starts.
    bool Start();
    // Ends the watch thread and waits for it (and for a callback in
    // progress); returns whether it was running. Must not be called from the
    // callback.
    bool Stop();

private:
    // Applies the file-state rule and records the new state.
    bool file_state_changed();
    void watch_loop();
    void notify();

    std::filesystem::path directory_;
    std::string file_name_;
    Callback callback_;
    Logger logger_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    FileStamp last_state_;
    // Opened by Start, closed by the watch thread; Stop wakes it.
    DirectoryWatch watch_;
};

}  // namespace orvex
