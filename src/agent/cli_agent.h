// The main agent: the one agent of a context, through which the session and
// automation exports work.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent.h"

namespace orvex {

struct TurnHooks;

class CliAgent : public Agent {
  public:
    CliAgent(std::filesystem::path base_dir, std::shared_ptr<Database> db, std::shared_ptr<SkillLoader> skills,
             std::shared_ptr<AppLoader> apps, std::shared_ptr<ProviderRegistry> providers,
             std::shared_ptr<FailoverResolver> failover, std::shared_ptr<SessionManager> sessions,
             AgentEventCallback on_event, Logger logger);
    ~CliAgent() override;

    // The settings of the main agent: "main", every tool allowed.
    static AgentConfig MainConfig();

    std::string BuildSystemPrompt(const std::filesystem::path& workspace_dir, const std::string& custom_text) override;
    std::string BuildUserMessage(const std::filesystem::path& workspace_dir, const std::string& query,
                                 bool first_turn, bool automation) override;

    std::shared_ptr<AutomationScheduler> GetAutomationScheduler() const { return scheduler(); }
    const std::filesystem::path& base_dir() const { return base_dir_; }

  private:
    std::filesystem::path base_dir_;
};

// The turn operations the session exports reach the agent through. They hold
// the agent weakly: the context tears it down before its other members.
std::shared_ptr<TurnHooks> MakeTurnHooks(const std::shared_ptr<Agent>& agent);

}  // namespace orvex
