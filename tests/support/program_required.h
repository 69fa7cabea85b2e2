// Tests that run an outside program (python3, socat, ...) need it on PATH:
// without it they fail where the environment has CI=true, and are skipped
// elsewhere.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"

#define ORVEX_REQUIRE_PROGRAM(name)                                                              \
    do {                                                                                         \
        if (::orvex::FindProgram(name).empty()) {                                                \
            const char* ci_ = std::getenv("CI");                                                 \
            if (ci_ && std::string(ci_) == "true") FAIL() << (name) << " is required (CI=true)"; \
            GTEST_SKIP() << (name) << " is not installed";                                       \
        }                                                                                        \
    } while (0)
