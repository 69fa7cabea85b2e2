// Runs a piece of a test as an ordinary user: tests run as root, where
// permission bits stop nothing, so what depends on a place the user cannot
// read or write runs in a forked child that drops to uid and gid 65534.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

// A test that needs root (files handed to another user, a setting of the
// kernel, ptrace of a process it did not start) skips as any other user,
// naming what it needs root for; CI runs it as root.
#define ORVEX_REQUIRE_ROOT(why)                                        \
    do {                                                               \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: " << (why); \
    } while (0)

namespace orvex::test {

inline constexpr unsigned kNobodyId = 65534;

// What `work` returns, computed as uid/gid 65534 (in a forked child when
// this process runs as root, else right here). nullopt when the child
// could not drop its ids or did not end normally; an exception in `work`
// comes back as "exception: " and its text.
inline std::optional<std::string> RunAsNobody(const std::function<std::string()>& work) {
    const auto guarded = [&work] {
        try {
            return work();
        } catch (const std::exception& e) {
            return std::string("exception: ") + e.what();
        }
    };
    if (::geteuid() != 0) return guarded();
    int fds[2];
    // Close-on-exec: programs the work starts must not hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobodyId, kNobodyId, kNobodyId) != 0 ||
            ::setresuid(kNobodyId, kNobodyId, kNobodyId) != 0) {
            ::_exit(2);
        }
        const std::string out = guarded();
        for (size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) ::_exit(3);
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace orvex::test
