// A small file system of its own under a test's directory, for cases that
// need a full or a read-only disk. Tests run as root, where permission bits
// stop nothing, so only a real mount makes writes fail.
//
// The mount lives in a mount namespace private to the test process (entered
// before main, while the process has one thread, so every thread and child
// sees the same mounts); nothing outside the process sees it, and it goes
// away with the process even when a test crashes.
#pragma once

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

// Call at the start of a test that needs a ScopedTmpfs: fails the test when
// the environment has CI=true and mounting is not possible, else skips it.
#define ORVEX_REQUIRE_TMPFS(fs)                                                                   \
    do {                                                                                          \
        if (!(fs).ok()) {                                                                         \
            const char* ci_ = std::getenv("CI");                                                  \
            if (ci_ && std::string(ci_) == "true") FAIL() << "no private tmpfs: " << (fs).error(); \
            GTEST_SKIP() << "no private tmpfs: " << (fs).error();                                 \
        }                                                                                         \
    } while (0)

}  // namespace orvex::test
