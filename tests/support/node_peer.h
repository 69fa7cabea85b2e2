// Tests that compare against an npm package (tests/node_modules) or talk to
// one. On a developer's machine a missing `node` or package skips such a
// test; in CI (CI=true) it fails, so a broken install cannot pass as a skip.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "support/line_child.h"

namespace orvex::test {

inline bool RunningInCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace orvex::test

// Use at the top of a test body, SetUp or a void helper: returns from it when
// `package` (e.g. "croner") cannot be run.
#define ORVEX_REQUIRE_NODE_PACKAGE(package)                                                          \
    do {                                                                                             \
        if (!::orvex::test::NodePackageAvailable(package)) {                                        \
            if (::orvex::test::RunningInCi()) {                                                      \
                FAIL() << "node or tests/node_modules/" << (package)                                \
                       << " is missing (CI=true): run scripts/install-deps";                        \
            }                                                                                        \
            GTEST_SKIP() << "node or tests/node_modules/" << (package)                              \
                         << " is missing: run scripts/install-deps";                                \
        }                                                                                            \
    } while (0)
