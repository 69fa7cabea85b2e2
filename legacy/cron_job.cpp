#include "legacy/cron_job.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace orvex::legacy {
namespace {

std::string string_or_empty(const nlohmann::json& value, const char* key) {
    const auto it = value.find(key);
    if (it == value.end()) return {};
    return it->get<std::string>();
}

}  // namespace

std::string path_to_utf8(const std::filesystem::path& path) {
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
    if (enabled != value.end()) job.enabled = enabled->get<bool>();
    return job;
}

}  // namespace orvex::legacy
