// Landlock: the kernel's confinement of what a process may change on the
// file system, which an unprivileged process applies to itself and every
// process it starts. The engine prepares a ruleset here and a spawned child
// applies it between fork and exec (see SpawnOptions::confine_writes).
#pragma once

#include <string>
#include <vector>

#include "platform/file.h"

namespace orvex {

// The lowest ABI the engine confines with: below it (ABI 1 and 2, Linux
// before 6.2) truncate(2) by path is beyond Landlock's control, so a
// command could still empty any file it can name.
inline constexpr int kMinLandlockAbi = 3;

// The highest Landlock ABI the kernel offers, asked once per process; 0
// without Landlock (an older kernel, Landlock not enabled at boot, another
// platform), and 0 while a test has forced it off.
int LandlockAbiVersion();

// Makes LandlockAbiVersion report 0 (true) or the kernel's answer (false),
// so that a test can take the path of a kernel without Landlock.
void ForceLandlockUnavailable(bool unavailable);

// A ruleset that lets a process create, write, truncate, rename, link,
// remove and make special files only beneath the given folders and on the
// device files a shell needs (/dev/null, /dev/zero, /dev/full, /dev/tty,
// /dev/ptmx and the pseudo-terminals under /dev/pts). Reading and executing
// stay free, as do the network and signals. Made with the highest ABI the
// kernel has.
class LandlockRuleset {
public:
    LandlockRuleset() = default;
    LandlockRuleset(LandlockRuleset&&) noexcept = default;
    LandlockRuleset& operator=(LandlockRuleset&&) noexcept = default;

    // Invalid (with the reason in `error`) when the kernel has no usable
    // Landlock or a folder cannot be opened; a device file the system lacks
    // is left out.
    static LandlockRuleset ForWrites(const std::vector<std::string>& writable_dirs, std::string* error);

    bool valid() const { return fd_.valid(); }
    // The ruleset's descriptor (close-on-exec), for the spawn path.
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

// The child's side, between fork and exec: no new privileges (a set-uid
// program gains nothing), then the ruleset on the process itself. Only
// async-signal-safe calls; false with errno set when either step fails.
bool RestrictSelfInChild(int ruleset_fd);

}  // namespace orvex
