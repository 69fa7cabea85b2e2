/*
 * Runs the SpawnSubagent tool: the calling turn's session key supplies the parent key and agent
 * id, the JSON arguments fill SpawnParams with defaults, and SubagentManager::Spawn does the work.
 * The SpawnResult comes back as compact JSON whose members come out in key order.
 * RegisterAgentTools binds this handler and its schema into a ToolRegistry.
 */
#include "legacy/spawn_subagent_tool.h"

#include <stdexcept>
#include <utility>

#include "legacy/session_key_store.h"
#include "legacy/subagent_manager.h"
#include "tools/tool_registry.h"

namespace orvex::legacy {

namespace {

using json = nlohmann::json;

// Only "task" is required here; the handler also rejects an empty task.
json Schema() {
    return {
        {"type", "object"},
        {"required", json::array({"task"})},
        {"properties",
         {
             {"task", {{"type", "string"}, {"description", "Task for the subagent"}}},
             {"label", {{"type", "string"}, {"description", "Human-readable label"}}},
             {"model", {{"type", "string"}, {"description", "Model override"}}},
             {"thinking", {{"type", "string"}, {"description", "Thinking level: off|low|medium|high"}}},
             {"mode", {{"type", "string"}, {"enum", json::array({"run", "session"})}}},
             {"cleanup", {{"type", "boolean"}, {"description", "Auto-delete on completion"}}},
         }},
    };
}

// Any status code other than accepted or forbidden reads as "error".
const char* StatusText(int32_t status) {
    switch (status) {
        case kSpawnAccepted:
            return "accepted";
        case kSpawnForbidden:
            return "forbidden";
        default:
            return "error";
    }
}

}  // namespace

std::string spawn_subagent_tool(const std::shared_ptr<SubagentManager>& manager, const std::string& session_key,
                                const std::string& turn_model, const json& args) {
    if (!manager) throw std::runtime_error("Subagent manager not configured");
    const std::string& parent_key = session_key;
    // The child gets the parent's agent id, so a subagent always runs under the same agent as the
    // turn that spawned it.
    const auto parsed = parse_session_key(parent_key);
    if (!parsed) throw std::runtime_error("Invalid session key format: " + parent_key);

    SpawnParams params;
    // value() throws nlohmann's type_error when a key is present with the wrong kind. An empty
    // string counts as missing.
    params.task = args.value("task", std::string());
    if (params.task.empty()) throw std::runtime_error("Missing required parameter: task");
    params.label = args.value("label", std::string());
    params.agent_id = parsed->agentId;
    // Without "model", the child uses the calling turn's model.
    params.model = args.value("model", turn_model);
    params.thinking = args.value("thinking", std::string("off"));
    // Any text other than "session", unknown ones included, gives run mode 0.
    params.mode = args.value("mode", std::string("run")) == "session" ? 1 : 0;
    params.cleanup = args.value("cleanup", true);

    const SpawnResult result = manager->Spawn(params, parent_key);

    // Empty fields are left out, while "mode" and "status" are always present.
    json out = json::object();
    if (!result.child_session_key.empty()) out["child_session_key"] = result.child_session_key;
    if (!result.error.empty()) out["error"] = result.error;
    out["mode"] = result.mode == 1 ? "session" : "run";
    if (!result.note.empty()) out["note"] = result.note;
    if (!result.run_id.empty()) out["run_id"] = result.run_id;
    out["status"] = StatusText(result.status);
    // A failure text can carry a model server's bytes; the result must stay
    // a JSON text whatever they are.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

void RegisterAgentTools(ToolRegistry& registry, std::shared_ptr<SubagentManager> manager) {
    if (!manager) return;
    registry.Register(
        "SpawnSubagent", "Spawn a subagent to handle a subtask autonomously.", Schema(),
        [manager = std::move(manager)](const ToolContext& context, const json& args) {
            // The context's session field holds the session key that parse_session_key expects.
            return spawn_subagent_tool(manager, context.session_id, context.model, args);
        },
        /*user_response=*/false);
}

}  // namespace orvex::legacy
