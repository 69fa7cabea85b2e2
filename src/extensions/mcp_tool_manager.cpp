/*
 * Maps MCP servers' tools onto endpoint-safe agent tool names and routes calls to the right
 * server. DiscoverServiceTools lists a server's tools over the network before taking the exclusive
 * lock. It then records, for each accepted name, the server, the original name, the details and
 * the listing order. RegisterServiceInto reads those records under a shared lock and registers
 * handlers that hold the manager weakly. Each handler goes through ExecuteTool, which copies the
 * client under a shared lock and calls the server outside it. So a server must be discovered
 * before it is registered, and the manager must live in a shared_ptr.
 */
#include "extensions/mcp_tool_manager.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/json_util.h"
#include "core/text_encoding.h"
#include "core/utils.h"
#include "providers/http_transport.h"
#include "tools/tool_registry.h"

namespace orvex {

namespace {

constexpr size_t kMaxToolNameLength = 64;

bool allowed_in_tool_name(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// FNV-1a: stable across runs and builds, so a cut name stays the same.
uint32_t stable_hash(const std::string& text) {
    uint32_t hash = 2166136261u;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace

// Replacement happens before the length check, but the hash is taken of the unreplaced joined
// text. Example: server "srv" and tool "get.weather" give "mcp__srv__get_weather" (21 characters,
// returned as is). A joined text of 70 characters is cut to 55 and given "_" plus 8 hex digits, 64
// in all.
std::string MakeMCPToolName(const std::string& server, const std::string& tool) {
    const std::string joined = "mcp__" + server + "__" + tool;
    // Chat-completions endpoints take only [A-Za-z0-9_-]{1,64} as a tool
    // name; one tool outside that breaks every later request of the session.
    std::string name = joined;
    std::replace_if(name.begin(), name.end(), [](char c) { return !allowed_in_tool_name(c); }, '_');
    if (name.size() <= kMaxToolNameLength) return name;
    // Ten bytes hold "_", 8 hex digits and the terminator; 55 kept characters plus these 9 make
    // exactly 64.
    char suffix[10];
    std::snprintf(suffix, sizeof(suffix), "_%08x", stable_hash(joined));
    name.resize(kMaxToolNameLength - 9);
    return name + suffix;
}

MCPToolManager::MCPToolManager(Logger logger, MCPSettings settings)
    : logger_(std::move(logger)), settings_(settings) {
    if (logger_) logger_->info("MCPToolManager initialized");
}

void MCPToolManager::DiscoverServiceTools(const MCPServiceConfig& config) {
    if (config.name.empty() || config.url.empty()) {
        if (logger_) logger_->warn("Skipping MCP server with empty name or URL");
        return;
    }
    if (logger_) {
        logger_->info("Discovering tools from MCP server '{}' at {}", config.name, RedactUrl(config.url));
    }
    try {
        // The client is built and its tools listed before any lock is taken, so a slow server
        // blocks no other caller, and a throw here leaves the maps untouched.
        auto client = std::make_shared<MCPClient>(config.url, config.auth_token, config.timeout, logger_);
        const std::vector<MCPToolInfo> tools = client->ListTools();

        std::unique_lock<std::shared_mutex> lock(mutex_);
        // The new client also serves tools recorded by earlier discoveries of this server, which
        // stay in the maps even when the new listing omits them.
        clients_[config.name] = std::move(client);
        for (const MCPToolInfo& tool : tools) {
            const std::string registered = MakeMCPToolName(config.name, tool.name);
            // Names are compared as the registry does (without regard to
            // case). A name another tool already holds is refused: shadowing
            // it would send that tool's calls to this server.
            const auto [holder, fresh] =
                name_holders_.try_emplace(AsciiLower(registered), NameHolder{config.name, tool.name});
            // A name already held by the same server and tool counts as a rediscovery and is
            // refreshed. Example: tools "Read" and "read" of server "s" both lower to
            // "mcp__s__read", so the second is skipped.
            if (!fresh && (holder->second.server != config.name || holder->second.tool != tool.name)) {
                if (logger_) {
                    // Tool names are the servers' words.
                    logger_->warn(
                        "MCP tool '{}' of server '{}' skipped: its name {} is taken by tool '{}' of server '{}'",
                        EscapedForLog(tool.name, kLoggedNameBytes), config.name,
                        EscapedForLog(registered, kLoggedNameBytes),
                        EscapedForLog(holder->second.tool, kLoggedNameBytes), holder->second.server);
                }
                continue;
            }
            tool_servers_[registered] = config.name;
            original_names_[registered] = tool.name;
            // next_order_ grows across all discoveries, so a rediscovered tool gets a new, larger
            // order.
            tool_details_[registered] = ToolDetails{tool.description, tool.input_schema, next_order_++};
        }
        lock.unlock();
        if (logger_) logger_->info("Discovered {} tools from server '{}'", tools.size(), config.name);
    } catch (const std::exception& e) {
        if (logger_) logger_->error("Failed to discover tools from '{}': {}", config.name, EscapedForLog(e.what()));
        throw;
    }
}

void MCPToolManager::RegisterServiceInto(ToolRegistry& registry, const std::string& server, DeltaSink sink,
                                         bool deferred) {
    // weak_from_this is empty when no shared_ptr owns the manager; the check turns that into a
    // logic_error before any handler is made.
    const std::weak_ptr<MCPToolManager> self = weak_from_this();
    if (self.expired()) throw std::logic_error("MCPToolManager must be owned by a shared_ptr");
    deferred = deferred && settings_.deferred_tools;
    const bool cancellable = settings_.cancellable_calls;

    struct Entry {
        std::string name;
        ToolDetails details;
    };
    std::vector<Entry> entries;
    {
        // Entries are copied under the shared lock so the registry calls below run without it. The
        // iteration order of unordered_map is arbitrary, hence the sort by listing order.
        std::shared_lock<std::shared_mutex> lock(mutex_);
        for (const auto& [name, details] : tool_details_) {
            const auto owner = tool_servers_.find(name);
            if (owner != tool_servers_.end() && owner->second == server) entries.push_back({name, details});
        }
    }
    // The order the server listed them in.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.details.order < b.details.order; });

    for (Entry& entry : entries) {
        // The handler captures the manager weakly, so it throws rather than keeping a destroyed
        // manager alive. sink and cancellable are copied in at registration time.
        ToolHandler handler = [self, name = entry.name, sink, cancellable](const ToolContext& context,
                                                                           const nlohmann::json& params) {
            const std::shared_ptr<MCPToolManager> manager = self.lock();
            if (!manager) throw std::runtime_error("MCP tool manager is no longer available");
            MCPProgressCallback progress;
            if (sink) {
                // The callback refers to the handler's own copy of sink and tags each notification
                // with this call's id.
                progress = [&sink, call_id = context.tool_call_id](const nlohmann::json& value) {
                    sink(nlohmann::json{{"tool_call_id", call_id}, {"delta", value}});
                };
            }
            // Without cancellable calls (the older library) a stop lets the call run out.
            const MCPCancelCallback is_cancelled = cancellable ? context.is_cancelled : MCPCancelCallback();
            return manager->ExecuteTool(name, params, progress, is_cancelled);
        };
        registry.RegisterExternal(entry.name, entry.details.description, entry.details.input_schema,
                                  std::move(handler), deferred);
    }
    if (!logger_) return;
    if (settings_.deferred_tools) {
        logger_->info("Registered {} MCP tools from server '{}' into ToolRegistry (deferred={})", entries.size(),
                      server, deferred ? "true" : "false");
    } else {
        logger_->info("Registered {} MCP tools from server '{}' into ToolRegistry", entries.size(), server);
    }
}

// Server, original name and client are read under the shared lock, which is released before
// CallTool, so discovery can proceed during a long call. A call error becomes a runtime_error
// prefixed "MCP tool error: ".
std::string MCPToolManager::ExecuteTool(const std::string& name, const nlohmann::json& params,
                                        const MCPProgressCallback& progress,
                                        const MCPCancelCallback& is_cancelled) {
    std::string server;
    std::string original;
    std::shared_ptr<MCPClient> client;
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        const auto owner = tool_servers_.find(name);
        if (owner == tool_servers_.end()) throw std::runtime_error("Unknown MCP tool: " + name);
        server = owner->second;
        const auto own_name = original_names_.find(name);
        if (own_name == original_names_.end()) {
            throw std::runtime_error("Missing original name for MCP tool: " + name);
        }
        original = own_name->second;
        const auto found = clients_.find(server);
        if (found == clients_.end() || !found->second) {
            throw std::runtime_error("MCP client not found for server: " + server);
        }
        // The shared_ptr copy keeps this client alive even if a rediscovery replaces it while the
        // call runs.
        client = found->second;
    }
    if (logger_) {
        logger_->debug("Executing MCP tool '{}' (server: '{}', original: '{}', streaming={})",
                       EscapedForLog(name, kLoggedNameBytes), server, EscapedForLog(original, kLoggedNameBytes),
                       progress ? "true" : "false");
    }
    MCPCallResult outcome = client->CallTool(original, params, progress, is_cancelled);
    if (!outcome.error.empty()) throw std::runtime_error("MCP tool error: " + outcome.error);
    return DumpJson(outcome.result);
}

}  // namespace orvex
