/*
 * Creates missing directory levels one at a time, parents first, each with mode 0700.
 */
#include "core/posix_file.h"

#include <sys/stat.h>

#include <system_error>

namespace fs = std::filesystem;

namespace orvex {

void CreatePrivateDirectories(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return;
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) CreatePrivateDirectories(parent);
    // The parents exist by now, so mkdir makes only this level, and the process umask may narrow
    // 0700.
    if (::mkdir(dir.c_str(), 0700) == 0) return;
    const int err = errno;
    if (err == EEXIST && fs::is_directory(dir, ec)) return;  // made by someone else meanwhile
    throw fs::filesystem_error("create_directories", dir, std::error_code(err, std::generic_category()));
}

}  // namespace orvex
