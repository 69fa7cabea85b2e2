// Descriptors, whole writes and reads, the SDK's private files and folders,
// and replacing a file in one step. The descriptors are plain ints so that
// callers can hand them to libraries; opening and closing stays here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvex {

// Owns one descriptor and closes it on destruction.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.fd_);
            other.fd_ = -1;
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the descriptor held now and holds `fd` instead.
    void reset(int fd = -1);
    // Closes now; false when close reports a failed (deferred) write.
    bool close();

private:
    int fd_;
};

// Forces the file's data to the disk (fdatasync), so that a rename that
// follows cannot leave an empty file after a power loss.
bool SyncFd(int fd);

// Reads up to `size` bytes, retrying EINTR: how many (0 at the end of the
// file), or -1 on an error (errno tells which).
int64_t ReadSome(int fd, char* data, size_t size);

// Reads exactly `size` bytes at `offset`; false on an error or an early end.
bool ReadAt(int fd, char* data, size_t size, uint64_t offset);

// The size of the open file; nullopt when it cannot be read.
std::optional<uint64_t> FileSize(int fd);

// Cuts the open file back to `size` bytes; false on failure.
bool TruncateFile(int fd, uint64_t size);

// Opens `path` for reading only when it is a regular file: the open does not
// wait for a writer when the name is a FIFO, which is then refused like any
// other non-regular file. Invalid on failure; *size gets the file's size.
UniqueFd OpenRegularFileForReading(const std::filesystem::path& path, uint64_t* size = nullptr);

// The most the engine reads whole from a manifest, list, identity file,
// resource text or settings document: far beyond any real one, so an
// endless or huge file under such a name cannot exhaust memory.
inline constexpr uint64_t kMaxDocumentFileBytes = uint64_t{16} << 20;

// The whole of a regular file, read through OpenRegularFileForReading so a
// FIFO or device under the name never blocks the caller. nullopt when the
// name is missing, is not a regular file, holds more than `max_bytes`, or
// cannot be read; *error (when given) then gets the errno that tells which
// (ENOENT and the like from open, EINVAL for a file that is not regular,
// EFBIG for one that is too large).
std::optional<std::string> ReadRegularFile(const std::filesystem::path& path, uint64_t max_bytes,
                                           int* error = nullptr);

// ReadRegularFile's error as words for a log line: "not a regular file" for
// EINVAL, the system's text for any other.
std::string FileReadErrorText(int error);

// Copies the regular file `from` to `to`, created owner-only (0600) and only
// when no name `to` exists yet. 0 on success, otherwise the errno that tells
// what failed (EINVAL or EISDIR when `from` is not a regular file, EEXIST
// when `to` is taken); a part-written copy is removed.
int CopyRegularFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens `path` for writing, created (0644 before the umask) when missing and
// emptied once it is known to be a regular file. A FIFO, device or folder
// under the name is refused (invalid) without waiting for a reader.
UniqueFd OpenRegularFileForWriting(const std::filesystem::path& path);

// Opens `path` read-write for appending, creating it owner-only (0600).
// Anything but a regular file under the name is refused (invalid), so a
// FIFO can neither block the open nor fill up with lines.
UniqueFd OpenForAppending(const std::filesystem::path& path);

// Creates `path` owner-only (0600) for writing. `exclusive`: fails when the
// name exists, so nothing planted under it is written through; otherwise an
// existing file is truncated.
UniqueFd CreatePrivateFile(const std::filesystem::path& path, bool exclusive);

// Creates `dir` and its missing parents; every directory made here is 0700
// (the SDK's folders hold the user's conversations). Throws
// std::filesystem::filesystem_error ("create_directories") on failure.
void CreatePrivateDirectories(const std::filesystem::path& dir);

// Makes a new owner-only (0700) folder named `prefix` and six characters
// no one can guess, under the system's temporary folder ($TMPDIR when that
// is an absolute folder, else /tmp), and gives its path with every link
// resolved (RemoveTree reaches it with none followed). Empty when it cannot
// be made.
std::string CreatePrivateTempDirectory(const std::string& prefix);

// How many folders of a tree RemoveTree holds open at once, its top one
// included.
inline constexpr size_t kRemoveTreeHeldLevels = 16;

