// Thin helpers over POSIX file descriptors.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>

namespace orvex {

// Owns one descriptor and closes it on destruction.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now; false when close reports a failed (deferred) write.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

// Writes all of `data`, retrying short writes and EINTR.
inline bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Creates `dir` and its missing parents; every directory made here is 0700
// (the SDK's folders hold the user's conversations). Throws
// std::filesystem::filesystem_error ("create_directories") on failure.
void CreatePrivateDirectories(const std::filesystem::path& dir);

}  // namespace orvex
