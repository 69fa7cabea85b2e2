/*
 * Builds the orvex_c library's EnginePolicy. It turns on cancellable transfers, points at the
 * built-in provider factories and sets each settings group to its default. It lists the tool
 * registrars in the order the model sees their tools. Registrars that need only the ToolRegistry
 * are fitted to the registrar signature through RegistryOnly, while the Skill and App tools are
 * refreshed from the registry's loaders. Each call builds a fresh mutable policy and returns it as
 * const.
 */
#include "capi/orvex_c_policy.h"

#include "agent/engine_services.h"
#include "browser/browser_tools.h"
#include "providers/provider_registry.h"
#include "tools/conversation_search_tool.h"
#include "tools/defer_tools.h"
#include "tools/file_tools.h"
#include "tools/interaction_tools.h"
#include "tools/shell_tools.h"
#include "tools/tool_registry.h"
#include "tools/web_fetch_tool.h"

namespace orvex {

namespace {

// Adapts a registrar that needs only the registry.
template <void (*Register)(ToolRegistry&)>
void RegistryOnly(ToolRegistry& registry, const EngineServices&) {
    // The registrar is a template argument, so each instantiation is a distinct plain function
    // that fits the registrar list.
    Register(registry);
}

// The Skill and App tools come from the registry's own loaders, which keep
// them current as the folders change.
void RegisterSkillToolFromLoader(ToolRegistry& registry, const EngineServices&) { registry.refresh_skill_tool(); }
void RegisterAppToolFromLoader(ToolRegistry& registry, const EngineServices&) { registry.refresh_app_tool(); }

}  // namespace

std::shared_ptr<const EnginePolicy> MakeOrvexCPolicy() {
    auto policy = std::make_shared<EnginePolicy>();
    policy->cancellable_transfers = true;
    policy->register_provider_factories = &RegisterBuiltinProviderFactories;
    policy->event_keys = EventKeyNames{};
    policy->texts = EngineTexts{};
    policy->providers = ProviderSettings{};
    policy->tools = ToolSettings{};
    policy->mcp = MCPSettings{};
    // Changing the order here changes the order of tools offered to the model.
    policy->tool_registrars = {
        &RegistryOnly<&RegisterDeferTools>,
        &RegistryOnly<&RegisterFileTools>,
        &RegisterSkillToolFromLoader,
        &RegisterAppToolFromLoader,
        &RegistryOnly<static_cast<void (*)(ToolRegistry&)>(&RegisterShellTools)>,
        &RegistryOnly<&RegisterWebTools>,
        &RegistryOnly<&RegisterBrowserTools>,
        &RegistryOnly<&RegisterSessionTools>,
        &RegistryOnly<&RegisterInteractionTools>,
    };
    return policy;
}

}  // namespace orvex
