// The Cron tool: lets the model list, add, remove and run the cron jobs of
// its context from inside a turn.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.h"

namespace orvex::legacy {

class CronScheduler;

// Registers "Cron" over `scheduler`; registers nothing when it is absent.
void RegisterCronTools(ToolRegistry& registry, std::shared_ptr<CronScheduler> scheduler);

// The tool's handler: compact JSON text, or a thrown error whose text the
// model sees.
std::string cron_tool_handler(const std::shared_ptr<CronScheduler>& scheduler, const ToolContext& context,
                              const nlohmann::json& input);

}  // namespace orvex::legacy
