// Start-up's clean-up of old log files.
#pragma once

#include <cstdint>
#include <filesystem>

namespace orvex::legacy {

// Deletes the regular files directly in `logs_dir` whose name contains ".log"
// (app.log, app.log.1, x.logs) and whose last write lies more than
// `retention_days` days back. Nothing happens for a retention of 0 or less or
// a missing folder, which is never created. Files whose time cannot be read
// and failed deletions are passed over; a failed listing counts as empty.
// Throws std::filesystem::filesystem_error when the folder cannot be queried
// ("exists") or the listing cannot advance ("directory_iterator::operator++").
void prune_old_logs(const std::filesystem::path& logs_dir, int32_t retention_days);

}  // namespace orvex::legacy
