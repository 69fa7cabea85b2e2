// Whether a `node` program is on PATH, for tests and benchmarks that compare
// against npm packages (installed under tests/node_modules).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace orvex::test {

inline bool NodeOnPath() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && ::access((std::filesystem::path(dir) / "node").c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace orvex::test

namespace orvex::test {

// CI=true: a missing outside peer is a failure there, never a skip.
inline bool RunningInCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

}  // namespace orvex::test

// Ends the test when `node` is missing: a failure under CI, a skip elsewhere.
#define ORVEX_REQUIRE_NODE()                                                          \
    do {                                                                              \
        if (!::orvex::test::NodeOnPath()) {                                           \
            if (::orvex::test::RunningInCi()) FAIL() << "node is required (CI=true)"; \
            GTEST_SKIP() << "node is not installed";                                  \
        }                                                                             \
    } while (0)
