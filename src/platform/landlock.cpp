// Landlock rulesets for confined children, over the raw system calls (the C
// library has no wrappers).
#include "platform/landlock.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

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

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Where the folder kept out lies: resolved, or, when it cannot be (gone,
// say), its absolute path as written, so that a folder holding it still
// gets no rule of its own.
std::string KeptPath(const std::string& kept_out) {
    if (kept_out.empty()) return {};
    std::string kept = RealPath(kept_out);
    if (!kept.empty()) return kept;
    std::error_code ec;
    kept = std::filesystem::absolute(kept_out, ec).lexically_normal().string();
    while (kept.size() > 1 && kept.back() == '/') kept.pop_back();
    return kept;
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

// Opens the entry `name` of `dir` without following a link and tells what
// was opened: a folder, another file, or a link (rights 0, the descriptor
// closed). The listing's type only picks the first try: a folder is opened
// with O_DIRECTORY, which the kernel checks on what it opens; anything else
// is looked at once opened. -1 with errno when the open fails.
int OpenEntry(int dir, const char* name, unsigned char listed_type, uint64_t folder_rights, uint64_t file_rights,
              uint64_t* rights) {
    if (listed_type == DT_DIR) {
        const int fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 || errno != ENOTDIR) {
            *rights = folder_rights;
            return fd;
        }
    }
    const int fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    *rights = S_ISLNK(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? folder_rights : file_rights;
    return fd;
}

// Gives rules to every entry of the folder `dir` but `skip`: folders
// `folder_rights`, other files `file_rights`. No link is followed and links
// get nothing, so nothing beyond them is reached through this folder.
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
        if (entry->d_type == DT_LNK) continue;
        uint64_t rights = 0;
        const UniqueFd fd(OpenEntry(dir, name, entry->d_type, folder_rights, file_rights, &rights));
        if (!fd.valid()) {
            // Gone since it was listed: there is nothing to give a rule to.
            if (errno == ENOENT) continue;
            error = errno;
            break;
        }
        if (rights == 0) continue;
        error = AddRule(ruleset_fd, fd.get(), rights);
        if (error != 0) break;
    }
    ::closedir(stream);
    return error;
}

// The rules for a writable folder that holds `way` down to a folder kept
// out: the entries beside the way, in the folder and in each folder on the
// way, but not those folders themselves. A folder on the way that is gone
// or has become a link ends the walk: nothing below it is granted.
// Each folder on the way is passed to `listed` (its path and its state,
// taken before its listing) as it is reached.
template <typename Listed>
int AddRulesAround(int ruleset_fd, const std::string& root, const std::vector<std::string>& way, uint64_t folder_rights,
                   uint64_t file_rights, const Listed& listed) {
    UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return errno;
    std::string path = root;
    for (size_t i = 0; i < way.size(); ++i) {
        struct stat st {};
        if (::fstat(dir.get(), &st) != 0) return errno;
        listed(path, st);
        if (const int error = AddRulesBeside(ruleset_fd, dir.get(), way[i], folder_rights, file_rights)) return error;
        if (i + 1 == way.size()) break;
        dir.reset(::openat(dir.get(), way[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.valid()) break;
        path += (path == "/" ? "" : "/") + way[i];
    }
    return 0;
}

int64_t Nanoseconds(const timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// A folder changed this recently may change again with the same time
// stamps (file systems count time in ticks, some in whole seconds): rules
// made from its listing serve one command only.
constexpr int64_t kUnsettledNs = 2'000'000'000;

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
    ruleset.abi_ = abi;

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto mark = [&ruleset, now](const std::string& path, bool follow_links, bool listed, const struct stat* st) {
        FolderMark made;
        made.path = path;
        made.follow_links = follow_links;
        made.listed = listed;
        made.present = st != nullptr;
        if (st != nullptr) {
            made.device = st->st_dev;
            made.inode = st->st_ino;
            made.modified_ns = listed ? Nanoseconds(st->st_mtim) : 0;
            made.changed_ns = listed ? Nanoseconds(st->st_ctim) : 0;
            if (listed && std::max(made.modified_ns, made.changed_ns) > Nanoseconds(now) - kUnsettledNs) {
                ruleset.reusable_ = false;
            }
        }
        ruleset.marks_.push_back(std::move(made));
    };
    const std::string kept = KeptPath(kept_out);
    bool kept_matters = false;
    for (const std::string& dir : writable_dirs) {
        if (dir.empty()) continue;
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(dir + ": not a folder");
        mark(dir, true, false, &st);
        const std::string resolved = kept.empty() ? std::string() : RealPath(dir);
        const std::vector<std::string> way = WayDown(resolved, kept);
        kept_matters = kept_matters || !way.empty();
        const auto listed = [&mark](const std::string& path, const struct stat& at) {
            mark(path, false, true, &at);
        };
        const int rc = way.empty()
                           ? AddPathRule(ruleset.fd(), dir, FolderWrites(abi))
                           : AddRulesAround(ruleset.fd(), resolved, way, FolderWrites(abi), FileWrites(abi), listed);
        if (rc != 0) return fail(dir + ": " + std::strerror(rc));
    }
    if (kept_matters) {
        struct stat st {};
        mark(kept, false, false, ::lstat(kept.c_str(), &st) == 0 ? &st : nullptr);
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

bool LandlockRuleset::Matches(const FolderMark& mark) {
    struct stat st {};
    const bool present = (mark.follow_links ? ::stat(mark.path.c_str(), &st) : ::lstat(mark.path.c_str(), &st)) == 0;
    if (present != mark.present) return false;
    if (!present) return true;
    if (st.st_dev != mark.device || st.st_ino != mark.inode) return false;
    return !mark.listed || (Nanoseconds(st.st_mtim) == mark.modified_ns && Nanoseconds(st.st_ctim) == mark.changed_ns);
}

bool LandlockRuleset::Current() const {
    if (!valid() || !reusable_ || LandlockAbiVersion() != abi_) return false;
    return std::all_of(marks_.begin(), marks_.end(), Matches);
}

bool RestrictSelfInChild(int ruleset_fd) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) == 0;
}

}  // namespace orvex
