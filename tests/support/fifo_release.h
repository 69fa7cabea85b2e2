// Runs code that must not wait on a FIFO, so that a test of it fails rather
// than hangs: when the code has not finished in time, every FIFO it could be
// stuck on gets a writer that comes and goes, which ends a blocked open and
// the read after it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace orvex::test {

// True when `body` returned (or threw) within `limit`.
inline bool FinishesWithin(std::chrono::seconds limit, const std::vector<std::filesystem::path>& fifos,
                           const std::function<void()>& body) {
    std::future<void> done = std::async(std::launch::async, body);
    if (done.wait_for(limit) == std::future_status::ready) {
        done.get();
        return true;
    }
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        for (const auto& fifo : fifos) {
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    done.get();
    return false;
}

// A FIFO or a folder where a store's file belongs: the reason loading gives
// for it, and whether the store's first write can put its file in its place
// (a FIFO holds no data and is replaced; a folder is not).
struct SpecialStoreFile {
    const char* name;
    const char* reason;
    bool replaced;
    bool (*make)(const std::filesystem::path& path);
};

inline const std::vector<SpecialStoreFile>& SpecialStoreFiles() {
    static const std::vector<SpecialStoreFile> cases = {
        {"FIFO", "not a regular file", true,
         [](const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
        {"directory", "Is a directory", false,
         [](const std::filesystem::path& path) { return std::filesystem::create_directory(path); }},
    };
    return cases;
}

}  // namespace orvex::test
