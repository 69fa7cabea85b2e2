// The file tools Read, Write, Patch, Glob and Grep.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.h"

namespace orvex {

// Registers Read, Write, Patch, Glob and Grep, in this order.
void RegisterFileTools(ToolRegistry& registry);

// The tools' handlers: the call's context and parameters to the result text;
// failures throw with the text the model sees.
std::string RunReadTool(const ToolRegistry::ToolContext& context, const nlohmann::json& params);
std::string RunWriteTool(const ToolRegistry::ToolContext& context, const nlohmann::json& params);
std::string RunPatchTool(const ToolRegistry::ToolContext& context, const nlohmann::json& params);
std::string RunGlobTool(const ToolRegistry::ToolContext& context, const nlohmann::json& params);
std::string RunGrepTool(const ToolRegistry::ToolContext& context, const nlohmann::json& params);

}  // namespace orvex
