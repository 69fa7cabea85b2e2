/*
 * Opens a folder once as an O_PATH descriptor and records its device, inode and link-free path,
 * preferring the name the kernel gives the open descriptor, then realpath, then the path as given.
 * StillThere later checks that the held folder still has links and that the path still resolves to
 * the same device and inode.
 */
#include "platform/bound_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvex {

std::shared_ptr<const BoundFolder> BoundFolder::Open(const std::string& path, std::string* error) {
    auto folder = std::make_shared<BoundFolder>();
    folder->path_ = path;
    // O_DIRECTORY makes open fail on anything but a folder, so the error branch below also covers
    // paths that are not folders.
    folder->fd_.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!folder->fd_.valid() || ::fstat(folder->fd_.get(), &st) != 0) {
        *error = path + " cannot be opened: " + std::strerror(errno);
        return nullptr;
    }
    folder->device_ = st.st_dev;
    folder->inode_ = st.st_ino;
    // The name of what was opened, not of what the path leads to by now.
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder->fd_.get());
    char resolved[PATH_MAX];
    // One byte is kept spare because readlink writes no terminator, and the returned length is
    // used instead.
    const ssize_t length = ::readlink(link, resolved, sizeof resolved - 1);
    if (length > 0 && resolved[0] == '/') {
        folder->resolved_.assign(resolved, static_cast<size_t>(length));
    } else if (::realpath(path.c_str(), resolved) != nullptr) {
        folder->resolved_ = resolved;
    } else {
        folder->resolved_ = path;
    }
    return folder;
}

bool BoundFolder::StillThere() const {
    struct stat held {};
    struct stat named {};
    // A folder removed keeps no link; a removed folder's name is no answer.
    if (::fstat(fd_.get(), &held) != 0 || held.st_nlink == 0) return false;
    // stat follows links, so a link at the path that leads to this same folder still counts as
    // there.
    if (::stat(path_.c_str(), &named) != 0) return false;
    return static_cast<uint64_t>(named.st_dev) == device_ && static_cast<uint64_t>(named.st_ino) == inode_;
}

}  // namespace orvex
