#include "legacy/context.h"

#include "extensions/mcp_tool_manager.h"
#include "extensions/plugin_manager.h"
#include "extensions/skill_loader.h"
#include "providers/failover_resolver.h"
#include "providers/provider_registry.h"
#include "tools/tool_registry.h"

namespace orvex::legacy {

Context::Context() = default;

Context::~Context() {
    events.Clear();
    workspace_dir.clear();
    base_dir.clear();
    plugin_manager.reset();
    {
        MutexLock lock(mutex);
        session_stores.clear();
        agents.clear();
    }
    failover_resolver.reset();
    provider_registry.reset();
    mcp_tool_manager.reset();
    tool_registry.reset();
    skill_loader.reset();
    logger.reset();
    policy.reset();
}

AgentShare Context::FindAgent(const std::string& agent_id) {
    const std::string key = AgentTableKey(agent_id);
    AgentShare share;
    MutexLock lock(mutex);
    if (auto it = agents.find(key); it != agents.end()) share.agent = it->second;
    if (auto it = session_stores.find(key); it != session_stores.end()) share.sessions = it->second;
    return share;
}

std::vector<std::shared_ptr<Agent>> Context::AllAgents() {
    std::vector<std::shared_ptr<Agent>> all;
    MutexLock lock(mutex);
    all.reserve(agents.size());
    for (const auto& [id, agent] : agents) all.push_back(agent);
    return all;
}

void EmitEvent(Context* ctx, const std::string& type, const nlohmann::json& data) {
    if (ctx) ctx->events.Emit(type, data);
}

bool IsValidAgentId(const std::string& agent_id) {
    if (agent_id.empty() || agent_id.size() > 64 || agent_id == "." || agent_id == "..") return false;
    for (const char c : agent_id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string AgentTableKey(const std::string& agent_id) {
    std::string key = agent_id;
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

}  // namespace orvex::legacy
