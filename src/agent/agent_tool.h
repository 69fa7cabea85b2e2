// The Agent tool: the main agent hands a self-contained task to a subagent
// and gets the subagent's final answer back as the tool's result.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.h"

namespace orvex {

class SubagentManager;

// Registers "Agent" when a manager is given; registers nothing without one.
void RegisterAgentTools(ToolRegistry& registry, std::shared_ptr<SubagentManager> manager);

// The handler: checks and completes the parameters and runs the task.
std::string run_agent_tool(const std::shared_ptr<SubagentManager>& manager, const ToolContext& context,
                           const nlohmann::json& params);

}  // namespace orvex
