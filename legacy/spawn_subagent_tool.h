// The SpawnSubagent tool: how the model of an older-library turn hands a
// subtask to a subagent. The call blocks the calling turn until the child's
// whole turn has ended and returns the outcome as compact JSON.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace orvex {
class ToolRegistry;
}  // namespace orvex

namespace orvex::legacy {

class SubagentManager;

// Registers "SpawnSubagent" over `manager` (replacing an earlier
// registration); registers nothing when the manager is absent.
void RegisterAgentTools(ToolRegistry& registry, std::shared_ptr<SubagentManager> manager);

// The tool's handler, given what it reads of the call's context: the calling
// turn's session key (the context's session field), which becomes the
// parent, and the turn's model. Refusals and failures of the child are
// results ("status" "forbidden" or "error"). Bad arguments, a missing manager
// or a session key that is not "agent:<id>:<rest>" throw, and the turn shows
// the text to the model.
std::string spawn_subagent_tool(const std::shared_ptr<SubagentManager>& manager, const std::string& session_key,
                                const std::string& turn_model, const nlohmann::json& args);

}  // namespace orvex::legacy
