// Tests that need an outside program: without it they fail where the
// environment has CI=true, and are skipped elsewhere.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"

// An outside program the test needs: missing fails under CI=true, else skips.
#define ORVEX_REQUIRE_PROGRAM(program)                                                            \
    do {                                                                                          \
        if (::orvex::FindProgram(program).empty()) {                                              \
            const char* ci = std::getenv("CI");                                                   \
            if (ci != nullptr && std::string(ci) == "true") FAIL() << (program) << " is missing"; \
            GTEST_SKIP() << (program) << " is not installed";                                     \
        }                                                                                         \
    } while (0)
