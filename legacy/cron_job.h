// One cron job of the older library: a message that an agent runs on a
// five-field schedule, and its JSON form in cron.json.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::legacy {

struct CronJob {
    using Clock = std::chrono::system_clock;

    std::string id;  // "cron_<hex>"
    std::string name;
    std::string schedule;
    std::string message;
    std::string agentId;
    std::string model;  // may be empty
    std::filesystem::path workspaceDir;  // empty: the context's workspace
    bool enabled = true;
    Clock::time_point lastRun{};  // the epoch: never ran (since the load)
    Clock::time_point nextRun{};
    // Not stored: nextRun is only the hourly stand-in of a schedule that
    // matches no minute in a year, so the job is rescheduled there, not run.
    bool next_run_is_fallback = false;
    // Not stored: "run" asked for a run at the next pass, due or not.
    bool run_requested = false;

    // The object written to cron.json; the run times only when set.
    nlohmann::json to_json() const;
    // Missing keys take the defaults; a wrong type throws the JSON library's
    // type error. The run times are never read back.
    static CronJob from_json(const nlohmann::json& value);
};

// A path as UTF-8 text and back (never through a code page).
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path utf8_to_path(const std::string& text);

// "%Y-%m-%dT%H:%M:%SZ" of t's whole seconds, in UTC.
std::string format_utc_time(CronJob::Clock::time_point t);
// The time format_utc_time wrote; nothing for any other text.
std::optional<CronJob::Clock::time_point> parse_utc_time(std::string_view text);

}  // namespace orvex::legacy
