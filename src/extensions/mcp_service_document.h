// The MCP service document a host registers a server with, and the
// registration both libraries run on it: discover the server's tools, then
// offer them through one tool registry.
#pragma once

#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "extensions/mcp_tool_manager.h"

namespace orvex {

// "name" and "url" (both required, std::invalid_argument when missing or
// empty), optional "auth_token" and "timeout" (seconds, 30 when absent; a
// value that is not a 32-bit integer is std::invalid_argument). A member of
// the wrong type raises the JSON library's type error.
MCPServiceConfig ReadMcpServiceDocument(const nlohmann::json& document);

// Lists the server's tools and registers them into `registry`; a null
// registry counts as a failed discovery. A failure is logged as the warning
// "Failed to discover tools for MCP service '{}': {}" and not thrown: the
// server stays known and its tools can be listed later.
void DiscoverAndRegisterMcpService(MCPToolManager& manager, ToolRegistry* registry, const MCPServiceConfig& config,
                                   MCPToolManager::DeltaSink sink, bool deferred, const Logger& logger);

}  // namespace orvex
