// The choices in which the libraries built from this engine differ. Each
// library makes one policy at start-up and shares it, read-only, with every
// agent and loop of its context; nothing changes it afterwards, so any thread
// may read it without a lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "extensions/mcp_settings.h"
#include "providers/provider_settings.h"
#include "tools/tool_settings.h"

namespace orvex {

class ToolRegistry;
class ProviderRegistry;
struct EngineServices;

// Adds one tool set to an agent's registry. Called once per agent, in list
// order, on the thread that builds the agent and before any turn runs. A
// registrar may keep copies of the services' shared pointers in its tools'
// handlers, never the reference itself. The scheduler members are set only
// for agents that share another agent's scheduler: an agent that builds its
// own builds it after its tool sets.
using ToolRegistrar = std::function<void(ToolRegistry& registry, const EngineServices& services)>;

// Member names of event data that the libraries spell differently.
struct EventKeyNames {
    // Added by the session layer to every turn event's data.
    std::string session_id = "sessionId";
    // Of "agent.tool_call": whether the host answers the call itself.
    std::string need_user_response = "need_user_response";
};

// Texts of errors and log lines that the libraries word differently.
struct EngineTexts {
    // A turn for a session the store does not know fails with
    // missing_session + id + missing_session_hint.
    std::string missing_session = "Session not found for id: ";
    std::string missing_session_hint = ". Call orvex_session_create() before processing messages.";
};

struct EnginePolicy {
    // Whether a stop ends a model transfer in flight; when false a stopped
    // turn still waits for the running model call to end.
    bool cancellable_transfers = true;
    // Fills a new provider registry with the provider kinds the library
    // offers. Empty: the registry serves no provider.
    std::function<void(ProviderRegistry&)> register_provider_factories;
    EventKeyNames event_keys;
    EngineTexts texts;
    // The built-in tool sets of every agent, in the order of the model's tool
    // list. The Automation and Agent tools are not among them: agents add
    // those after the list, where they apply.
    std::vector<ToolRegistrar> tool_registrars;
    // The shared components' own settings, handed to each when start-up or
    // an agent builds it: provider kinds and the reading of answers and of
    // the model configuration; the tool registry and built-in tools; the MCP
    // tool manager and its service document.
    ProviderSettings providers;
    ToolSettings tools;
    MCPSettings mcp;
};

// Runs the policy's tool registrars on `registry` in order, then logs
// "Registered {} built-in tools" with the number of tools it holds.
void RegisterBuiltinToolSets(ToolRegistry& registry, const EngineServices& services);

}  // namespace orvex
