// Landlock rulesets for confined children, over the raw system calls (the C
// library has no wrappers).
#include "platform/landlock.h"

#include "platform/landlock_abi.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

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

// A file or folder as the kernel tells them apart: an entry beside the way
// down that is one of the folders on it under another name gets no rule.
struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    auto operator<=>(const Identity&) const = default;
};

Identity IdentityOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Identity IdentityOf(const struct statx& st) {
    return {static_cast<uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), st.stx_ino};
}

// What rules around a way down cannot read from time stamps: a file with a
// rule gaining a link made from elsewhere (a name in the folder kept out,
// say: inotify reports IN_ATTRIB on the file), and a mount or unmount (the
// open mount table reports it to poll()). Watched once for the whole
// process, so that no session holds descriptors or inotify instances of
// its own (a user has few of those), and each file is watched once, not
// for every ruleset; every report makes the rules made before it stale,
// which costs a listing and is rare.
class UnstampedChanges {
public:
    // Never destroyed: a thread may ask while the process exits.
    static UnstampedChanges& Get() {
        static UnstampedChanges* const changes = new UnstampedChanges();
        return *changes;
    }

    // The reports so far, taking those pending; -1 when nothing can be
    // watched. Asked under the lock, so that no report is taken by one
    // thread and not yet counted when another compares.
    int64_t Count() {
        std::lock_guard lock(mutex_);
        if (!links_.valid() || !mounts_.valid()) return -1;
        pollfd pending[] = {{links_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}};
        const int ready = ::poll(pending, 2, 0);
        if (ready == 0) return count_;
        // The mount table reports a change once; a failed poll counts as one.
        ++count_;
        if (ready > 0 && pending[0].revents != 0) take_reports_locked();
        return count_;
    }

    enum class Watch { Before, Now, Failed };
    // Watches the opened file `fd`, which is `file`, for a change of its
    // links, unless it is watched already. Now: a link made before the
    // watch is not reported, so its count is to be read again.
    Watch WatchLinks(int fd, const Identity& file) {
        std::lock_guard lock(mutex_);
        if (watched_.contains(file)) return Watch::Before;
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        const int wd = links_.valid() ? ::inotify_add_watch(links_.get(), path, IN_ATTRIB) : -1;
        if (wd < 0) return Watch::Failed;
        watched_[file] = wd;
        by_wd_[wd] = file;
        return Watch::Now;
    }

private:
    UnstampedChanges()
        : links_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          mounts_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}

    // A watch the kernel dropped (the file gone, its file system unmounted)
    // is forgotten, as its inode number may come back for another file;
    // after an overflow every watch is looked at again.
    void take_reports_locked() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(links_.get(), buffer, sizeof buffer)) > 0;) {
            for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(got);) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                at += sizeof event + event.len;
                if ((event.mask & IN_Q_OVERFLOW) != 0) {
                    watched_.clear();
                    by_wd_.clear();
                } else if ((event.mask & IN_IGNORED) != 0) {
                    const auto dropped = by_wd_.find(event.wd);
                    if (dropped == by_wd_.end()) continue;
                    const auto file = watched_.find(dropped->second);
                    if (file != watched_.end() && file->second == event.wd) watched_.erase(file);
                    by_wd_.erase(dropped);
                }
            }
        }
    }

    std::mutex mutex_;
    const UniqueFd links_;
    const UniqueFd mounts_;
    // Guarded by mutex_.
    int64_t count_ = 0;
    std::map<Identity, int> watched_;
    std::unordered_map<int, Identity> by_wd_;
};

// What an entry beside the way is asked, once opened.
constexpr unsigned kEntryFacts = STATX_TYPE | STATX_INO | STATX_NLINK | STATX_MNT_ID;

bool StatOpened(int fd, struct statx* facts) {
    return ::statx(fd, "", AT_EMPTY_PATH, kEntryFacts, facts) == 0;
}

