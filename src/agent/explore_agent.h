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
    ExploreAgent(const std::filesystem::path& base_dir, std::shared_ptr<Database> db,
                 std::shared_ptr<SkillLoader> skills, std::shared_ptr<AppLoader> apps,
                 std::shared_ptr<ProviderRegistry> providers, std::shared_ptr<FailoverResolver> failover,
                 std::shared_ptr<SessionManager> sessions, AgentEventCallback on_event, Logger logger,
                 const Agent* automation_owner = nullptr);

    // "explore", a subagent, limited to the exploration tools.
    static AgentConfig TemplateConfig();

    // The custom text is not used.
    std::string BuildSystemPrompt(const std::filesystem::path& workspace_dir, const std::string& custom_text) override;
    std::string BuildUserMessage(const std::filesystem::path& workspace_dir, const std::string& query, bool first_turn,
                                 bool automation) override;
};

}  // namespace orvex
