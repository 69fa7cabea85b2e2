/*
 * Deletes stale log files at start-up. prune_old_logs first checks the folder, then asks CutoffFor
 * for the time before which a file counts as old, then walks the folder's direct entries once and
 * removes the matching files older than that time. Errors on single files are swallowed. Only a
 * failed folder query or a failed step of the listing escapes as filesystem_error.
 */
#include "legacy/log_retention.h"

#include <chrono>
#include <system_error>

namespace fs = std::filesystem;

namespace orvex::legacy {
namespace {

using FileTime = fs::file_time_type;

// Now minus `days`, or nothing when that lies before the earliest time a file
// can carry (a huge retention: no file is that old).
bool CutoffFor(int32_t days, FileTime& cutoff) {
    using std::chrono::hours;
    const FileTime now = FileTime::clock::now();
    // For example, 30 days gives 720 hours. Widening to int64_t first means no int32_t day count
    // can overflow the product.
    const int64_t span_hours = static_cast<int64_t>(days) * 24;
    const int64_t now_hours = std::chrono::floor<hours>(now.time_since_epoch()).count();
    const int64_t min_hours = std::chrono::ceil<hours>(FileTime::min().time_since_epoch()).count();
    // The check works in whole hours, flooring now and ceiling the minimum, so it errs toward "too
    // old". When now lies within the span of the clock's earliest time, subtracting the span would
    // leave the representable range, so no cutoff is given.
    if (now_hours - min_hours <= span_hours) return false;
    cutoff = now - std::chrono::duration_cast<FileTime::duration>(hours(span_hours));
    return true;
}

}  // namespace

void prune_old_logs(const fs::path& logs_dir, int32_t retention_days) {
    if (retention_days <= 0) return;
    std::error_code ec;
    const fs::file_status status = fs::status(logs_dir, ec);
    // The not_found case is checked before ec, so a missing folder returns quietly whatever ec
    // holds.
    if (status.type() == fs::file_type::not_found) return;
    if (ec) throw fs::filesystem_error("exists", logs_dir, ec);

    FileTime cutoff;
    if (!CutoffFor(retention_days, cutoff)) return;

    fs::directory_iterator it(logs_dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end;) {
        const fs::directory_entry& entry = *it;
        std::error_code entry_ec;
        if (entry.is_regular_file(entry_ec) && entry.path().filename().string().find(".log") != std::string::npos) {
            const FileTime written = entry.last_write_time(entry_ec);
            // The comparison is strict, so a file written exactly at the cutoff stays. A failed
            // removal only sets entry_ec, which is then dropped.
            if (!entry_ec && written < cutoff) fs::remove(entry.path(), entry_ec);
        }
        it.increment(ec);
        if (ec) throw fs::filesystem_error("directory_iterator::operator++", logs_dir, ec);
    }
}

}  // namespace orvex::legacy