// Whether the entry is the root of a mount: a mount on the name in the
// listed folder. Every kernel with Landlock ABI 3 reports the attribute
// and the mount ids both.
bool IsMountRoot(const struct statx& entry, const struct statx& dir) {
    if ((entry.stx_attributes_mask & entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) return true;
    return (entry.stx_mask & dir.stx_mask & STATX_MNT_ID) != 0 && entry.stx_mnt_id != dir.stx_mnt_id;
}

// The rights a rule on an entry beside the way may carry: folders
// `folder_rights`, other files `file_rights`, and nothing where a rule on
// the entry's inode would reach further than the entry: a link (never
// followed), a file with more than one name (another may lie in the folder
// kept out), a mount (its root may be any folder or file, the kept ones
// too, and Landlock's walk up from inside it passes to the folder it is
// mounted on), and a folder of the way itself under another name (`way`).
// Such entries stay unwritable, as the folder kept out does.
uint64_t RightsBeside(const struct statx& entry, const struct statx& dir, const std::vector<Identity>& way,
                      uint64_t folder_rights, uint64_t file_rights) {
    if (S_ISLNK(entry.stx_mode) || IsMountRoot(entry, dir)) return 0;
    if (std::find(way.begin(), way.end(), IdentityOf(entry)) != way.end()) return 0;
    if (S_ISDIR(entry.stx_mode)) return folder_rights;
    return entry.stx_nlink == 1 ? file_rights : 0;
}

// Gives rules to every entry of the folder `dir` but `skip` (see
// RightsBeside), following no link, so nothing beyond them is reached
// through this folder. A file gets its rule once watched for a new link
// (see UnstampedChanges); `unwatched` is set when one could not be.
int AddRulesBeside(int ruleset_fd, int dir, const std::string& skip, const std::vector<Identity>& way,
                   uint64_t folder_rights, uint64_t file_rights, bool* unwatched) {
    struct statx dir_facts {};
    if (!StatOpened(dir, &dir_facts)) return errno;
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
        // What is opened is what is asked, watched and given the rule.
        const UniqueFd fd(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct statx facts {};
        if (!fd.valid() || !StatOpened(fd.get(), &facts)) {
            // Gone since it was listed: there is nothing to give a rule to.
            if (errno == ENOENT) continue;
            error = errno;
            break;
        }
        uint64_t rights = RightsBeside(facts, dir_facts, way, folder_rights, file_rights);
        if (rights != 0 && !S_ISDIR(facts.stx_mode)) {
            const auto watch = UnstampedChanges::Get().WatchLinks(fd.get(), IdentityOf(facts));
            if (watch == UnstampedChanges::Watch::Failed) *unwatched = true;
            if (watch == UnstampedChanges::Watch::Now && (!StatOpened(fd.get(), &facts) || facts.stx_nlink != 1)) {
                rights = 0;
            }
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
// taken before its listing) once listed.
template <typename Listed>
int AddRulesAround(int ruleset_fd, const std::string& root, int root_fd, const std::vector<std::string>& way,
                   uint64_t folder_rights, uint64_t file_rights, bool* unwatched, const Listed& listed) {
    // The whole way is opened before any listing: an entry beside it must be
    // none of its folders, nor the one kept out, under another name, also
    // one met before the walk reaches that folder.
    std::vector<UniqueFd> folders;
    std::vector<struct stat> states;
    std::vector<Identity> guarded;
    folders.emplace_back(root_fd >= 0 ? ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0)
                                      : ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folders.back().valid()) return errno;
    for (size_t i = 0; i < way.size(); ++i) {
        struct stat st {};
        if (::fstat(folders.back().get(), &st) != 0) return errno;
        states.push_back(st);
        guarded.push_back(IdentityOf(st));
        const bool kept = i + 1 == way.size();
        UniqueFd next(
            ::openat(folders.back().get(), way[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (kept ? 0 : O_DIRECTORY)));
        if (kept) {
            if (next.valid() && ::fstat(next.get(), &st) == 0) guarded.push_back(IdentityOf(st));
            break;
        }
        if (!next.valid()) break;
        folders.push_back(std::move(next));
    }
    std::string path = root;
    for (size_t i = 0; i < states.size(); ++i) {
        const int error =
            AddRulesBeside(ruleset_fd, folders[i].get(), way[i], guarded, folder_rights, file_rights, unwatched);
        if (error != 0) return error;
        listed(path, states[i]);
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
                                           std::string* error, bool own_scope) {
    std::vector<OpenedFolder> folders;
    for (const std::string& dir : writable_dirs) folders.push_back({dir, -1});
    return ForOpenedFolders(folders, kept_out, error, own_scope);
}

LandlockRuleset LandlockRuleset::ForOpenedFolders(const std::vector<OpenedFolder>& writable,
                                                  const std::string& kept_out, std::string* error, bool own_scope) {
    const auto fail = [error](const std::string& why) {
        if (error != nullptr) *error = why;
        return LandlockRuleset();
    };
    const int abi = LandlockAbiVersion();
    if (abi < kMinLandlockAbi) return fail("Landlock ABI " + std::to_string(abi) + " is too old");

    RulesetAttr attr;
    attr.handled_access_fs = HandledWrites(abi);
    size_t attr_size = offsetof(RulesetAttr, handled_access_net);
    if (abi >= kLandlockAbiScopes && own_scope) {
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
    // Each writable folder resolved, and the way down from it to the folder
    // kept out (empty: it holds none).
    std::vector<std::pair<std::string, std::vector<std::string>>> ways;
    bool kept_matters = false;
    for (const auto& [dir, fd] : writable) {
        std::string resolved = kept.empty() || dir.empty() ? std::string() : fd >= 0 ? dir : RealPath(dir);
        std::vector<std::string> way = WayDown(resolved, kept);
        kept_matters = kept_matters || !way.empty();
        ways.emplace_back(std::move(resolved), std::move(way));
    }
    // Taken before any listing: what is reported after it counts.
    const int64_t unstamped = kept_matters ? UnstampedChanges::Get().Count() : -1;
    bool unwatched = false;
    for (size_t i = 0; i < writable.size(); ++i) {
        const auto& [dir, fd] = writable[i];
        if (dir.empty() && fd < 0) continue;
        struct stat st {};
        if ((fd >= 0 ? ::fstat(fd, &st) : ::stat(dir.c_str(), &st)) != 0 || !S_ISDIR(st.st_mode)) {
            return fail(dir + ": not a folder");
        }
        // An opened folder is its caller's to check.
        if (fd < 0) mark(dir, true, false, &st);
        const auto& [resolved, way] = ways[i];
        const auto listed = [&mark](const std::string& path, const struct stat& at) {
            mark(path, false, true, &at);
        };
        const int rc = !way.empty() ? AddRulesAround(ruleset.fd(), resolved, fd, way, FolderWrites(abi),
                                                     FileWrites(abi), &unwatched, listed)
                       : fd >= 0    ? AddRule(ruleset.fd(), fd, FolderWrites(abi))
                                    : AddPathRule(ruleset.fd(), dir, FolderWrites(abi));
        if (rc != 0) return fail(dir + ": " + std::strerror(rc));
    }
    if (kept_matters) {
        struct stat st {};
        mark(kept, false, false, ::lstat(kept.c_str(), &st) == 0 ? &st : nullptr);
        // Unwatched, a link or mount made later would go unseen.
        if (unstamped < 0 || unwatched) ruleset.reusable_ = false;
        ruleset.unstamped_ = unstamped;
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
    if (unstamped_ && UnstampedChanges::Get().Count() != *unstamped_) return false;
    return std::all_of(marks_.begin(), marks_.end(), Matches);
}

bool RestrictSelfInChild(int ruleset_fd) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) == 0;
}

}  // namespace orvex
