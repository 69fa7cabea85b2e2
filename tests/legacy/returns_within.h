// Runs a step that must not wait on a special file (a FIFO where a document
// belongs) and tells whether it came back in time, without hanging the test
// when it does not.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <vector>

namespace orvex::test {

// Runs `body` on a thread of its own; true when it returned within `limit`.
// A body still running then is taken to wait in an open of one of `fifos`:
// each is opened for writing (and closed again) until the body ends, so a
// fault fails the test instead of hanging it. What the body throws passes on.
inline bool ReturnsWithin(std::chrono::seconds limit, const std::vector<std::filesystem::path>& fifos,
                          const std::function<void()>& body) {
    std::future<void> done = std::async(std::launch::async, body);
    if (done.wait_for(limit) == std::future_status::ready) {
        done.get();
        return true;
    }
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        for (const auto& fifo : fifos) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    done.get();
    return false;
}

// A FIFO at `path`; false when it cannot be made.
inline bool MakeFifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

}  // namespace orvex::test
