// Tests of the kernel's confinement need Landlock (ABI 3 or later): without
// it they fail where the environment has CI=true, and are skipped elsewhere.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/landlock.h"

#define ORVEX_REQUIRE_LANDLOCK()                                                                      \
    do {                                                                                              \
        if (::orvex::LandlockAbiVersion() < ::orvex::kMinLandlockAbi) {                               \
            const char* ci_ = std::getenv("CI");                                                      \
            if (ci_ && std::string(ci_) == "true") FAIL() << "this kernel offers no usable Landlock"; \
            GTEST_SKIP() << "this kernel offers no usable Landlock";                                  \
        }                                                                                             \
    } while (0)

namespace orvex::test {

// Makes the engine see a kernel without Landlock for as long as it lives.
class ScopedLandlockUnavailable {
public:
    ScopedLandlockUnavailable() { ForceLandlockUnavailable(true); }
    ~ScopedLandlockUnavailable() { ForceLandlockUnavailable(false); }
    ScopedLandlockUnavailable(const ScopedLandlockUnavailable&) = delete;
    ScopedLandlockUnavailable& operator=(const ScopedLandlockUnavailable&) = delete;
};

}  // namespace orvex::test
