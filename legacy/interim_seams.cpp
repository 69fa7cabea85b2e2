#include "legacy/interim_seams.h"

#include "legacy/context.h"

#include "agent/engine_services.h"
#include "extensions/skill_app_tools.h"
#include "providers/provider_registry.h"
#include "tools/conversation_search_tool.h"
#include "tools/file_tools.h"
#include "tools/interaction_tools.h"
#include "tools/shell_tools.h"
#include "tools/tool_registry.h"
#include "tools/web_fetch_tool.h"

namespace orvex::legacy::interim {

std::shared_ptr<const EnginePolicy> MakePolicy() {
    auto policy = std::make_shared<EnginePolicy>();
    policy->deferred_tools = false;
    policy->cancellable_transfers = false;
    policy->register_provider_factories = &RegisterBuiltinProviderFactories;
    policy->tool_registrars = {
        [](ToolRegistry& registry, const EngineServices&) { RegisterFileTools(registry); },
        [](ToolRegistry& registry, const EngineServices& services) {
            RegisterSkillTool(registry, services.skills, services.base_dir);
        },
        [](ToolRegistry& registry, const EngineServices&) { RegisterShellTools(registry); },
        [](ToolRegistry& registry, const EngineServices&) { RegisterWebTools(registry); },
        [](ToolRegistry& registry, const EngineServices&) { RegisterSessionTools(registry); },
        [](ToolRegistry& registry, const EngineServices&) { RegisterInteractionTools(registry); },
    };
    return policy;
}

}  // namespace orvex::legacy::interim

namespace orvex::legacy {

// No agent class yet: a placeholder that is never dereferenced, so that the
// session exports see the agent as created.
std::shared_ptr<Agent> MakeAgent(Context&, const std::string&, std::shared_ptr<SessionManager>) {
    static char placeholder;
    return std::shared_ptr<Agent>(std::shared_ptr<Agent>(), reinterpret_cast<Agent*>(&placeholder));
}

}  // namespace orvex::legacy
