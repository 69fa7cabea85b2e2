/*
 * Looks up the context's two agent-keyed tables and builds agents that share the context's
 * components. FindAgent normalises the id with AgentIdLookupKey and copies both entries out under
 * the lock, so callers use them after the lock is released. ReleaseDeletedSession relies on that
 * copy to reach the agent a session key names without holding the lock during the release. The
 * destructor tears members down in a fixed order, emptying both tables under the lock before the
 * confinement registry goes.
 */
#include "legacy/context.h"

#include <optional>

#include "extensions/mcp_tool_manager.h"
#include "extensions/plugin_manager.h"
#include "extensions/skill_loader.h"
#include "legacy/agent.h"
#include "legacy/cron_scheduler.h"
#include "legacy/prompt_builder.h"
#include "legacy/session_key_store.h"
#include "legacy/subagent_manager.h"
#include "providers/failover_resolver.h"
#include "providers/provider_registry.h"
#include "confinement/session_confinement.h"
#include "tools/tool_registry.h"

namespace orvex::legacy {

Context::Context() = default;

Context::~Context() {
    events.Clear();
    workspace_dir.clear();
    base_dir.clear();
    plugin_manager.reset();
    subagent_manager.reset();
    cron_scheduler.reset();
    prompt_builder.reset();
    {
        // The tables are emptied under the lock, dropping the context's hold on every agent and
        // its loops before the confinement below is released.
        MutexLock lock(mutex);
        session_stores.clear();
        agents.clear();
    }
    confinement.reset();  // after the loops: the folders still held go here
    failover_resolver.reset();
    provider_registry.reset();
    mcp_tool_manager.reset();
    tool_registry.reset();
    skill_loader.reset();
    logger.reset();
    policy.reset();
    config = RuntimeConfig{};
}

AgentShare Context::FindAgent(const std::string& agent_id) {
    const std::string key = AgentIdLookupKey(agent_id);
    AgentShare share;
    MutexLock lock(mutex);
    // The two tables are searched independently, so an agent without a store, or a store without
    // an agent, yields one null pointer.
    if (auto it = agents.find(key); it != agents.end()) share.agent = it->second;
    if (auto it = session_stores.find(key); it != session_stores.end()) share.sessions = it->second;
    return share;
}

void Context::ReleaseDeletedSession(const std::string& session_key) {
    const std::optional<ParsedSessionKey> parsed = parse_session_key(session_key);
    // A key that does not parse names no agent, so nothing is released; an unknown agent is
    // likewise skipped below.
    if (!parsed) return;
    // The agent is copied out first, so ReleaseIfDeleted runs without the context lock.
    if (const std::shared_ptr<Agent> agent = FindAgent(parsed->agentId).agent) agent->ReleaseIfDeleted(session_key);
}

std::vector<std::shared_ptr<Agent>> Context::AllAgents() {
    std::vector<std::shared_ptr<Agent>> all;
    MutexLock lock(mutex);
    all.reserve(agents.size());
    // std::map iterates by lookup key, which gives the agent-id order.
    for (const auto& [id, agent] : agents) all.push_back(agent);
    return all;
}

void EmitEvent(Context* ctx, const std::string& type, const nlohmann::json& data) {
    if (ctx) ctx->events.Emit(type, data);
}

std::shared_ptr<Agent> MakeAgent(Context& ctx, const std::string& agent_id, std::shared_ptr<SessionManager> sessions) {
    AgentConfig config;
    config.name = agent_id;
    // Every agent made here is top-level with auto compaction off; the compaction counts and
    // reserved limit are still set to fixed values.
    config.is_subagent = false;
    config.auto_compact = false;
    config.compact_max_messages = 100;
    config.compact_keep_messages = 20;
    config.reserved_limit = 100000;
    auto agent = std::make_shared<Agent>(config, ctx.skill_loader, ctx.tool_registry, ctx.logger, ctx.policy);
    // The components are set before the agent is handed back, so before any turn can run; a null
    // component is passed on unchanged.
    agent->SetProviderRegistry(ctx.provider_registry);
    agent->SetFailoverResolver(ctx.failover_resolver);
    agent->SetSessionManager(std::move(sessions));
    agent->SetConfinement(ctx.confinement);
    // Stopping a session also cancels the subagent runs it started.
    if (ctx.subagent_manager) agent->SetSubagentCanceller(MakeSubagentCanceller(ctx.subagent_manager));
    return agent;
}

}  // namespace orvex::legacy
