// What the session exports need from an agent that runs turns. Start-up fills
// these in (MakeTurnHooks) when it builds the main agent and stores them in
// orvex_context::turn_hooks; while a hook is empty the context has no agent
// able to do that step, and its export answers as for a missing main agent.
//
// Hooks must hold the agent weakly (or by plain pointer): the context tears
// the main agent down before its own members, and a strong reference here
// would keep the agent alive past the components it uses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/approval_decision.h"
#include "core/message.h"
#include "core/session_manager.h"

namespace orvex {

class Agent;

struct TurnHooks {
    // Runs one whole turn on the calling thread and returns its final answer.
    // An unresolvable model throws (the export answers -4); a failed model
    // call returns an answer with status "error".
    std::function<std::shared_ptr<AssistantMessage>(
        const std::string& session_id, const std::string& message, const std::string& model,
        const std::string& expert_id, const std::string& system_text)>
        process_message;

    // Sets the session loop's stop flag (when it has a loop) and marks the
    // session "terminated".
    std::function<void(const std::string& session_id)> stop_session;

    // Lets go of what the agent keeps for a deleted session (its loop, with
    // the model connection and the rules of its commands); a turn still
    // running on it keeps them until it ends.
    std::function<void(const std::string& session_id)> release_session;

    // Ids of the sessions whose turn is running now; stop-all stops these.
    std::function<std::vector<std::string>()> running_sessions;

    // Stops the running turns that were not asked to stop yet (tear-down
    // calls it until the turns have ended).
    std::function<void()> stop_running_turns;

    // Hands a decision to the session loop's approval wait; false when no wait
    // for the tool call id is pending (or the session never ran a turn).
    std::function<bool(const std::string& session_id, const std::string& tool_call_id,
                       ApprovalDecision decision)>
        set_approval;

    // Hands an answer to the session loop's user-response wait; false when
    // none is pending for the tool call id.
    std::function<bool(const std::string& session_id, const std::string& tool_call_id,
                       const std::string& response)>
        set_tool_user_response;

    // Whether the host's session list leaves the session out (the sessions
    // of automation runs). Empty: every persisted session is listed.
    std::function<bool(std::string_view session_id)> hides_session;
    // Brings what hides_session knows up to date with other contexts and
    // processes; called once before a listing. May be empty.
    std::function<void()> refresh_hidden;
};

// The turn operations the session exports reach the agent through. They hold
// the agent weakly: the context tears it down before its other members.
std::shared_ptr<TurnHooks> MakeTurnHooks(const std::shared_ptr<Agent>& agent);

}  // namespace orvex
