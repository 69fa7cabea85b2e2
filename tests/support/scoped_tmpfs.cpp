/*
 * Gives the test process a private mount namespace before main, then mounts scoped tmpfs and bind
 * mounts inside it. The constructor-attribute function runs first and leaves namespace_error empty
 * on success, or holds the reason it failed. Every ScopedTmpfs and ScopedBindMount constructor
 * checks that text before mounting and copies any error into error_. Each destructor detaches only
 * what its own constructor mounted. Fill and SetReadOnly return false on an unmounted tmpfs.
 */
#include "support/scoped_tmpfs.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace orvex::test {
namespace {

constexpr const char* kFillerName = ".filler";

// Set before main by enter_private_mount_namespace; empty when it worked.
std::string& namespace_error() {
    // A function-local static is set up on first call, so the constructor function can use it
    // whatever the order of static initialization. It stays non-empty until the namespace is fully
    // made, so mounts refuse with a reason until then.
    static std::string error = "not tried";
    return error;
}

// Before main the process has one thread, so every thread created later
// (the engine's included) shares this namespace.
__attribute__((constructor)) void enter_private_mount_namespace() {
    if (::unshare(CLONE_NEWNS) != 0) {
        namespace_error() = std::string("unshare(CLONE_NEWNS): ") + ::strerror(errno);
        return;
    }
    // Makes every mount under / private, recursively, so mounts made later here do not propagate
    // to shared mounts outside the process.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        namespace_error() = std::string("making / private: ") + ::strerror(errno);
        return;
    }
    namespace_error().clear();
}

// Mount and remount pass the same options, so a remount keeps the size. Example: 1048576 bytes
// gives "size=1048576,mode=0700".
std::string tmpfs_options(size_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0700"; }

}  // namespace

ScopedTmpfs::ScopedTmpfs(std::filesystem::path dir, size_t bytes) : dir_(std::move(dir)), bytes_(bytes) {
    if (!namespace_error().empty()) {
        error_ = namespace_error();
        return;
    }
    std::error_code ec;
    // The error is ignored; a directory that cannot be made shows up as the mount failing.
    std::filesystem::create_directories(dir_, ec);
    const std::string options = tmpfs_options(bytes_);
    if (::mount("orvex-test", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        error_ = std::string("mount tmpfs: ") + ::strerror(errno);
        return;
    }
    mounted_ = true;
}

ScopedTmpfs::~ScopedTmpfs() {
    // MNT_DETACH unmounts even while files on the mount are still open.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

ScopedBindMount::ScopedBindMount(const std::filesystem::path& from, std::filesystem::path at) : at_(std::move(at)) {
    if (!namespace_error().empty()) {
        error_ = namespace_error();
        return;
    }
    if (::mount(from.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        error_ = std::string("bind mount: ") + ::strerror(errno);
        return;
    }
    mounted_ = true;
}

ScopedBindMount::~ScopedBindMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

bool ScopedTmpfs::Fill() {
    if (!mounted_) return false;
    const std::string filler = (dir_ / kFillerName).string();
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char block[4096] = {};
    // Whole blocks first, then single bytes, until the disk refuses.
    for (size_t chunk : {sizeof block, size_t{1}}) {
        // Each pass stops at the first short or failed write. The one-byte pass fills the space
        // left that is smaller than a block, so errno from the last write says why writing
        // stopped.
        while (::write(fd, block, chunk) == static_cast<ssize_t>(chunk)) {
        }
    }
    // Only ENOSPC counts as full; any other error makes the result false.
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

void ScopedTmpfs::Free() {
    std::error_code ec;
    // The error is ignored, so Free with no filler file present does nothing.
    std::filesystem::remove(dir_ / kFillerName, ec);
}

bool ScopedTmpfs::SetReadOnly(bool read_only) {
    if (!mounted_) return false;
    const std::string options = tmpfs_options(bytes_);
    // MS_NOSUID and MS_NODEV are given again because a remount replaces the flags; without
    // MS_RDONLY the mount becomes writable again.
    unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
    return ::mount("orvex-test", dir_.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

}  // namespace orvex::test
