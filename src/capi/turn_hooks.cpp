/*
 * Builds the TurnHooks table for one agent, where each hook is a lambda that forwards to a single
 * agent method. The turn hooks share one helper that turns the captured weak reference into a
 * strong one for the length of a single call. The two listing hooks hold the agent's automation
 * session manager weakly instead, so they never touch the agent after construction.
 */
#include "capi/turn_hooks.h"

#include <stdexcept>

#include "agent/agent.h"
#include "automation/automation_session_manager.h"

namespace orvex {

std::shared_ptr<TurnHooks> MakeTurnHooks(const std::shared_ptr<Agent>& agent) {
    const std::weak_ptr<Agent> weak = agent;
    // Each hook call locks again. Once the agent is gone, the call throws std::runtime_error
    // instead of going on with an empty pointer.
    const auto lock = [weak] {
        std::shared_ptr<Agent> held = weak.lock();
        if (!held) throw std::runtime_error("Agent not initialized");
        return held;
    };
    auto hooks = std::make_shared<TurnHooks>();
    hooks->process_message = [lock](const std::string& session_id, const std::string& message,
                                    const std::string& model, const std::string& expert_id,
                                    const std::string& system_text) {
        // Only the message member of ProcessMessageStream's result is handed back.
        return lock()->ProcessMessageStream(session_id, message, model, expert_id, system_text).message;
    };
    hooks->stop_session = [lock](const std::string& session_id) { lock()->StopSession(session_id); };
    hooks->release_session = [lock](const std::string& session_id) {
        lock()->ReleaseSession(session_id);
    };
    hooks->running_sessions = [lock] { return lock()->RunningSessionIds(); };
    hooks->stop_running_turns = [lock] { lock()->StopRunningTurns(); };
    hooks->set_approval = [lock](const std::string& session_id, const std::string& tool_call_id,
                                 ApprovalDecision decision) {
        return lock()->SetApprovalResponse(session_id, tool_call_id, decision);
    };
    hooks->set_tool_user_response = [lock](const std::string& session_id, const std::string& tool_call_id,
                                           const std::string& response) {
        return lock()->SetToolUserResponse(session_id, tool_call_id, response);
    };
    // Asked once per listed session: the run map is reached without going
    // through the agent each time.
    const std::weak_ptr<AutomationSessionManager> runs = agent->automation_sessions();
    hooks->hides_session = [runs](std::string_view session_id) {
        const auto held = runs.lock();
        // A manager that is gone hides nothing, so every session is listed.
        return held && held->IsAutomationSession(session_id);
    };
    hooks->refresh_hidden = [runs] {
        // Does nothing once the manager is gone.
        if (const auto held = runs.lock()) held->Refresh();
    };
    return hooks;
}

}  // namespace orvex
