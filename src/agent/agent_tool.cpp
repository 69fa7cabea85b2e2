/*
 * Provides the "Agent" tool, through which a model call starts a subagent task. The model is
 * offered a fixed description text and a JSON schema. The handler checks the call's parameters,
 * fills in defaults from the call and the tool context, and builds a SubagentSpawnRequest. It
 * returns whatever SubagentManager::Spawn returns as the tool's result. Registration captures the
 * shared manager by value in the handler, so the manager lives as long as the registry keeps that
 * handler.
 */
#include "agent/agent_tool.h"

#include <stdexcept>

#include "agent/subagent_manager.h"

namespace orvex {
namespace {

using json = nlohmann::json;

// Only this text names the agent types. Calls are checked against the manager's registered types
// instead, so a type registered under another name is still accepted, and a listed type that is
// not registered is refused.
const char kAgentDescription[] =
    "Launch a new agent to handle complex, multi-step tasks autonomously.\n"
    "\n"
    "The Agent tool launches a subagent that works on its own, in a fresh session with its own context, and returns "
    "a single final report when it is done. Each agent type has specific capabilities and tools available to it.\n"
    "\n"
    "Available agent types and the tools they have access to:\n"
    "- general-purpose: General-purpose agent for researching complex questions, searching for code, and executing "
    "multi-step tasks. When you are searching for a keyword or file and are not confident that you will find the "
    "right match in the first few tries, use this agent to perform the search for you. (Tools: *)\n"
    "- explore: Fast agent specialized for exploring codebases. Use it to quickly find files by patterns (e.g. "
    "\"src/components/**/*.tsx\"), search code for keywords (e.g. \"API endpoints\"), or answer questions about the "
    "codebase (e.g. \"how do API endpoints work?\"). When calling this agent, specify the desired thoroughness "
    "level: \"quick\" for basic searches, \"medium\" for moderate exploration, or \"very thorough\" for "
    "comprehensive analysis across multiple locations and naming conventions. (Tools: Read, Bash, PowerShell, "
    "Glob, Grep, WebFetch, WebSearch, Skill, ToolSearch, DeferExecuteTool)\n"
    "\n"
    "When using the Agent tool, set subagent_type to select the agent type. If omitted, the general-purpose agent "
    "is used.\n"
    "\n"
    "When NOT to use the Agent tool:\n"
    "- If you want to read a specific file path, use the Read or Glob tool instead, to find the match more "
    "quickly.\n"
    "- If you are searching for a specific class or function definition, use the Glob or Grep tool instead.\n"
    "- If you are searching for code within a specific file or a set of 2-3 files, use the Read tool instead.\n"
    "- Other tasks that are not related to the agent descriptions above.\n"
    "\n"
    "Usage notes:\n"
    "- Always include a short description (3-5 words) summarizing what the agent will do.\n"
    "- Launch multiple agents concurrently whenever possible, to maximize performance; to do that, use a single "
    "message with multiple tool uses.\n"
    "- When the agent is done, it returns a single message back to you. The result returned by the agent is not "
    "visible to the user. To show the user the result, send them a text message with a concise summary of it.\n"
    "- The agent's outputs should generally be trusted, but verify what an agent reports it changed before you "
    "build on it.\n"
    "- Clearly tell the agent whether you expect it to write code or just to do research (search, file reads, web "
    "fetches, etc.), since it is not aware of the user's intent.\n"
    "- If the agent description mentions that it should be used proactively, try your best to use it without the "
    "user having to ask for it first. Use your judgement.\n"
    "\n"
    "Writing the prompt:\n"
    "Brief the agent like a smart colleague who just walked into the room: it has not seen this conversation, does "
    "not know what you have tried, and does not understand why the task matters.\n"
    "- Explain what you are trying to accomplish and why.\n"
    "- Describe what you have already learned or ruled out.\n"
    "- Give enough context about the surrounding problem that the agent can make judgement calls rather than "
    "follow a narrow instruction.\n"
    "- If you need a short response, say so (\"report in under 200 words\").\n"
    "- For lookups, hand over the exact command or pattern. For investigations, hand over the question: "
    "prescribed steps become dead weight when the premise is wrong.\n"
    "\n"
    "Terse command-style prompts produce shallow, generic work. Never delegate understanding: do not write \"based "
    "on your findings, fix the bug\" or \"based on the research, implement it\". Those phrases push synthesis onto "
    "the agent instead of doing it yourself. Write prompts that prove you understood: include file paths, line "
    "numbers, and what specifically to change.\n";

// Only description and prompt are required, and no other properties are allowed. The handler
// supplies subagent_type and name when they are absent.
json AgentSchema() {
    return {
        {"type", "object"},
        {"properties",
         {{"description", {{"type", "string"}, {"description", "A short (3-5 word) description of the task"}}},
          {"prompt", {{"type", "string"}, {"description", "The task for the agent to perform"}}},
          {"subagent_type",
           {{"type", "string"}, {"description", "The type of specialized agent to use for this task"}}},
          {"name",
           {{"type", "string"},
            {"description",
             "Name for the spawned agent. Makes it addressable by name while it is running. The name "
             "\"team-lead\" is reserved. Names must be unique; choose a role-based name such as "
             "\"test-runner\" or \"docs-researcher\"."}}}}},
        {"required", {"description", "prompt"}},
        {"additionalProperties", false},
    };
}

// Builds the list of supported types for the rejection message, e.g. {"explore",
// "general-purpose"} gives "explore, general-purpose". An empty list gives "(none)", so the
// message never ends on a bare period.
std::string join_names(const std::vector<std::string>& names) {
    if (names.empty()) return "(none)";
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

}  // namespace

std::string run_agent_tool(const std::shared_ptr<SubagentManager>& manager, const ToolContext& context,
                           const json& params) {
    // Checked before any parameter is read, so a call made without a manager fails the same way
    // whatever it carries.
    if (!manager) throw std::runtime_error("Subagent manager not configured");
    const std::string description = params.value("description", std::string());
    // json::value returns the empty default when the key is absent, so an absent key and an empty
    // string are rejected alike. A non-string value makes value throw nlohmann's type_error
    // instead.
    if (description.empty()) throw std::runtime_error("Missing required parameter: description");
    const std::string prompt = params.value("prompt", std::string());
    if (prompt.empty()) throw std::runtime_error("Missing required parameter: prompt");
    // The default applies only when the key is absent. An explicit empty string is not replaced
    // and goes on to the registration check.
    const std::string subagent_type = params.value("subagent_type", std::string("general-purpose"));
    if (!manager->IsAgentTypeRegistered(subagent_type)) {
        throw std::runtime_error("Unsupported subagent_type: " + subagent_type +
                                 ". Supported subagent_type values: " + join_names(manager->ListAgentTypes()));
    }
    // When no name is given, the description is used as the name, e.g. description "Find API
    // routes" names the agent "Find API routes".
    std::string name = params.value("name", std::string());
    if (name.empty()) name = description;
    // "model" is not in the schema, but a call may carry it.
    const std::string model = params.contains("model") ? params["model"].get<std::string>() : context.model;

    // Aggregate initialization fills the request's fields in their declared order, so reordering
    // SubagentSpawnRequest's members would silently swap these strings. The subagent gets the
    // caller's workspace directory, and the caller's session id is passed to Spawn separately.
    SubagentSpawnRequest request{description, prompt, subagent_type, name, model, context.workspace_dir};
    return manager->Spawn(request, context.session_id);
}

void RegisterAgentTools(ToolRegistry& registry, std::shared_ptr<SubagentManager> manager) {
    // Without a manager, no tool is registered and the model is never offered Agent. The null
    // check inside run_agent_tool covers direct calls to the handler.
    if (!manager) return;
    registry.Register(
        "Agent", kAgentDescription, AgentSchema(),
        [manager](const ToolContext& context, const json& params) { return run_agent_tool(manager, context, params); },
        false, false);
}

}  // namespace orvex
