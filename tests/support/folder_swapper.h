// A process that keeps swapping two names of one folder, as a command left
// running in the background can: renameat2 with RENAME_EXCHANGE, so one name
// is a folder and the other a link, and the two change places again and
// again. Used to show that the engine never follows a link that appears
// after its check.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/write_file.h"

namespace orvex::test {

class FolderSwapper {
public:
    // Swaps `a` and `b` until destroyed; as the user `uid` when it is not
    // negative (the process drops to it first).
    FolderSwapper(const std::filesystem::path& a, const std::filesystem::path& b, int uid = -1) {
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            if (uid >= 0 && (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)) {
                ::_exit(1);
            }
            for (;;) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }
    }
    ~FolderSwapper() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    FolderSwapper(const FolderSwapper&) = delete;
    FolderSwapper& operator=(const FolderSwapper&) = delete;

    // Waits (up to a minute) until `name`, a folder when the swapping began,
    // has been seen as a link: the swaps are running.
    static bool SeenAsLink(const std::filesystem::path& name) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::is_symlink(std::filesystem::symlink_status(name))) return true;
            std::this_thread::yield();
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

// Every entry below `top`: its kind, permission bits and content (a link's
// target), to show that nothing there changed.
inline std::map<std::string, std::string> TreeState(const std::filesystem::path& top) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> seen;
    const auto note = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;
        std::string state = std::to_string(st.st_mode & 07777) + " ";
        if (S_ISLNK(st.st_mode)) {
            state += "link " + fs::read_symlink(path).string();
        } else if (S_ISDIR(st.st_mode)) {
            state += "dir";
        } else {
            state += "file " + ReadFile(path);
        }
        seen[path.string()] = state;
    };
    note(top);
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        note(it->path());
    }
    return seen;
}

}  // namespace orvex::test
