#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fd_io.h"

namespace fs = std::filesystem;

namespace orvex {

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool UniqueFd::close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
}

int64_t ReadSome(int fd, char* data, size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool ReadAt(int fd, char* data, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t got = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;
        data += got;
        size -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

std::optional<uint64_t> FileSize(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return static_cast<uint64_t>(info.st_size);
}

bool TruncateFile(int fd, uint64_t size) {
    while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

namespace {

// Opens `name` (taken in the folder `dir_fd`, or AT_FDCWD for a path) with
// `flags` plus O_NONBLOCK, which keeps the open of a FIFO from waiting for
// its other end, and keeps the descriptor only when it names a regular
// file. On failure `err` gets open's or fstat's errno, EISDIR for a folder
// or EINVAL for any other kind of file.
UniqueFd OpenRegular(int dir_fd, const char* name, int flags, struct stat& st, int& err, mode_t mode = 0) {
    UniqueFd fd(::openat(dir_fd, name, flags | O_CLOEXEC | O_NONBLOCK, mode));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        err = errno;
        return UniqueFd();
    }
    if (!S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return UniqueFd();
    }
    err = 0;
    return fd;
}

}  // namespace

UniqueFd OpenRegularFileForReading(const fs::path& path, uint64_t* size) {
    struct stat st {};
    int err = 0;
    UniqueFd fd = OpenRegular(AT_FDCWD, path.c_str(), O_RDONLY, st, err);
    if (fd.valid() && size) *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

std::optional<std::string> ReadRegularFile(const fs::path& path, uint64_t max_bytes, int* error) {
    int ignored = 0;
    int& err = error ? *error : ignored;
    struct stat st {};
    const UniqueFd fd = OpenRegular(AT_FDCWD, path.c_str(), O_RDONLY, st, err);
    if (!fd.valid()) return std::nullopt;
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
        err = EFBIG;
        return std::nullopt;
    }
    // Read to the end rather than trusting the size: the file may grow or
    // shrink while it is read.
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const int64_t got = ReadSome(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            err = errno;
            return std::nullopt;
        }
        if (got == 0) break;
        if (data.size() + static_cast<uint64_t>(got) > max_bytes) {
            err = EFBIG;
            return std::nullopt;
        }
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

std::string FileReadErrorText(int error) {
    return error == EINVAL ? std::string("not a regular file") : std::generic_category().message(error);
}

int CopyRegularFile(const fs::path& from, const fs::path& to) {
    struct stat st {};
    int err = 0;
    const UniqueFd in = OpenRegular(AT_FDCWD, from.c_str(), O_RDONLY, st, err);
    if (!in.valid()) return err;
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.valid()) return errno;
    char buffer[64 * 1024];
    for (;;) {
        const int64_t got = ReadSome(in.get(), buffer, sizeof buffer);
        if (got <= 0) {
            if (got < 0) err = errno;
            break;
        }
        if (!WriteFully(out.get(), buffer, static_cast<size_t>(got))) {
            err = errno != 0 ? errno : EIO;
            break;
        }
    }
    if (err == 0 && !SyncFd(out.get())) err = errno;
    if (!out.close() && err == 0) err = errno;
    if (err != 0) ::unlink(to.c_str());
    return err;
}

UniqueFd OpenRegularFileForWriting(const fs::path& path) {
    struct stat st {};
    int err = 0;
    UniqueFd fd = OpenRegular(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT, st, err, 0644);
    if (fd.valid() && ::ftruncate(fd.get(), 0) != 0) return UniqueFd();
    return fd;
}

UniqueFd OpenForAppending(const fs::path& path) {
    struct stat st {};
    int err = 0;
    return OpenRegular(AT_FDCWD, path.c_str(), O_RDWR | O_APPEND | O_CREAT, st, err, 0600);
}

UniqueFd CreatePrivateFile(const fs::path& path, bool exclusive) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    return UniqueFd(::open(path.c_str(), flags, 0600));
}

void CreatePrivateDirectories(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return;
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) CreatePrivateDirectories(parent);
    if (::mkdir(dir.c_str(), 0700) == 0) return;
    const int err = errno;
    if (err == EEXIST && fs::is_directory(dir, ec)) return;  // made by someone else meanwhile
    throw fs::filesystem_error("create_directories", dir, std::error_code(err, std::generic_category()));
}