// Removes `dir` and everything beneath it, also where a program took away
// the owner's rights on a folder inside it. `dir` is reached by
// OpenDirectoryNoFollow's walk, and everything below it through descriptors
// of the folders opened on the way down (each opened without following a
// link, a locked one given back its owner's rights with fchmod on that
// descriptor), so a folder swapped for a link meanwhile never leads the
// removal, or a change of mode, outside.
//
// The walk needs neither a call frame nor a descriptor per level of depth:
// it holds at most kRemoveTreeHeldLevels folders open, and a folder deeper
// than that is moved up into `dir` under a fresh name no one can guess and
// removed from there. Memory grows with the width of the folders (their
// listings, the folders moved up and waiting), not with the depth. A folder
// that keeps refilling is listed a bounded number of times before the
// removal gives up.
//
// `deadline`: once it has passed, the removal stops where it is and returns
// false, leaving the rest (`dir` included) in place, so a folder that some
// process keeps filling cannot hold the caller for long. Without one it goes
// on until the tree is gone or it gives up.
//
// True when nothing is left (or nothing was there); false when something
// could not be removed, a folder on the way to `dir` is a link, or the
// deadline passed first.
bool RemoveTree(const std::filesystem::path& dir,
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// A descriptor (close-on-exec) that reads `contents` from its start: a way
// to hand a child more than its arguments can hold. A sealed memfd, which
// no one can write, grow or shrink any more; where the kernel makes none,
// an owner-only file in the system's temporary folder, unlinked at once.
// Invalid on failure, with errno telling why.
UniqueFd SealedDataFile(std::string_view contents);

// Whether the calling process may execute `path` (its permission bits only).
bool HasExecutePermission(const std::string& path);

// Whether this process, with its effective ids, could change `place`: the
// place itself when it exists, else the nearest existing folder above it
// (which would hold what is made there). A read-only mount counts as not
// writable, for root as well.
bool WritableByThisProcess(const std::filesystem::path& place);

// Duplicates a descriptor (close-on-exec); -1 on failure.
int DuplicateFd(int fd);
void CloseFd(int fd);

enum class ReplaceResult {
    Ok,
    CreateFailed,       // no temporary file could be made
    WriteFailed,        // `write` returned false, or the final flush failed
    TargetIsDirectory,  // a directory cannot be replaced by a file
    RenameFailed,
};

// Where a walk that follows no link stopped: the errno of the step that
// failed (ELOOP where a component is a link, or turned into one meanwhile)
// and the path up to and including that component.
struct PathWalkFailure {
    int error = 0;
    std::filesystem::path at;
};

// Opens the folder `dir` (an absolute path, or one taken against the current
// directory) with no link followed on the way or at its end: openat2 with
// RESOLVE_NO_SYMLINKS where the kernel has it, else O_NOFOLLOW|O_DIRECTORY
// component by component from "/". The descriptor (O_PATH) stays on the
// folder it reached whatever is renamed later: what is opened, made,
// renamed or removed through it (the *At functions below) happens in that
// very folder. With `make_missing`, missing folders are made one by one
// (0700). Invalid on failure; *failure then says where and why: ELOOP for a
// link, ENOTDIR for a component that is no folder (EEXIST with
// `make_missing`, as for mkdir), otherwise the errno of the failing call.
UniqueFd OpenDirectoryNoFollow(const std::filesystem::path& dir, bool make_missing, PathWalkFailure* failure = nullptr);

// Opens the entry `name` of the folder `dir_fd` for reading when it is a
// regular file, without following a link at the name and without waiting on
// a FIFO. Invalid on failure; *error gets ENOENT when nothing is there,
// ELOOP for a link, EISDIR for a folder, EINVAL for another kind of file,
// else the errno of the failing call. *size gets the file's size.
UniqueFd OpenRegularFileAt(int dir_fd, const std::string& name, uint64_t* size, int* error);

// Removes the entry `name` (anything but a folder; a link is removed
// itself) from the folder `dir_fd`: 0, or the errno of unlinkat.
int RemoveFileAt(int dir_fd, const std::string& name);

// The text of the link `name` in the folder `dir_fd` (the link itself, never
// what it leads to): 0 with *target set, or the errno of readlinkat (EINVAL
// when the name is no link).
int ReadLinkAt(int dir_fd, const std::string& name, std::string* target);

// Replaces `target` in one step: a new file under a name `temp_name` gives
// (up to three tries when a name is taken) is filled by `write`, gets the
// permission bits of the file it replaces, and is renamed over `target`, so
// readers see the old content or the new, never a part. The temporary file
// is removed on every failure, and when `write` throws (which passes on).
ReplaceResult ReplaceFileAtomically(const std::filesystem::path& target,
                                    const std::function<std::string()>& temp_name,
                                    const std::function<bool(int fd)>& write);

// As ReplaceFileAtomically, inside the folder `dir_fd` (OpenDirectoryNoFollow):
// `temp_name` gives names in that folder, the temporary file is made with
// O_CREAT|O_EXCL|O_NOFOLLOW and renamed over `name` with renameat within the
// folder. The mode kept is that of a regular file under `name` itself (read
// with AT_SYMLINK_NOFOLLOW); a link there is replaced, never written through.
ReplaceResult ReplaceFileAt(int dir_fd, const std::string& name, const std::function<std::string()>& temp_name,
                            const std::function<bool(int fd)>& write);

}  // namespace orvex
