// The older library's context: what orvex_init builds and every export of
// liborvex takes. It has no database and no main agent; named agents and one
// session-key store per agent are added by orvex_create_agent and kept until
// the context is destroyed. The host sees it as the opaque orvex_context.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/engine_policy.h"
#include "core/event_hand_over.h"
#include "core/host_turns.h"
#include "core/logging.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "legacy/runtime_config.h"
#include "orvex_types.h"

namespace orvex {
class ConfinementRegistry;
class SkillLoader;
class ToolRegistry;
class MCPToolManager;
class ProviderRegistry;
class FailoverResolver;
class PluginManager;
}  // namespace orvex

namespace orvex::legacy {

class Agent;
class CronScheduler;
class PromptBuilder;
class SessionManager;
class SubagentManager;

// One agent's entries of the two tables, copied out under the context lock.
struct AgentShare {
    std::shared_ptr<Agent> agent;
    std::shared_ptr<SessionManager> sessions;
};

class Context {
  public:
    Context();
    // Releases the members in the reverse of their order below: pending
    // events first, the configuration last.
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Both tables' entries of an agent id (compared as AgentIdLookupKey
    // gives it); either
    // pointer is null when that table has none. Takes the context lock.
    AgentShare FindAgent(const std::string& agent_id) EXCLUDES(mutex);
    // Every agent, in agent-id order. Takes the context lock.
    std::vector<std::shared_ptr<Agent>> AllAgents() EXCLUDES(mutex);
    // Lets the agent a deleted session's key names forget the session's loop
    // (Agent::ReleaseIfDeleted). Takes the context lock for the lookup only.
    void ReleaseDeletedSession(const std::string& session_key) EXCLUDES(mutex);

    // Set by orvex_init before the host has the context; read-only afterwards.
    RuntimeConfig config;
    Logger logger;
    // Guards the two tables. Held by the exports for their lookups (never
    // while a turn runs); taken before any component's lock.
    Mutex mutex;
    std::shared_ptr<const EnginePolicy> policy;
    std::shared_ptr<SkillLoader> skill_loader;
    // One registry for the context; every agent offers its tools.
    std::shared_ptr<ToolRegistry> tool_registry;
    std::shared_ptr<MCPToolManager> mcp_tool_manager;
    std::shared_ptr<ProviderRegistry> provider_registry;
    std::shared_ptr<FailoverResolver> failover_resolver;
    // Confinement of the commands that run unasked, and each session's
    // private temporary folder (removed with the session or the context).
    std::shared_ptr<ConfinementRegistry> confinement;
    // Keyed by the lower-cased agent id, so that "Ops" and "ops" are one agent.
    std::map<std::string, std::shared_ptr<Agent>> agents GUARDED_BY(mutex);
    std::map<std::string, std::shared_ptr<SessionManager>> session_stores GUARDED_BY(mutex);
    std::shared_ptr<PromptBuilder> prompt_builder;
    // Its thread runs due jobs through the tables above; stopped by
    // orvex_free before the context goes.
    std::shared_ptr<CronScheduler> cron_scheduler;
    // Shared with the SpawnSubagent tool; its runner reaches the tables
    // above through FindAgent.
    std::shared_ptr<SubagentManager> subagent_manager;
    std::unique_ptr<PluginManager> plugin_manager;
    std::filesystem::path base_dir;
    std::filesystem::path workspace_dir;
    // The envelope's counter: 1 for the first enveloped event, never reset.
    std::atomic<int64_t> event_sequence{0};
    // The host's handler and the events it holds.
    EventHandOver events;
    // The turns running on host threads, which orvex_free stops and waits for.
    HostTurns host_turns;
};

inline orvex_context* ToHandle(Context* ctx) { return reinterpret_cast<orvex_context*>(ctx); }
inline Context* FromHandle(orvex_context* handle) { return reinterpret_cast<Context*>(handle); }

// Hands one event to the host's handler on the calling thread; without a
// context nothing happens. Must not be called with the context lock held.
void EmitEvent(Context* ctx, const std::string& type, const nlohmann::json& data);

// The older agent for `agent_id` over its store, sharing the context's
// components. Called by orvex_create_agent under the context lock.
std::shared_ptr<Agent> MakeAgent(Context& ctx, const std::string& agent_id, std::shared_ptr<SessionManager> sessions);

}  // namespace orvex::legacy
