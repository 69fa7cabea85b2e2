/*
 * Converts a CronJob to and from its JSON object in cron.json, and holds the helpers that
 * conversion needs: paths as raw UTF-8 bytes and run times as fixed-width UTC stamps. to_json
 * writes the definition fields and adds the run times only when they are later than the epoch.
 * from_json reads the definition fields alone, so a loaded job keeps the epoch in both run times
 * until the caller sets them. parse_utc_time accepts exactly the 20-character form that
 * format_utc_time produces and nothing else.
 */
#include "legacy/cron_job.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace orvex::legacy {
namespace {

// A missing key gives an empty string, but a present key holding a non-string throws the JSON
// library's type error from get.
std::string string_or_empty(const nlohmann::json& value, const char* key) {
    const auto it = value.find(key);
    if (it == value.end()) return {};
    return it->get<std::string>();
}

}  // namespace

std::string path_to_utf8(const std::filesystem::path& path) {
    // The char8_t units are copied one for one into char, so the result is UTF-8 whatever the
    // platform's narrow encoding is.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path utf8_to_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string format_utc_time(CronJob::Clock::time_point t) {
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(t);
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", seconds);
}

std::optional<CronJob::Clock::time_point> parse_utc_time(std::string_view text) {
    // 2026-03-10T14:45:00Z
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    bool digits = true;
    // Non-digit characters are still folded into the value, but they clear `digits`, so the result
    // is thrown away by the check below.
    auto number = [&](size_t at, size_t count) {
        int value = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') digits = false;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    using namespace std::chrono;
    const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                              day(static_cast<unsigned>(number(8, 2)))};
    const int hour = number(11, 2);
    const int minute = number(14, 2);
    const int second = number(17, 2);
    // date.ok() rejects impossible days: "2026-02-30T10:00:00Z" parses every field, but February
    // 2026 has 28 days, so the result is nullopt.
    if (!digits || !date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return CronJob::Clock::time_point(sys_days(date) + hours(hour) + minutes(minute) + seconds(second));
}

nlohmann::json CronJob::to_json() const {
    nlohmann::json out = {
        {"id", id},
        {"name", name},
        {"schedule", schedule},
        {"message", message},
        {"agentId", agentId},
        {"model", model},
        {"workspaceDir", path_to_utf8(workspaceDir)},
        {"enabled", enabled},
    };
    // The epoch marks "unset", so a job that never ran has no "lastRun" key; any time at or before
    // the epoch is dropped in the same way.
    if (lastRun > Clock::time_point{}) out["lastRun"] = format_utc_time(lastRun);
    if (nextRun > Clock::time_point{}) out["nextRun"] = format_utc_time(nextRun);
    return out;
}

CronJob CronJob::from_json(const nlohmann::json& value) {
    if (!value.is_object()) {
        // The same type error that value() raises on a non-object.
        throw nlohmann::json::type_error::create(306, fmt::format("cannot use value() with {}", value.type_name()),
                                                 &value);
    }
    CronJob job;
    job.id = string_or_empty(value, "id");
    job.name = string_or_empty(value, "name");
    job.schedule = string_or_empty(value, "schedule");
    job.message = string_or_empty(value, "message");
    job.agentId = string_or_empty(value, "agentId");
    job.model = string_or_empty(value, "model");
    job.workspaceDir = utf8_to_path(string_or_empty(value, "workspaceDir"));
    const auto enabled = value.find("enabled");
    // When the key is absent, the job keeps its default of true; a non-boolean value throws.
    if (enabled != value.end()) job.enabled = enabled->get<bool>();
    return job;
}

}  // namespace orvex::legacy
