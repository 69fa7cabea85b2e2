// Landlock rulesets for confined children, over the raw system calls (the C
// library has no wrappers).
#include "platform/landlock.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// The kernel headers of older distributions (Debian 12's stop at ABI 2)
// lack the later access and scope bits, the attribute's later members (see
// RulesetAttr) and, on some C libraries, the call numbers, which are the
// same on every architecture.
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
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)  // ABI 5
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)  // ABI 6
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)  // ABI 6
#endif

namespace orvex {

namespace {

// The cap a test set on the ABI; negative: none.
std::atomic<int> g_abi_cap{-1};

int KernelAbi() {
    static const int abi = [] {
        const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
        return version > 0 ? static_cast<int>(version) : 0;
    }();
    return abi;
}

// The ruleset's attribute as the kernel reads it since ABI 6; older
// kernels read a prefix of it, and are told its size accordingly.
struct RulesetAttr {
    uint64_t handled_access_fs = 0;
    uint64_t handled_access_net = 0;  // ABI 4; the network stays free
    uint64_t scoped = 0;              // ABI 6
};

// Everything that changes the file system, as far as the ABI knows it, and
// from ABI 5 ioctl on devices. Reading, listing and executing are left out
// on purpose: they stay free.
uint64_t HandledWrites(int abi) {
    uint64_t access = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                      LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) access |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) access |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= kLandlockAbiDeviceIoctl) access |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return access;
}

// The rights beneath a writable folder: everything handled but device
// files. A node made for a terminal or a disk would lead past every other
// rule (root may make one), and a device's ioctls belong to the devices
// below alone.
uint64_t FolderWrites(int abi) {
    return HandledWrites(abi) &
           ~(LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_IOCTL_DEV);
}

// The rights a rule on a file (not a folder) may carry.
uint64_t FileWrites(int abi) {
    return LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? LANDLOCK_ACCESS_FS_TRUNCATE : 0);
}

int AddRule(int ruleset_fd, int fd, uint64_t allowed) {
    landlock_path_beneath_attr rule{};
    rule.allowed_access = allowed;
    rule.parent_fd = fd;
    return ::syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0 ? 0 : errno;
}

// Adds a path-beneath rule; ENOENT when the path does not exist.
int AddPathRule(int ruleset_fd, const std::string& path, uint64_t allowed) {
    const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.valid()) return errno;
    return AddRule(ruleset_fd, fd.get(), allowed);
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// The names leading from `root` down to `inner` (both resolved), the last
// being `inner`'s own; empty when `inner` is `root` or lies elsewhere.
std::vector<std::string> WayDown(const std::string& root, const std::string& inner) {
    std::vector<std::string> names;
    if (root.empty() || inner.size() <= root.size() || inner.compare(0, root.size(), root) != 0) return names;
    size_t at = root.size();
    if (root != "/") {
        if (inner[at] != '/') return names;
        ++at;
    }
    while (at < inner.size()) {
        size_t next = inner.find('/', at);
        if (next == std::string::npos) next = inner.size();
        if (next > at) names.push_back(inner.substr(at, next - at));
        at = next + 1;
    }
    return names;
}

// Gives rules to every entry of the folder `dir` but `skip`: folders
// `folder_rights`, other files `file_rights`. Each entry is opened without
// following a link and judged by what was opened; links get nothing, so
// nothing beyond them is reached through this folder.
int AddRulesBeside(int ruleset_fd, int dir, const std::string& skip, uint64_t folder_rights, uint64_t file_rights) {
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return errno;
    DIR* stream = ::fdopendir(listing);
    if (stream == nullptr) {
        const int error = errno;
        ::close(listing);
        return error;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || skip == name) continue;
        const UniqueFd fd(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
            // Gone since it was listed: there is nothing to give a rule to.
            if (errno == ENOENT) continue;
            error = errno;
            break;
        }
        if (S_ISLNK(st.st_mode)) continue;
        error = AddRule(ruleset_fd, fd.get(), S_ISDIR(st.st_mode) ? folder_rights : file_rights);
        if (error != 0) break;
    }
    ::closedir(stream);
    return error;
}

