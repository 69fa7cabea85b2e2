// The context's main agent. Until the agent runtime lands this holds only
// what start-up and tear-down touch.
#pragma once

#include <filesystem>
#include <memory>

#include "agent/agent_event.h"
#include "core/logging.h"

namespace orvex {

class Database;
class SessionManager;
class SkillLoader;
class AppLoader;
class ProviderRegistry;
class FailoverResolver;
class AutomationScheduler;

class CliAgent {
public:
    CliAgent(std::filesystem::path base_dir, std::shared_ptr<Database> db,
             std::shared_ptr<SkillLoader> skills, std::shared_ptr<AppLoader> apps,
             std::shared_ptr<ProviderRegistry> providers,
             std::shared_ptr<FailoverResolver> failover,
             std::shared_ptr<SessionManager> sessions, AgentEventCallback on_event,
             Logger logger);
    ~CliAgent();

    std::shared_ptr<AutomationScheduler> GetAutomationScheduler() const { return scheduler_; }

private:
    std::filesystem::path base_dir_;
    std::shared_ptr<Database> db_;
    std::shared_ptr<SkillLoader> skills_;
    std::shared_ptr<AppLoader> apps_;
    std::shared_ptr<ProviderRegistry> providers_;
    std::shared_ptr<FailoverResolver> failover_;
    std::shared_ptr<SessionManager> sessions_;
    AgentEventCallback on_event_;
    Logger logger_;
    std::shared_ptr<AutomationScheduler> scheduler_;
};

}  // namespace orvex