namespace {

// $TMPDIR when that is an absolute folder, else /tmp.
fs::path system_temp_folder() {
    std::error_code ec;
    const char* env = std::getenv("TMPDIR");
    fs::path base = env != nullptr && env[0] == '/' ? fs::path(env) : fs::path();
    if (base.empty() || !fs::is_directory(base, ec)) base = "/tmp";
    return base;
}

// An owner-only file no name leads to, for SealedDataFile where no memfd
// can be made.
UniqueFd unnamed_temp_file() {
    std::string name = (system_temp_folder() / "orvex-data-XXXXXX").string();
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.valid()) ::unlink(name.c_str());
    return fd;
}

}  // namespace

UniqueFd SealedDataFile(std::string_view contents) {
    UniqueFd fd(::memfd_create("orvex-data", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    const bool sealable = fd.valid();
    if (!sealable) fd = unnamed_temp_file();
    if (!fd.valid()) return fd;
    if (!WriteFully(fd.get(), contents.data(), contents.size())) return UniqueFd();
    // Whoever gets the descriptor reads exactly what was written here.
    if (sealable && ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        return UniqueFd();
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return UniqueFd();
    return fd;
}

std::string CreatePrivateTempDirectory(const std::string& prefix) {
    std::error_code ec;
    std::string name = (system_temp_folder() / (prefix + "XXXXXX")).string();
    // mkdtemp makes the folder 0700 whatever the umask.
    if (::mkdtemp(name.data()) == nullptr) return {};
    const fs::path resolved = fs::canonical(name, ec);
    return ec ? name : resolved.string();
}

namespace {

// openat2 with RESOLVE_NO_SYMLINKS: the whole walk in one call. Invalid on
// any failure, and where the kernel lacks the call or refuses it: the walk
// component by component then finds out where and why.
UniqueFd open_folder_resolving_no_links(const char* path) {
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#else
    (void)path;
#endif
    return UniqueFd();
}

UniqueFd open_folder_at(int dir_fd, const std::string& name) {
    return UniqueFd(::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Why `name` in `dir_fd` did not open as a folder (`open_error`): a link,
// or an entry that changed meanwhile, is ELOOP; another kind of file is
// ENOTDIR, or EEXIST where the walk makes folders (as mkdir says).
int why_no_folder(int dir_fd, const std::string& name, int open_error, bool make_missing) {
    if (open_error != ENOTDIR && open_error != ELOOP) return open_error;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) &&
        !S_ISDIR(st.st_mode)) {
        return make_missing ? EEXIST : ENOTDIR;
    }
    return ELOOP;
}

}  // namespace

UniqueFd OpenDirectoryNoFollow(const fs::path& dir, bool make_missing, PathWalkFailure* failure) {
    PathWalkFailure ignored;
    PathWalkFailure& failed = failure ? *failure : ignored;
    failed = {};
    if (UniqueFd fd = open_folder_resolving_no_links(dir.empty() ? "." : dir.c_str()); fd.valid()) return fd;

    fs::path reached = dir.is_absolute() ? dir.root_path() : fs::path();
    UniqueFd current(::open(dir.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) {
        failed = {errno, reached};
        return UniqueFd();
    }
    for (const fs::path& part : dir.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        reached /= part;
        UniqueFd next = open_folder_at(current.get(), name);
        int err = next.valid() ? 0 : errno;
        if (err == ENOENT && make_missing) {
            if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
                failed = {errno, reached};
                return UniqueFd();
            }
            // Whatever lies under the name now must still be a folder.
            next = open_folder_at(current.get(), name);
            err = next.valid() ? 0 : errno;
        }
        if (err != 0) {
            failed = {why_no_folder(current.get(), name, err, make_missing), reached};
            return UniqueFd();
        }
        current = std::move(next);
    }
    return current;
}

UniqueFd OpenRegularFileAt(int dir_fd, const std::string& name, uint64_t* size, int* error) {
    struct stat st {};
    int err = 0;
    UniqueFd fd = OpenRegular(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW, st, err);
    if (error) *error = err;
    if (fd.valid() && size) *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

int RemoveFileAt(int dir_fd, const std::string& name) {
    return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;
}

int ReadLinkAt(int dir_fd, const std::string& name, std::string* target) {
    // The text may be longer than any buffer guessed; a read that fills the
    // buffer is tried again with a larger one.
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dir_fd, name.c_str(), text.data(), text.size());
        if (n < 0) return errno;
        if (static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            *target = std::move(text);
            return 0;
        }
        if (text.size() >= (size_t{1} << 20)) return ENAMETOOLONG;
        text.resize(text.size() * 2);
    }
}

namespace {

// A name that keeps changing its kind under the removal (a folder swapped
// for a link and back) is tried this often; a folder that keeps filling up
// is listed this often each time its name is taken up.
constexpr int kRemovalTries = 8;
constexpr int kRemovalPasses = 64;

// Gives the owner back every right on the folder held by `fd`, which may be
// an O_PATH descriptor: fchmod cannot take one, so its /proc/self/fd entry,
// which names that very folder and no path, is changed instead.
bool give_owner_rights(int fd) {
    if (::fchmod(fd, 0700) == 0) return true;
    if (errno != EBADF) return false;
    const std::string held = "/proc/self/fd/" + std::to_string(fd);
    return ::chmod(held.c_str(), 0700) == 0;
}

// Opens the folder `name` of `dir_fd` to list and empty it, with no link
// followed, giving its owner every right on it first where they were taken
// away. On failure `err` gets the errno.
UniqueFd open_folder_for_removal(int dir_fd, const char* name, int& err) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    UniqueFd fd(::openat(dir_fd, name, kFlags));
    if (!fd.valid() && errno == EACCES) {
        const UniqueFd held(::openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (held.valid() && give_owner_rights(held.get())) {
            fd.reset(::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
        }
    }
    if (!fd.valid()) {
        err = errno;
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || ((st.st_mode & 0700) != 0700 && !give_owner_rights(fd.get()))) {
        err = errno;
        return UniqueFd();
    }
    err = 0;
    return fd;
}

// An entry as a folder's listing named it. `folder` is only a hint: the
// entry may be swapped for another kind before it is taken up.
struct ListedEntry {
    std::string name;
    bool folder = false;
};

// Lists the folder held by `fd` into `entries` ("." and ".." left out).
// False when the listing cannot be read to its end.
bool list_folder(int fd, std::vector<ListedEntry>& entries) {
    entries.clear();
    const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return false;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return false;
    }
    ::rewinddir(dir);  // the copy shares the offset of an earlier pass's listing
    for (;;) {
        errno = 0;  // readdir ends the listing and reports an error alike, with null
        const struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        entries.push_back({name, entry->d_type == DT_DIR});
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    return complete;
}

// A name for a folder moved up into the tree's top folder that no one can
// guess, so nothing can be planted under it beforehand.
std::string fresh_removal_name() {
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
        // No kernel source of randomness: the move below still never
        // replaces an entry, a taken name only costs another try.
        static std::atomic<uint64_t> counter{0};
        bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    }
    char name[32];
    std::snprintf(name, sizeof name, ".removal-%016llx", static_cast<unsigned long long>(bits));
    return name;
}

// Renames `from` in `from_fd` to `to` in `to_fd` unless `to` exists: 0, or
// the errno (EEXIST when `to` is taken).
int rename_without_replacing(int from_fd, const std::string& from, int to_fd, const std::string& to) {
    if (::renameat2(from_fd, from.c_str(), to_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: the name was free just now,
    // and only this process knows it.
    struct stat st {};
    if (::fstatat(to_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(from_fd, from.c_str(), to_fd, to.c_str()) == 0 ? 0 : errno;
}

// The removal of one tree, without recursion. It holds open only the
// folders on the way down from the tree's top, at most
// kRemoveTreeHeldLevels of them, each with what its listing named that is
// still to go; a folder one level deeper is moved up into the top folder
// and removed from there once the folders held now are done. So neither
// the call stack nor the descriptors grow with the tree's depth, and every
// folder entered was opened through the one held above it, none through a
// path or "..".
class TreeRemoval {
public:
    TreeRemoval(int parent_fd, std::optional<std::chrono::steady_clock::time_point> deadline)
        : parent_fd_(parent_fd), deadline_(deadline) {}

    // Removes `name` of the folder given to the constructor and everything
    // beneath it; true when nothing is left.
    bool Remove(const std::string& name);

private:
    // A folder being emptied: held open, with the rest of its latest listing.
    struct Folder {
        UniqueFd fd;
        std::string name;  // in the folder held below it, or in the tree's parent
        int tries = 0;     // times the name was taken up before this one
        int passes = 0;    // listings of the folder since then
        std::vector<ListedEntry> left;
    };

    bool take_up(int dir_fd, const std::string& name, bool folder, int tries);
    bool move_up(int dir_fd, const std::string& name);
    bool finish_folder();
    bool expired() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }

    const int parent_fd_;
    const std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::vector<Folder> held_;  // held_[0] is the tree's top folder
    // Names of the folders moved up into the top folder, oldest first: taken
    // in that order, they stay as few as the folders of one level.
    std::deque<std::string> moved_;
};

bool TreeRemoval::Remove(const std::string& name) {
    if (expired()) {
        struct stat st {};
        return ::fstatat(parent_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    }
    if (!take_up(parent_fd_, name, false, 0)) return false;
    while (!held_.empty()) {
        if (expired()) return false;
        Folder& folder = held_.back();
        const int fd = folder.fd.get();
        if (held_.size() == 1 && !moved_.empty()) {
            const std::string moved = std::move(moved_.front());
            moved_.pop_front();
            if (!take_up(fd, moved, true, 0)) return false;
        } else if (!folder.left.empty()) {
            const ListedEntry entry = std::move(folder.left.back());
            folder.left.pop_back();
            if (!take_up(fd, entry.name, entry.folder, 0)) return false;
        } else if (!finish_folder()) {
            return false;
        }
    }
    return true;
}

// Removes the entry `name` of `dir_fd` when it is no folder; a folder is
// opened and held, to be emptied next, or moved up when as many folders are
// held as may be. `folder`: the listing said it is one. `tries`: how often
// the name was taken up before. False when it cannot be removed.
bool TreeRemoval::take_up(int dir_fd, const std::string& name, bool folder, int tries) {
    for (; tries < kRemovalTries; ++tries, folder = false) {
        if (!folder && ::unlinkat(dir_fd, name.c_str(), 0) != 0) {
            if (errno == ENOENT) return true;
            if (errno != EISDIR) {
                // A refusal (EACCES, EPERM in a sticky folder) may come
                // before the check for a folder: a folder is still emptied,
                // and its own removal reports the refusal.
                struct stat st {};
                if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
                if (!S_ISDIR(st.st_mode)) return false;
            }
            folder = true;
        }
        if (!folder) return true;
        if (held_.size() >= kRemoveTreeHeldLevels) return move_up(dir_fd, name);
        int err = 0;
        UniqueFd fd = open_folder_for_removal(dir_fd, name.c_str(), err);
        if (!fd.valid()) {
            if (err == ENOTDIR || err == ELOOP || err == ENOENT) continue;  // swapped meanwhile
            return false;
        }
        Folder opened{std::move(fd), name, tries, 1, {}};
        if (!list_folder(opened.fd.get(), opened.left)) return false;
        held_.push_back(std::move(opened));
        return true;
    }
    return false;
}

// Moves the entry `name` of the deepest folder held (`dir_fd`) into the
// top folder under a fresh name. Whatever lies under the name by then, a
// link swapped in included, is moved itself, never followed.
bool TreeRemoval::move_up(int dir_fd, const std::string& name) {
    const int top = held_.front().fd.get();
    for (int attempt = 0; attempt < kRemovalTries; ++attempt) {
        std::string fresh = fresh_removal_name();
        const int err = rename_without_replacing(dir_fd, name, top, fresh);
        if (err == 0) {
            moved_.push_back(std::move(fresh));
            return true;
        }
        if (err == ENOENT) {
            struct stat st {};
            return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
        }
        if (err == EACCES || err == EPERM) {
            // A folder moved to another folder gets a new "..", which takes
            // the right to write it: where that was taken away, it is given
            // back first, on the folder itself (a link there opens nothing).
            const UniqueFd held(::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (held.valid() && !give_owner_rights(held.get())) return false;
            continue;
        }
        if (err != EEXIST) return false;
    }
    return false;
}

// Every entry the listing of the deepest folder held named is gone: the
// folder itself goes, is listed again when it filled up meanwhile, or its
// name is taken up afresh when that leads to something else now.
bool TreeRemoval::finish_folder() {
    Folder& folder = held_.back();
    const int above = held_.size() > 1 ? held_[held_.size() - 2].fd.get() : parent_fd_;
    if (::unlinkat(above, folder.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
        held_.pop_back();
        return true;
    }
    const int err = errno;
    if (err != ENOTEMPTY && err != EEXIST && err != ENOTDIR) return false;
    if (err != ENOTDIR && folder.passes < kRemovalPasses) {
        if (!list_folder(folder.fd.get(), folder.left)) return false;
        ++folder.passes;
        if (!folder.left.empty()) return true;
    }
    const std::string name = std::move(folder.name);
    const int tries = folder.tries + 1;
    held_.pop_back();
    return take_up(above, name, false, tries);
}

}  // namespace

bool RemoveTree(const fs::path& dir, std::optional<std::chrono::steady_clock::time_point> deadline) {
    fs::path tree = dir.lexically_normal();
    if (!tree.has_filename()) tree = tree.parent_path();
    if (!tree.has_filename() || tree.filename() == "." || tree.filename() == "..") return false;
    PathWalkFailure failed;
    const UniqueFd parent = OpenDirectoryNoFollow(tree.parent_path(), false, &failed);
    if (!parent.valid()) return failed.error == ENOENT || failed.error == ENOTDIR;
    return TreeRemoval(parent.get(), deadline).Remove(tree.filename().string());
}

bool SyncFd(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool HasExecutePermission(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

bool WritableByThisProcess(const fs::path& place) {
    if (place.empty()) return false;
    fs::path at = place;
    for (;;) {
        if (::faccessat(AT_FDCWD, at.c_str(), W_OK, AT_EACCESS) == 0) return true;
        // Only a missing name moves the question to the folder above it.
        if (errno != ENOENT && errno != ENOTDIR) return false;
        fs::path above = at.parent_path();
        if (above.empty() || above == at) return false;
        at = std::move(above);
    }
}

int DuplicateFd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void CloseFd(int fd) {
    if (fd >= 0) ::close(fd);
}

namespace {

// The replacement of `target` in the folder `dir_fd` (AT_FDCWD: paths),
// where `existing` is what lies under `target` now (null: nothing).
ReplaceResult replace_in(int dir_fd, const std::string& target, const struct stat* existing,
                         const std::function<std::string()>& temp_name, const std::function<bool(int fd)>& write) {
    std::string temp;
    int raw_fd = -1;
    for (int attempt = 0; attempt < 3 && raw_fd < 0; ++attempt) {
        temp = temp_name();
        raw_fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (raw_fd < 0 && errno != EEXIST) break;
    }
    if (raw_fd < 0) return ReplaceResult::CreateFailed;
    UniqueFd fd(raw_fd);

    bool written = false;
    try {
        written = write(fd.get());
        // An existing file keeps its permission bits (a script stays executable).
        if (written && existing && S_ISREG(existing->st_mode)) ::fchmod(fd.get(), existing->st_mode & 07777);
        if (!fd.close()) written = false;
    } catch (...) {
        fd.close();
        ::unlinkat(dir_fd, temp.c_str(), 0);
        throw;
    }
    if (!written) {
        fd.close();
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return ReplaceResult::WriteFailed;
    }
    // The rename replaces the target in one step, so the old content stays
    // in place until the new one is complete.
    if (existing && S_ISDIR(existing->st_mode)) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return ReplaceResult::TargetIsDirectory;
    }
    if (::renameat(dir_fd, temp.c_str(), dir_fd, target.c_str()) != 0) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return ReplaceResult::RenameFailed;
    }
    return ReplaceResult::Ok;
}

}  // namespace

ReplaceResult ReplaceFileAtomically(const fs::path& target, const std::function<std::string()>& temp_name,
                                    const std::function<bool(int fd)>& write) {
    struct stat target_stat {};
    const bool exists = ::stat(target.c_str(), &target_stat) == 0;
    return replace_in(AT_FDCWD, target.string(), exists ? &target_stat : nullptr, temp_name, write);
}

ReplaceResult ReplaceFileAt(int dir_fd, const std::string& name, const std::function<std::string()>& temp_name,
                            const std::function<bool(int fd)>& write) {
    struct stat target_stat {};
    const bool exists = ::fstatat(dir_fd, name.c_str(), &target_stat, AT_SYMLINK_NOFOLLOW) == 0;
    return replace_in(dir_fd, name, exists ? &target_stat : nullptr, temp_name, write);
}

}  // namespace orvex
