#include "core/damaged_file.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "core/utils.h"
#include "platform/file.h"

namespace fs = std::filesystem;

namespace orvex {

bool SetAsideDamagedFile(const fs::path& path, const Logger& logger, fs::path* copy) {
    if (copy) copy->clear();
    const std::string stem = path.filename().string() + ".bad-" + std::to_string(NowMillis());
    int err = 0;
    fs::path aside;
    // Two damaged loads within one millisecond must not share a copy.
    for (int attempt = 0; attempt < 100; ++attempt) {
        aside = path.parent_path() / (attempt == 0 ? stem : stem + "-" + std::to_string(attempt));
        err = CopyRegularFile(path, aside);
        if (err != EEXIST) break;
    }
    if (err == 0) {
        if (logger) logger->warn("Kept {} that could not be loaded as {}", path.string(), aside.string());
        if (copy) *copy = aside;
        return true;
    }
    if (err == ENOENT || err == EINVAL || err == EISDIR) {
        // Gone, or a FIFO, device or folder: no bytes to lose. A folder also
        // makes the rewrite itself fail, which the caller reports.
        return true;
    }
    if (logger) {
        logger->error("Cannot keep {} that could not be loaded as {}: {}", path.string(), aside.string(),
                      std::generic_category().message(err));
    }
    return false;
}

}  // namespace orvex
