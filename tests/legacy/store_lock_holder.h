// Another process that holds a store's lock file (exclusively, as a writer
// would) until the test lets go, or until the test process ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace orvex::test {

class StoreLockHolder {
public:
    explicit StoreLockHolder(const std::filesystem::path& lock_file) {
        const std::string path = lock_file.string();
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls: the test process has threads.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // A lock belongs to its open file description: descriptors
            // copied from the test's threads may hold one, which would keep
            // this child waiting on itself.
            const unsigned keep = static_cast<unsigned>(ready[1]);
            if (keep > 3) ::close_range(3, keep - 1, 0);
            ::close_range(keep + 1, ~0U, 0);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
            char c = 'x';
            if (::write(ready[1], &c, 1) != 1) ::_exit(3);
            for (;;) ::pause();  // until Release kills it
        }
        ::close(ready[1]);
        char c = 0;
        held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~StoreLockHolder() { Release(); }
    StoreLockHolder(const StoreLockHolder&) = delete;
    StoreLockHolder& operator=(const StoreLockHolder&) = delete;

    bool held() const { return held_; }

    // Ends the holder; its lock goes with it.
    void Release() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        held_ = false;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

}  // namespace orvex::test
