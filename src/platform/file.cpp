#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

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

// Opens `path` with `flags` plus O_NONBLOCK, which keeps the open of a FIFO
// from waiting for its other end, and keeps the descriptor only when it
// names a regular file. On failure `err` gets open's or fstat's errno,
// EISDIR for a folder or EINVAL for any other kind of file.
UniqueFd OpenRegular(const fs::path& path, int flags, struct stat& st, int& err, mode_t mode = 0) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode));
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
    UniqueFd fd = OpenRegular(path, O_RDONLY, st, err);
    if (fd.valid() && size) *size = static_cast<uint64_t>(st.st_size);
    return fd;
}

std::optional<std::string> ReadRegularFile(const fs::path& path, uint64_t max_bytes, int* error) {
    int ignored = 0;
    int& err = error ? *error : ignored;
    struct stat st {};
    const UniqueFd fd = OpenRegular(path, O_RDONLY, st, err);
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
    const UniqueFd in = OpenRegular(from, O_RDONLY, st, err);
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
    UniqueFd fd = OpenRegular(path, O_WRONLY | O_CREAT, st, err, 0644);
    if (fd.valid() && ::ftruncate(fd.get(), 0) != 0) return UniqueFd();
    return fd;
}

UniqueFd OpenForAppending(const fs::path& path) {
    struct stat st {};
    int err = 0;
    return OpenRegular(path, O_RDWR | O_APPEND | O_CREAT, st, err, 0600);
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

std::string CreatePrivateTempDirectory(const std::string& prefix) {
    std::error_code ec;
    const char* env = std::getenv("TMPDIR");
    fs::path base = env != nullptr && env[0] == '/' ? fs::path(env) : fs::path();
    if (base.empty() || !fs::is_directory(base, ec)) base = "/tmp";
    std::string name = (base / (prefix + "XXXXXX")).string();
    // mkdtemp makes the folder 0700 whatever the umask.
    if (::mkdtemp(name.data()) == nullptr) return {};
    return name;
}

namespace {

// Gives the owner back every right on the folders of a tree (never
// following a link), so that their entries can be listed and removed.
void MakeTreeRemovable(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    ::chmod(dir.c_str(), 0700);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        MakeTreeRemovable(it->path());
    }
}

}  // namespace

bool RemoveTree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec) return true;
    MakeTreeRemovable(dir);
    ec.clear();
    fs::remove_all(dir, ec);
    return !ec;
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

ReplaceResult ReplaceFileAtomically(const fs::path& target, const std::function<std::string()>& temp_name,
                                    const std::function<bool(int fd)>& write) {
    // An existing target keeps its permission bits (a script stays executable).
    struct stat target_stat {};
    const bool target_exists = ::stat(target.c_str(), &target_stat) == 0;

    std::string temp_path;
    int raw_fd = -1;
    for (int attempt = 0; attempt < 3 && raw_fd < 0; ++attempt) {
        temp_path = temp_name();
        raw_fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (raw_fd < 0 && errno != EEXIST) break;
    }
    if (raw_fd < 0) return ReplaceResult::CreateFailed;
    UniqueFd fd(raw_fd);

    bool written = false;
    try {
        written = write(fd.get());
        if (written && target_exists && S_ISREG(target_stat.st_mode)) {
            ::fchmod(fd.get(), target_stat.st_mode & 07777);
        }
        if (!fd.close()) written = false;
    } catch (...) {
        fd.close();
        ::unlink(temp_path.c_str());
        throw;
    }
    if (!written) {
        fd.close();
        ::unlink(temp_path.c_str());
        return ReplaceResult::WriteFailed;
    }
    // rename() replaces the target in one step, so the old content stays in
    // place until the new one is complete.
    if (target_exists && S_ISDIR(target_stat.st_mode)) {
        ::unlink(temp_path.c_str());
        return ReplaceResult::TargetIsDirectory;
    }
    if (::rename(temp_path.c_str(), target.c_str()) != 0) {
        ::unlink(temp_path.c_str());
        return ReplaceResult::RenameFailed;
    }
    return ReplaceResult::Ok;
}

}  // namespace orvex
