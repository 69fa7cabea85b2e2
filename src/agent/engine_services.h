// The shared components every agent of a context works with, handed over as
// one record instead of a long constructor list.
//
// Ownership: start-up builds the components and keeps them in the context;
// each agent and loop holds copies of the shared pointers it needs, so every
// component lives as long as its last holder. The record itself is a value:
// copying it copies pointers, never components.
//
// Threads: the components are called from host threads (exports, turns), the
// automation scheduler's run tasks and the loaders' watcher threads; each
// guards its own state. The record is filled before any agent is built and
// not changed while agents hold it.
#pragma once

#include <filesystem>
#include <memory>

#include "agent/agent_event.h"
#include "agent/engine_policy.h"
#include "core/logging.h"

namespace orvex {

class Database;
class SessionManager;
class ProviderRegistry;
class FailoverResolver;
class SkillLoader;
class AppLoader;
class MCPToolManager;
class AutomationScheduler;
class AutomationSessionManager;
class ConfinementRegistry;

struct EngineServices {
    Logger logger;
    std::filesystem::path base_dir;       // identity files, skills, apps, risk-check root
    std::filesystem::path workspace_dir;  // the context's default workspace
    std::shared_ptr<Database> database;
    std::shared_ptr<SessionManager> sessions;  // required by every agent
    std::shared_ptr<ProviderRegistry> providers;
    std::shared_ptr<FailoverResolver> failover;
    std::shared_ptr<SkillLoader> skills;
    std::shared_ptr<AppLoader> apps;
    std::shared_ptr<MCPToolManager> mcp_tools;
    // One scheduler per context. Null when handed to the main agent, which
    // builds both over `database` and `sessions`; its subagent templates get
    // a copy of the record with the main agent's filled in.
    std::shared_ptr<AutomationScheduler> scheduler;
    std::shared_ptr<AutomationSessionManager> automation_sessions;
    // Where agents raise their events; may be empty (events are dropped).
    AgentEventCallback on_event;
    // Required by every agent and loop.
    std::shared_ptr<const EnginePolicy> policy;
    // The context's confinement of commands that run unasked; null: every
    // command runs unconfined and the gate reads it as such.
    std::shared_ptr<ConfinementRegistry> confinement;
};

}  // namespace orvex