// The rules for a writable folder that holds `way` down to a folder kept
// out: the entries beside the way, in the folder and in each folder on the
// way, but not those folders themselves. A folder on the way that is gone
// or has become a link ends the walk: nothing below it is granted.
int AddRulesAround(int ruleset_fd, const std::string& root, const std::vector<std::string>& way, uint64_t folder_rights,
                   uint64_t file_rights) {
    UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return errno;
    for (size_t i = 0; i < way.size(); ++i) {
        if (const int error = AddRulesBeside(ruleset_fd, dir.get(), way[i], folder_rights, file_rights)) return error;
        if (i + 1 == way.size()) break;
        dir.reset(::openat(dir.get(), way[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.valid()) break;
    }
    return 0;
}

}  // namespace

int LandlockAbiVersion() {
    const int cap = g_abi_cap.load();
    return cap >= 0 ? std::min(cap, KernelAbi()) : KernelAbi();
}

void ForceLandlockUnavailable(bool unavailable) {
    g_abi_cap.store(unavailable ? 0 : -1);
}

void CapLandlockAbi(int abi) {
    g_abi_cap.store(abi < 0 ? -1 : abi);
}

LandlockRuleset LandlockRuleset::ForWrites(const std::vector<std::string>& writable_dirs, const std::string& kept_out,
                                           std::string* error) {
    const auto fail = [error](const std::string& why) {
        if (error != nullptr) *error = why;
        return LandlockRuleset();
    };
    const int abi = LandlockAbiVersion();
    if (abi < kMinLandlockAbi) return fail("Landlock ABI " + std::to_string(abi) + " is too old");

    RulesetAttr attr;
    attr.handled_access_fs = HandledWrites(abi);
    size_t attr_size = offsetof(RulesetAttr, handled_access_net);
    if (abi >= kLandlockAbiScopes) {
        attr.scoped = LANDLOCK_SCOPE_SIGNAL | LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET;
        attr_size = sizeof attr;
    }
    const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, attr_size, 0);
    if (fd < 0) return fail(std::string("landlock_create_ruleset: ") + std::strerror(errno));
    LandlockRuleset ruleset;
    ruleset.fd_.reset(static_cast<int>(fd));

    const std::string kept = kept_out.empty() ? std::string() : RealPath(kept_out);
    for (const std::string& dir : writable_dirs) {
        if (dir.empty()) continue;
        if (!IsDirectory(dir)) return fail(dir + ": not a folder");
        const std::string resolved = kept.empty() ? std::string() : RealPath(dir);
        const std::vector<std::string> way = WayDown(resolved, kept);
        const int rc = way.empty() ? AddPathRule(ruleset.fd(), dir, FolderWrites(abi))
                                   : AddRulesAround(ruleset.fd(), resolved, way, FolderWrites(abi), FileWrites(abi));
        if (rc != 0) return fail(dir + ": " + std::strerror(rc));
    }
    // A shell writes to these by name; a system may lack some of them.
    // Terminals are not among them: a confined command reaches none it did
    // not open before its confinement.
    for (const char* device : {"/dev/null", "/dev/zero", "/dev/full"}) {
        const uint64_t rights = FileWrites(abi) | (abi >= kLandlockAbiDeviceIoctl ? LANDLOCK_ACCESS_FS_IOCTL_DEV : 0);
        const int rc = AddPathRule(ruleset.fd(), device, rights);
        if (rc != 0 && rc != ENOENT) return fail(std::string(device) + ": " + std::strerror(rc));
    }
    return ruleset;
}

bool RestrictSelfInChild(int ruleset_fd) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) == 0;
}

}  // namespace orvex
