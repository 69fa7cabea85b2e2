#include "legacy/orvex_policy.h"

#include "agent/engine_services.h"
#include "extensions/mcp_settings.h"
#include "extensions/skill_app_tools.h"
#include "legacy/turn_policy.h"
#include "providers/provider_registry.h"
#include "providers/provider_settings.h"
#include "tools/conversation_search_tool.h"
#include "tools/file_tools.h"
#include "tools/interaction_tools.h"
#include "tools/shell_tools.h"
#include "tools/tool_registry.h"
#include "tools/tool_settings.h"
#include "tools/web_fetch_tool.h"

namespace orvex::legacy {

namespace {

template <void (*Register)(ToolRegistry&)>
void RegistryOnly(ToolRegistry& registry, const EngineServices&) {
    Register(registry);
}

// The Skill tool over the skills found under the base directory's "skills"
// folder, scanned for the listing and again on every call; registered once,
// never refreshed.
void RegisterScannedSkillTool(ToolRegistry& registry, const EngineServices& services) {
    RegisterSkillTool(registry, services.skills, services.base_dir);
}

}  // namespace

std::shared_ptr<const EnginePolicy> MakeOrvexPolicy() {
    auto policy = std::make_shared<EnginePolicy>();
    // A stopped turn still waits for the model call in flight.
    policy->cancellable_transfers = false;
    policy->providers = OlderProviderSettings();
    policy->register_provider_factories = [settings = policy->providers](ProviderRegistry& registry) {
        registry.RegisterBuiltinFactories(settings);
    };
    policy->tools = OlderToolSettings();
    policy->mcp = OlderMCPSettings();
    ApplyOlderTurnLoop(*policy);
    // No defer tools, App tool, browser tools or ShowCard; AskUserQuestion
    // (in its longer wording, tools.detailed_ask_user_question) comes last.
    policy->tool_registrars = {
        &RegistryOnly<&RegisterFileTools>,
        &RegisterScannedSkillTool,
        &RegistryOnly<static_cast<void (*)(ToolRegistry&)>(&RegisterShellTools)>,
        &RegistryOnly<&RegisterWebTools>,
        &RegistryOnly<&RegisterSessionTools>,
        &RegistryOnly<&RegisterInteractionTools>,
    };
    return policy;
}

}  // namespace orvex::legacy
