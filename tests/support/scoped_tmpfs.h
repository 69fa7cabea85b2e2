// A small file system of its own under a test's directory, for cases that
// need a full or a read-only disk. Tests run as root, where permission bits
// stop nothing, so only a real mount makes writes fail. And a bind mount,
// for cases where a folder is reached under a second name.
//
// The mounts live in a mount namespace private to the test process (entered
// before main, while the process has one thread, so every thread and child
// sees the same mounts); nothing outside the process sees them, and they go
// away with the process even when a test crashes.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace orvex::test {

class ScopedTmpfs {
public:
    // Mounts a tmpfs of `bytes` at `dir` (created when missing). Check ok():
    // without the right to mount (not root, no namespaces) it is false and
    // error() says why.
    ScopedTmpfs(std::filesystem::path dir, size_t bytes);
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    bool ok() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return dir_; }

    // Takes every byte still free (a filler file at the top of the mount), or
    // gives them back.
    bool Fill();
    void Free();
    // Remounts read-only or writable again.
    bool SetReadOnly(bool read_only);

private:
    std::filesystem::path dir_;
    size_t bytes_ = 0;
    bool mounted_ = false;
    std::string error_;
};

// A folder (or file) of the test's mounted at a second place, `at`, which
// must exist, for as long as it lives.
class ScopedBindMount {
public:
    ScopedBindMount(const std::filesystem::path& from, std::filesystem::path at);
    ~ScopedBindMount();
    ScopedBindMount(const ScopedBindMount&) = delete;
    ScopedBindMount& operator=(const ScopedBindMount&) = delete;

    bool ok() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string error_;
};

// Only root may make a mount namespace of its own (the tests do not enter a
// user namespace, which would change who owns what): run by another user,
// a test that needs a mount says it needs root.
#define ORVEX_NEEDS_ROOT_PREFIX (::geteuid() != 0 ? "needs root: " : "")

// Call at the start of a test that needs a ScopedBindMount: fails the test
// when the environment has CI=true and root could not make it, else skips
// it (a user who is not root never can).
#define ORVEX_REQUIRE_BIND_MOUNT(mount)                                                                    \
    do {                                                                                                   \
        if (!(mount).ok()) {                                                                               \
            const char* ci_ = std::getenv("CI");                                                           \
            if (ci_ && std::string(ci_) == "true" && ::geteuid() == 0)                                    \
                FAIL() << "no private bind mount: " << (mount).error();                                    \
            GTEST_SKIP() << ORVEX_NEEDS_ROOT_PREFIX << "no private bind mount: " << (mount).error();       \
        }                                                                                                  \
    } while (0)

// Call at the start of a test that needs a ScopedTmpfs: fails the test when
// the environment has CI=true and root cannot mount, else skips it (a user
// who is not root never can).
#define ORVEX_REQUIRE_TMPFS(fs)                                                                    \
    do {                                                                                           \
        if (!(fs).ok()) {                                                                          \
            const char* ci_ = std::getenv("CI");                                                   \
            if (ci_ && std::string(ci_) == "true" && ::geteuid() == 0)                            \
                FAIL() << "no private tmpfs: " << (fs).error();                                    \
            GTEST_SKIP() << ORVEX_NEEDS_ROOT_PREFIX << "no private tmpfs: " << (fs).error();       \
        }                                                                                          \
    } while (0)

}  // namespace orvex::test
