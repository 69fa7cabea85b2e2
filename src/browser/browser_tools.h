// The eleven browser tools. Each is deferred (reached through ToolSearch and
// DeferExecuteTool) and forwards its call unchanged to the browser through
// the process-wide BrowserAutomationBridge; what it does in the browser is
// the extension's business.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.h"

namespace orvex {

class BrowserAutomationBridge;

// One browser tool as offered to the model.
struct BrowserToolDef {
    std::string name;
    std::string description;
    nlohmann::json parameters;  // JSON-Schema object
};

// The tools in registration order; built once per process.
const std::vector<BrowserToolDef>& browser_tool_table();

// Starts the process-wide bridge (a failure is retried by every call) and
// registers the browser tools in `registry`.
void RegisterBrowserTools(ToolRegistry& registry);
// The same with a given bridge (tests).
void RegisterBrowserTools(ToolRegistry& registry, BrowserAutomationBridge& bridge);

// Runs one call through the bridge. Never throws: the browser's result (a
// JSON string as its text, anything else as compact JSON) or the error
// object of make_tool_error_result with "Error: " and the failure.
std::string run_browser_tool(BrowserAutomationBridge& bridge, const ToolContext& context, const std::string& tool,
                             const nlohmann::json& params);

// {"content":[{"text":text,"type":"text"}],"isError":true}
nlohmann::json make_tool_error_result(const std::string& text);

}  // namespace orvex
