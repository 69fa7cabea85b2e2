// One automation: a prompt run on a cron schedule in a session of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace orvex {

struct AutomationJob {
    std::string id;        // "automation-" + milliseconds since 1970 at creation
    std::string name;
    std::string schedule;  // cron expression as given
    std::string prompt;    // the user message of every run
    std::string model;     // model reference handed to the run; may be empty
    std::filesystem::path cwd;  // workspace directory of the run's session
    std::string status = "active";  // "active" or "inactive"
    std::chrono::system_clock::time_point last_run_at{};  // epoch: never run
    std::chrono::system_clock::time_point next_run_at{};
    int64_t created_at = 0;  // milliseconds since 1970
    int64_t updated_at = 0;
};

}  // namespace orvex
