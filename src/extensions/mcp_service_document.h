// The MCP service document that the hosts of both libraries hand to
// orvex_mcp_register_service, and the line that reports a registration.
#pragma once

#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "extensions/mcp_tool_manager.h"

namespace orvex {

struct MCPServiceRequest {
    MCPServiceConfig config;
    bool deferred = false;  // register the tools as deferred
};

// Reads "name" and "url" (required: std::invalid_argument "MCP service
// configuration missing required 'name' field" / "... 'url' field"),
// "auth_token", "timeout" (30 when absent; std::invalid_argument when it is
// not a 32-bit integer) and, only where the settings allow deferred tools,
// "deferred" and "defer_tools" (which overrides it). A member of the wrong
// JSON type raises the library's type error.
MCPServiceRequest ReadMCPServiceDocument(const nlohmann::json& document, const MCPSettings& settings);

// "MCP service registered successfully: name={}, url={}, timeout={}s" with
// ", auth=bearer" when a token was given and, where the settings allow
// deferred tools, ", deferred={}". The address is shown without user
// information, query or fragment.
void LogMCPServiceRegistered(const Logger& logger, const MCPServiceRequest& request, const MCPSettings& settings);

}  // namespace orvex
