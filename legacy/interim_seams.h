// Stand-ins for the older library's configuration document, log retention
// and policy until their own files land; this file goes then.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/engine_policy.h"

namespace orvex::legacy::interim {

struct RuntimeSettings {
    std::string log_level = "info";
    int log_retention_days = 7;
    nlohmann::json plugins;  // the plugin settings document
};

RuntimeSettings BuildRuntimeSettings();
void PruneOldLogs(const std::filesystem::path& directory, int days);
std::shared_ptr<const EnginePolicy> MakePolicy();

}  // namespace orvex::legacy::interim
