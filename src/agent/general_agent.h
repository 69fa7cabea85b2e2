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
    // See Agent::Agent; a template gets the main agent's scheduler in `services`.
    explicit GeneralAgent(EngineServices services);
    ~GeneralAgent() override;

    // "general-purpose", a subagent, every tool allowed.
    static AgentConfig TemplateConfig();

    std::string BuildSystemPrompt(const std::filesystem::path& workspace_dir, const std::string& custom_text) override;
    std::string BuildUserMessage(const std::filesystem::path& workspace_dir, const std::string& query, bool first_turn,
                                 bool automation) override;
};

}  // namespace orvex
