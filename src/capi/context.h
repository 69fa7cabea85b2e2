// The context behind the opaque orvex_context handle, and the event hand-over.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/c_string_buffer.h"
#include "core/event_hand_over.h"
#include "core/host_turns.h"
#include "core/logging.h"
#include "core/mutex.h"
#include "core/runtime_config.h"
#include "orvex_c.h"

namespace orvex {
class Database;
class SessionManager;
class AppLoader;
class SkillLoader;
class MCPToolManager;
class ProviderRegistry;
class FailoverResolver;
class CliAgent;
class ConfinementRegistry;
class PluginManager;
struct EnginePolicy;
struct TurnHooks;
}  // namespace orvex

struct orvex_context {
    std::unique_ptr<orvex::RuntimeConfig> runtime_config;
    orvex::Logger logger;
    // The components and paths below are set while orvex_init builds the
    // context, before the host has it, and stay until it is destroyed;
    // exports still read them under this lock so that they serialise with
    // each other. The event hand-over has a lock of its own.
    orvex::Mutex mutex;

    // The library's choices, shared read-only with every agent (agent/engine_policy.h).
    std::shared_ptr<const orvex::EnginePolicy> policy;
    std::shared_ptr<orvex::Database> database;
    std::shared_ptr<orvex::SessionManager> session_manager;
    std::shared_ptr<orvex::AppLoader> app_loader;
    std::shared_ptr<orvex::SkillLoader> skill_loader;
    std::shared_ptr<orvex::MCPToolManager> mcp_tool_manager;
    std::shared_ptr<orvex::ProviderRegistry> provider_registry;
    std::shared_ptr<orvex::FailoverResolver> failover_resolver;
    // Confinement of the commands that run unasked, and each session's
    // private temporary folder (removed with the session or the context).
    std::shared_ptr<orvex::ConfinementRegistry> confinement;
    std::shared_ptr<orvex::CliAgent> main_agent;
    std::shared_ptr<orvex::TurnHooks> turn_hooks;  // the main agent's turn operations (capi/turn_hooks.h)
    std::unique_ptr<orvex::PluginManager> plugin_manager;

    std::filesystem::path base_dir;
    std::filesystem::path workspace_dir;
    std::filesystem::path db_path;

    // The turns running on host threads, which orvex_free stops and waits for.
    orvex::HostTurns host_turns;

    std::atomic<int64_t> event_sequence{0};
    // The host's handler and the events it holds (core/event_hand_over.h).
    orvex::EventHandOver events;

    orvex_context();
    ~orvex_context();
    orvex_context(const orvex_context&) = delete;
    orvex_context& operator=(const orvex_context&) = delete;
};

namespace orvex {

// Serialises `data` (compact, sorted, strict UTF-8) and hands it to the host's
// handler. A JSON type error for invalid UTF-8 propagates to the caller.
void EmitEvent(orvex_context* ctx, const std::string& type, const nlohmann::json& data);

// The callback the main agent raises its events through: wraps non-object
// data as {"data": value}, stamps "sequence" and calls EmitEvent.
void EmitSequencedEvent(orvex_context* ctx, const std::string& type, const nlohmann::json& data);

// Logs "SDK Error: {}" on the context's logger, if there is one.
void LogSdkError(orvex_context* ctx, const std::string& text);

// Builds the context's main agent (start-up only): 0, -2, -3 or -1.
int create_agent_internal(orvex_context* ctx);

}  // namespace orvex
