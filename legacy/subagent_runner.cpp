/*
 * Runs one child turn for the subagent manager. The agent id is parsed out of the child session
 * key, and the lookup supplies that agent's session store and agent. The child session is created
 * in the parent session's workspace, and the agent processes the task with the base system prompt
 * plus the manager's subagent prompt. The answer is read back from the stored transcript rather
 * than from ProcessMessage's return value.
 */
#include "legacy/subagent_runner.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "legacy/agent.h"
#include "legacy/prompt_builder.h"
#include "legacy/session_key_store.h"

namespace orvex::legacy {

namespace {

// The text of the newest assistant message of the child's transcript.
std::string LastAssistantText(const SessionManager& sessions, const std::string& child_session_key) {
    const std::vector<TranscriptEntry> entries = sessions.LoadHistory(child_session_key, 0);
    // Walks from the newest entry backwards and skips entries that carry no message.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->message && it->message->role == "assistant") return it->message->GetTextContent();
    }
    return {};
}

}  // namespace

std::string run_subagent_session(const SubagentTargetLookup& find, const PromptBuilder& prompts,
                                 const std::string& child_session_key, const std::string& task,
                                 const std::string& model, const std::string& system_prompt,
                                 const std::string& parent_session_key) {
    const auto parsed = parse_session_key(child_session_key);
    if (!parsed) throw std::runtime_error("Invalid session key format: " + child_session_key);
    // A missing lookup is treated like an agent with no entries, so it fails on the store check
    // below.
    const SubagentTarget target = find ? find(parsed->agentId) : SubagentTarget{};
    if (!target.sessions) throw std::runtime_error("Session manager not found for agent: " + parsed->agentId);
    if (parent_session_key.empty()) throw std::runtime_error("parent_session_key is required for subagent runs");

    // The parent is looked up in the child agent's own store, so the parent session must belong to
    // that agent's store.
    const auto parent = target.sessions->GetSession(parent_session_key);
    if (!parent) throw std::runtime_error("Parent session not found: " + parent_session_key);
    const std::filesystem::path workspace = parent->workspaceDir;
    // The parent key is passed along with the task, so the child session is created under that
    // parent.
    target.sessions->CreateSession(child_session_key, task, workspace, parent_session_key);

    std::string full_prompt = prompts.BuildSystemPrompt(workspace);
    // The manager's subagent prompt follows the base prompt after a blank line and is left out
    // when it is empty.
    if (!system_prompt.empty()) full_prompt += "\n\n" + system_prompt;
    const std::string user_text = prompts.BuildUserContext(workspace, task);

    // Checked only here, after the child session already exists.
    if (!target.agent) throw std::runtime_error("Agent not found: " + parsed->agentId);
    target.agent->ProcessMessage(child_session_key, user_text, {}, full_prompt, model);
    return LastAssistantText(*target.sessions, child_session_key);
}

SubagentRunner MakeSubagentRunner(SubagentTargetLookup find, std::shared_ptr<const PromptBuilder> prompts) {
    // Checked once at construction, so the returned lambda dereferences the builder without a
    // test.
    if (!prompts) throw std::invalid_argument("subagent runner needs a prompt builder");
    return [find = std::move(find), prompts = std::move(prompts)](
               const std::string& child_session_key, const std::string& task, const std::string& model,
               const std::string& system_prompt, const std::string& parent_session_key) {
        return run_subagent_session(find, *prompts, child_session_key, task, model, system_prompt,
                                    parent_session_key);
    };
}

}  // namespace orvex::legacy
