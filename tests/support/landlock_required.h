// Tests of the kernel's confinement need Landlock (ABI 3 or later): without
// it they fail where the environment has CI=true, and are skipped elsewhere.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/ipc_namespace.h"
#include "platform/landlock.h"

#define ORVEX_REQUIRE_LANDLOCK()                                                                      \
    do {                                                                                              \
        if (::orvex::LandlockAbiVersion() < ::orvex::kMinLandlockAbi) {                               \
            const char* ci_ = std::getenv("CI");                                                      \
            if (ci_ && std::string(ci_) == "true") FAIL() << "this kernel offers no usable Landlock"; \
            GTEST_SKIP() << "this kernel offers no usable Landlock";                                  \
        }                                                                                             \
    } while (0)

// Tests of what later ABIs add (ioctl on devices from 5, the scopes of
// signals and abstract sockets from 6) need that ABI, with the same rule.
#define ORVEX_REQUIRE_LANDLOCK_ABI(abi)                                                           \
    do {                                                                                          \
        if (::orvex::LandlockAbiVersion() < (abi)) {                                              \
            const char* ci_ = std::getenv("CI");                                                  \
            const std::string why_ = "this kernel offers no Landlock ABI " + std::to_string(abi); \
            if (ci_ && std::string(ci_) == "true") FAIL() << why_;                                \
            GTEST_SKIP() << why_;                                                                 \
        }                                                                                         \
    } while (0)

namespace orvex::test {

// Whether the session's confined calls see every mount outside their
// writable places read-only (a host that may make them a mount namespace).
inline bool SessionMountViewMade() {
    return LandlockAbiVersion() >= kLandlockAbiScopes && SessionIpcNamespacePossible();
}

// How the kernel refuses a confined write to an existing file outside the
// workspace: on the read-only view the mount answers before Landlock does.
inline std::string RefusedWriteError() {
    return SessionMountViewMade() ? "Read-only file system\n" : "Permission denied\n";
}

// Makes the engine see a kernel without Landlock for as long as it lives.
class ScopedLandlockUnavailable {
public:
    ScopedLandlockUnavailable() { ForceLandlockUnavailable(true); }
    ~ScopedLandlockUnavailable() { ForceLandlockUnavailable(false); }
    ScopedLandlockUnavailable(const ScopedLandlockUnavailable&) = delete;
    ScopedLandlockUnavailable& operator=(const ScopedLandlockUnavailable&) = delete;
};

// Makes the engine see a kernel whose highest ABI is `abi` (or the kernel's
// own, if lower) for as long as it lives.
class ScopedLandlockAbi {
public:
    explicit ScopedLandlockAbi(int abi) { CapLandlockAbi(abi); }
    ~ScopedLandlockAbi() { CapLandlockAbi(-1); }
    ScopedLandlockAbi(const ScopedLandlockAbi&) = delete;
    ScopedLandlockAbi& operator=(const ScopedLandlockAbi&) = delete;
};

}  // namespace orvex::test
