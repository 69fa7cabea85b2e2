// The general-purpose subagent template: every tool, a prompt for one
// delegated task in a child session.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent.h"

namespace orvex {

// The user message of every subagent turn: the task in <user_query>.
std::string build_subagent_user_message(const std::string& query);

class GeneralAgent : public Agent {
  public:
    GeneralAgent(std::filesystem::path base_dir, std::shared_ptr<Database> db, std::shared_ptr<SkillLoader> skills,
                 std::shared_ptr<AppLoader> apps, std::shared_ptr<ProviderRegistry> providers,
                 std::shared_ptr<FailoverResolver> failover, std::shared_ptr<SessionManager> sessions,
                 AgentEventCallback on_event, Logger logger, const Agent* automation_owner = nullptr);
    ~GeneralAgent() override;

    // "general-purpose", a subagent, every tool allowed.
    static AgentConfig TemplateConfig();

    std::string BuildSystemPrompt(const std::filesystem::path& workspace_dir, const std::string& custom_text) override;
    std::string BuildUserMessage(const std::filesystem::path& workspace_dir, const std::string& query, bool first_turn,
                                 bool automation) override;

  private:
    std::filesystem::path base_dir_;
};

}  // namespace orvex
