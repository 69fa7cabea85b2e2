// The file tools Read, Write, Patch, Glob and Grep.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/file_access.h"
#include "tools/tool_registry.h"

namespace orvex {

// The most text one Read call returns, in bytes: a longer file or window is
// cut at a line end (a longer single line inside it) and the result says
// where to go on.
inline constexpr size_t kMaxReadResultBytes = size_t{256} << 10;

// Registers Read, Write, Patch, Glob and Grep, in this order.
void RegisterFileTools(ToolRegistry& registry);

// The tools' handlers: the call's context and parameters to the result text;
// failures throw with the text the model sees.
// Read, Write and Glob take the registry's way with failing file-system
// queries (file_access::FileQueryErrorsOf); Patch and Grep have one way.
std::string RunReadTool(const ToolRegistry::ToolContext& context, const nlohmann::json& params,
                        file_access::FileQueryErrors errors = file_access::FileQueryErrors::AsNotFound);
std::string RunWriteTool(const ToolRegistry::ToolContext& context, const nlohmann::json& params,
                         file_access::FileQueryErrors errors = file_access::FileQueryErrors::AsNotFound);
std::string RunPatchTool(const ToolRegistry::ToolContext& context, const nlohmann::json& params);
std::string RunGlobTool(const ToolRegistry::ToolContext& context, const nlohmann::json& params,
                        file_access::FileQueryErrors errors = file_access::FileQueryErrors::AsNotFound);
std::string RunGrepTool(const ToolRegistry::ToolContext& context, const nlohmann::json& params);

}  // namespace orvex
