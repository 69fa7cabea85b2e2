// Holds the MCP servers the host registered and turns their tools into
// agent tools named "mcp__" + server + "__" + tool (made safe for endpoints).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "extensions/mcp_client.h"
#include "extensions/mcp_settings.h"

namespace orvex {

class ToolRegistry;

// One MCP server as the host registers it.
struct MCPServiceConfig {
    std::string name;        // required; part of every tool name
    std::string url;         // required
    std::string auth_token;  // empty: no authorization header
    int32_t timeout = 30;    // seconds per transfer
};

// "mcp__" + server + "__" + tool as a name chat-completions endpoints accept:
// every character outside [A-Za-z0-9_-] becomes "_", and a name longer than
// 64 characters is cut to 55 and given "_" and 8 hex digits of a stable hash
// of the whole joined text. Letter case is kept.
std::string MakeMCPToolName(const std::string& server, const std::string& tool);

// Must be owned by a std::shared_ptr: the tool handlers hold it weakly.
class MCPToolManager : public std::enable_shared_from_this<MCPToolManager> {
public:
    using DeltaSink = std::function<void(const nlohmann::json&)>;

    explicit MCPToolManager(Logger logger, MCPSettings settings = {});
    const MCPSettings& settings() const { return settings_; }

    // Lists the server's tools with a new client and records them; the client
    // replaces an earlier one of the same name. Failures are logged and
    // rethrown, leaving everything as it was.
    void DiscoverServiceTools(const MCPServiceConfig& config);

    // Registers every tool recorded for `server` into `registry`. Each call's
    // progress notifications reach `sink` (may be empty) as
    // {"tool_call_id": ..., "delta": notification}. `deferred` counts only
    // where the settings allow deferred tools.
    void RegisterServiceInto(ToolRegistry& registry, const std::string& server, DeltaSink sink,
                             bool deferred);

    // Calls the tool on its server and returns the result object as compact
    // JSON text; failures are thrown.
    std::string ExecuteTool(const std::string& name, const nlohmann::json& params,
                            const MCPProgressCallback& progress, const MCPCancelCallback& is_cancelled);

private:
    struct ToolDetails {
        std::string description;
        nlohmann::json input_schema;
        uint64_t order = 0;  // position in the listings, for registration order
    };

    Logger logger_;
    const MCPSettings settings_;
    // Written by discovery (exclusive), read by calls (shared). A call copies
    // what it needs and leaves the lock before any network traffic.
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<MCPClient>> clients_;
    std::unordered_map<std::string, std::string> tool_servers_;
    std::unordered_map<std::string, std::string> original_names_;
    std::unordered_map<std::string, ToolDetails> tool_details_;
    uint64_t next_order_ = 0;
    // Who holds each registered name (lower-cased): later tools whose names
    // come out the same are refused, never shadow the first.
    struct NameHolder {
        std::string server;
        std::string tool;
    };
    std::unordered_map<std::string, NameHolder> name_holders_;
};

}  // namespace orvex
