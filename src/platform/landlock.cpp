// Landlock rulesets for confined children, over the raw system calls (the C
// library has no wrappers).
#include "platform/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

// The kernel headers of older distributions (Debian 12's stop at ABI 2)
// lack the later access bits and, on some C libraries, the call numbers,
// which are the same on every architecture.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)  // ABI 2
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)  // ABI 3
#endif

namespace orvex {

namespace {

std::atomic<bool> g_forced_unavailable{false};

int KernelAbi() {
    static const int abi = [] {
        const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
        return version > 0 ? static_cast<int>(version) : 0;
    }();
    return abi;
}

// Everything that changes the file system, as far as the ABI knows it.
// Reading, listing and executing are left out on purpose (they stay free),
// as is ioctl on devices (ABI 5), which terminals need.
uint64_t HandledWrites(int abi) {
    uint64_t access = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                      LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) access |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) access |= LANDLOCK_ACCESS_FS_TRUNCATE;
    return access;
}

// The rights a rule on a file (not a folder) may carry.
uint64_t FileWrites(int abi) {
    return LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? LANDLOCK_ACCESS_FS_TRUNCATE : 0);
}

// Adds a path-beneath rule; ENOENT when the path does not exist.
int AddPathRule(int ruleset_fd, const std::string& path, uint64_t allowed) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return errno;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = allowed;
    rule.parent_fd = fd;
    const long rc = ::syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int LandlockAbiVersion() {
    return g_forced_unavailable.load() ? 0 : KernelAbi();
}

void ForceLandlockUnavailable(bool unavailable) {
    g_forced_unavailable.store(unavailable);
}

LandlockRuleset LandlockRuleset::ForWrites(const std::vector<std::string>& writable_dirs, std::string* error) {
    const auto fail = [error](const std::string& why) {
        if (error != nullptr) *error = why;
        return LandlockRuleset();
    };
    const int abi = LandlockAbiVersion();
    if (abi < kMinLandlockAbi) return fail("Landlock ABI " + std::to_string(abi) + " is too old");

    landlock_ruleset_attr attr{};
    attr.handled_access_fs = HandledWrites(abi);
    const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (fd < 0) return fail(std::string("landlock_create_ruleset: ") + std::strerror(errno));
    LandlockRuleset ruleset;
    ruleset.fd_.reset(static_cast<int>(fd));

    for (const std::string& dir : writable_dirs) {
        if (dir.empty()) continue;
        if (!IsDirectory(dir)) return fail(dir + ": not a folder");
        if (const int rc = AddPathRule(ruleset.fd(), dir, attr.handled_access_fs)) {
            return fail(dir + ": " + std::strerror(rc));
        }
    }
    // A shell writes to these by name; a system may lack some of them.
    for (const char* device : {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty", "/dev/ptmx", "/dev/pts"}) {
        const int rc = AddPathRule(ruleset.fd(), device, FileWrites(abi));
        if (rc != 0 && rc != ENOENT) return fail(std::string(device) + ": " + std::strerror(rc));
    }
    return ruleset;
}

bool RestrictSelfInChild(int ruleset_fd) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) == 0;
}

}  // namespace orvex
