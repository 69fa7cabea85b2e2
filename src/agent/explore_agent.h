// The explore subagent template: read-only exploration of a codebase with a
// fixed tool list.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent.h"

namespace orvex {

class ExploreAgent : public Agent {
  public:
    // See Agent::Agent; a template gets the main agent's scheduler in `services`.
    explicit ExploreAgent(EngineServices services);

    // "explore", a subagent, limited to the exploration tools.
    static AgentConfig TemplateConfig();

    // The custom text is not used.
    std::string BuildSystemPrompt(const std::filesystem::path& workspace_dir, const std::string& custom_text) override;
    std::string BuildUserMessage(const std::filesystem::path& workspace_dir, const std::string& query, bool first_turn,
                                 bool automation) override;
};

}  // namespace orvex
