// The runner that start-up installs in the subagent manager: it runs one
// child turn of an older agent in a new child session of the parent's store
// and returns the child's final answer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "legacy/subagent_manager.h"

namespace orvex::legacy {

class Agent;
class PromptBuilder;
class SessionManager;

// One agent id's entries of the context's agents and session-stores tables;
// either is null when its table has none.
struct SubagentTarget {
    std::shared_ptr<Agent> agent;
    std::shared_ptr<SessionManager> sessions;
};

// Copies an agent id's entries out of the context's tables under the
// context's lock. The child's turn then runs without that lock, so an agent
// created meanwhile neither waits for it nor races with it.
using SubagentTargetLookup = std::function<SubagentTarget(const std::string& agent_id)>;

// Runs the child's turn and returns its answer: the text blocks of the last
// assistant message of the child's transcript (empty when there is none).
// Throws std::runtime_error when the child key is not a session key, when
// the agent has no store or no agent, when the parent key is empty or
// unknown, and passes on whatever the child's turn throws.
std::string run_subagent_session(const SubagentTargetLookup& find, const PromptBuilder& prompts,
                                 const std::string& child_session_key, const std::string& task,
                                 const std::string& model, const std::string& system_prompt,
                                 const std::string& parent_session_key);

// run_subagent_session bound to one context's tables and prompt builder.
// The lookup must not hold the agents themselves: the manager that keeps
// this runner is reachable from every agent's tools.
SubagentRunner MakeSubagentRunner(SubagentTargetLookup find, std::shared_ptr<const PromptBuilder> prompts);

}  // namespace orvex::legacy
