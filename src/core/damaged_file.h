// Keeping a store file the engine could not load before it is rewritten.
#pragma once

#include <filesystem>

#include "core/logging.h"

namespace orvex {

// Copies the file at `path` aside as "<name>.bad-<ms>" (a suffix "-<n>" is
// added when that name is taken), so that a rewrite of a store that failed
// to load, or held a value of the wrong kind, loses nothing a person could
// recover. True when the copy is made, or when there is nothing to keep (no
// file under the name, or one that is not a regular file and so holds no
// data); the copy's name then goes to *copy (empty when nothing was kept).
// False when the copy failed: the caller must not rewrite the file. Each
// outcome is logged when `logger` is given.
bool SetAsideDamagedFile(const std::filesystem::path& path, const Logger& logger,
                         std::filesystem::path* copy = nullptr);

}  // namespace orvex
