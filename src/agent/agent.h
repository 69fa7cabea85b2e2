// The base of every agent kind: its tool registry with the built-in tool
// sets, its automation scheduler, one turn loop per session it serves, and
// the entry through which the C interface and the scheduler run turns.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/agent_config.h"
#include "agent/agent_event.h"
#include "agent/agent_loop.h"
#include "agent/engine_services.h"
#include "agent/exec_approval_manager.h"
#include "automation/automation_job.h"
#include "core/logging.h"
#include "core/message.h"
#include "core/session_manager.h"

namespace orvex {

class ToolRegistry;

class Agent {
  public:
    // Builds the agent's tool registry with the policy's tool sets. Throws
    // std::invalid_argument "Agent requires a shared SessionManager" without
    // a session manager and "Agent requires an EnginePolicy" without a
    // policy. When `services` carries a scheduler and its run sessions (the
    // main agent's, for its subagent templates) the agent works on those
    // instead of building its own: one scheduler per context.
    Agent(AgentConfig config, EngineServices services);
    virtual ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // One user turn of a session on the caller's thread: records a changed
    // model or expert id, loads the transcript, builds the prompt and the
    // user message and runs the session's loop. Turns of one session run one
    // at a time; a second call waits for the running one.
    AgentResponse ProcessMessageStream(const std::string& session_id, const std::string& message,
                                       const std::string& model, const std::string& expert_id,
                                       const std::string& system_text);
    // The loop part of a turn with a prepared user message, the earlier
    // messages and a prepared system prompt.
    AgentResponse ProcessMessageStream(const std::string& session_id, const std::string& user_message,
                                       const std::vector<MessagePtr>& history, const std::string& system_prompt,
                                       const std::string& model);

    // Sets the session loop's stop flag and marks the session "terminated".
    virtual void StopSession(const std::string& session_id);
    // Stops every session whose turn is running; a session that cannot be
    // stopped does not keep the others running.
    virtual void StopAllSessions();
    // Stops the running turns not yet asked to stop: called again and again
    // while a context waits for its turns to end, it reaches a turn that
    // began after the previous call and leaves the others alone.
    void StopRunningTurns();

    virtual std::string BuildSystemPrompt(const std::filesystem::path& workspace_dir,
                                          const std::string& custom_text) = 0;
    virtual std::string BuildUserMessage(const std::filesystem::path& workspace_dir, const std::string& query,
                                         bool first_turn, bool automation) = 0;

    // std::invalid_argument "Session not found: " + id for an unknown session.
    SessionInfo GetSessionOrThrow(const std::string& session_id);
    // This agent's loop of the session, or null.
    std::shared_ptr<AgentLoop> FindAgentLoop(const std::string& session_id);
    // The loop of the session wherever it runs: this agent's own, or (for
    // kinds that run other agents' sessions) the one of the agent that owns it.
    virtual std::shared_ptr<AgentLoop> LocateAgentLoop(const std::string& session_id);
    // This agent's loop of the session, made now if it has none; throws for
    // an unknown session.
    std::shared_ptr<AgentLoop> PrepareAgentLoop(const std::string& session_id);
    // Forgets the session's loop and turn lock once no turn runs or waits on
    // it; a later turn starts afresh. For sessions that get no further turns
    // here (finished subagent runs, destroyed sessions), so that neither they
    // nor what their loops hold (the model connection) pile up. A session
    // deleted while its turn runs is let go when that turn ends.
    void ReleaseSession(const std::string& session_id);
    // How many sessions this agent keeps a loop for.
    size_t AgentLoopCount();
    // Ids of the sessions whose turn is running now, wherever they run.
    virtual std::vector<std::string> RunningSessionIds();

    // Hands the host's decision to the session's approval wait; false when no
    // wait for the id is pending.
    bool SetApprovalResponse(const std::string& session_id, const std::string& tool_call_id,
                             ApprovalDecision decision);
    // Throws "Session not found: " for an unknown session; false when the
    // session never ran or nothing is pending for the id.
    bool SetToolUserResponse(const std::string& session_id, const std::string& tool_call_id,
                             const std::string& response);

    // Persisted sessions without the ones automation runs created.
    std::vector<SessionInfo> ListSessions();
    // The scheduler's automations, in its order.
    std::vector<AutomationJob> ListAutomations();

    // The scheduler's job callback: runs one due automation in a new session.
    // Reports every failure itself; never throws.
    void RunAutomationJob(const AutomationJob& job);

    const AgentConfig& config() const { return config_; }
    // The components this agent works with, its own scheduler filled in.
    const EngineServices& services() const { return services_; }
    const EnginePolicy& policy() const { return *services_.policy; }
    const Logger& logger() const { return logger_; }
    const std::shared_ptr<SessionManager>& sessions() const { return sessions_; }
    const std::shared_ptr<ToolRegistry>& tools() const { return tools_; }
    const std::shared_ptr<AutomationScheduler>& scheduler() const { return services_.scheduler; }
    const std::shared_ptr<AutomationSessionManager>& automation_sessions() const {
        return services_.automation_sessions;
    }

  protected:
    AgentConfig config_;
    EngineServices services_;
    // Copies of the members of services_ that every turn uses.
    Logger logger_;
    std::shared_ptr<SessionManager> sessions_;
    AgentEventCallback on_event_;
    std::shared_ptr<ToolRegistry> tools_;

  private:
    std::shared_ptr<AgentLoop> get_or_create_agent_loop(const std::string& session_id);
    std::shared_ptr<std::mutex> turn_lock(const std::string& session_id);
    // `start` holds the session's changes that the turn saves with its
    // "working" status.
    AgentResponse run_turn(const std::string& session_id, const std::string& user_message,
                           const std::vector<MessagePtr>& history, const std::string& system_prompt,
                           const std::string& model, SessionChanges start = {});
    AgentEventCallback session_event_callback(const std::string& session_id) const;
    // Run after every turn, once it no longer holds the session's loop or
    // turn lock: releases the session when it was deleted meanwhile. A
    // session the store cannot be asked about is kept.
    void release_if_deleted(const std::string& session_id);
    void run_automation_stream(const AutomationJob& job, const std::string& session_id,
                               const std::string& user_message, const std::string& system_prompt);
    void register_builtin_tools();

    std::mutex loops_lock_;
    std::unordered_map<std::string, std::shared_ptr<AgentLoop>> loops_;
    // One lock per session serialises its turns (guarded by loops_lock_).
    std::unordered_map<std::string, std::shared_ptr<std::mutex>> turn_locks_;
};

}  // namespace orvex
