// The Automation tool: the model lists, views, creates, updates and deletes
// scheduled prompts through the agent's automation scheduler.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.h"
#include "tools/tool_source.h"

namespace orvex {

class AutomationScheduler;

// The "Automation" tool bound to the scheduler; `base_dir` as for RunAutomationTool.
BuiltTool BuildAutomationTool(std::shared_ptr<AutomationScheduler> scheduler, const std::filesystem::path& base_dir);

// Registers "Automation" bound to the scheduler; nothing without one.
void RegisterAutomationTools(ToolRegistry& registry, std::shared_ptr<AutomationScheduler> scheduler);

// The tool's handler. `base_dir` is the first allowed root for a
// "workspace_dir" the model gives; the session's workspace is the other.
std::string RunAutomationTool(AutomationScheduler* scheduler, const std::filesystem::path& base_dir,
                              const ToolContext& context, const nlohmann::json& params);

// "active"/"ACTIVE" -> true, "inactive"/"INACTIVE" -> false; anything else
// throws "Invalid status value: " + text.
bool parse_automation_status(const std::string& text);

}  // namespace orvex
