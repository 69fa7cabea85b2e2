// This test program run again as a child process that runs one test of its
// own, usually a DISABLED_ one that an ordinary run skips, which reads what
// to do from the environment.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace orvex::test {

// Starts the child running `test` (a full gtest name) with `env`
// ("NAME=value") added to this process's environment, its standard output
// sent to /dev/null; it dies with this process.
inline ChildProcess SpawnSelfTest(const std::string& test, const std::vector<std::string>& env) {
    SpawnOptions options;
    options.args = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test,
                    "--gtest_also_run_disabled_tests"};
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    options.env = all;
    options.stdout_fd = kDevNullFd;
    options.die_with_parent = true;
    return SpawnChild(options);
}

}  // namespace orvex::test
