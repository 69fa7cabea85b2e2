// The older library's one agent class: a named agent of a context that keeps
// one shared turn loop per session key, built on the session's first turn
// with its own approval and user-input managers. The loops are the engine's
// AgentLoop run under the older library's policy; the agent only owns them,
// finds them by key and hands them the host's stops and answers.
//
// Threads: turns run on the caller's thread (a host thread, the cron thread,
// or a parent turn for a subagent run); stops and answers come from host
// threads. One mutex guards the loop table and the components set after
// construction; no turn runs under it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/agent_config.h"
#include "agent/agent_event.h"
#include "agent/agent_loop.h"
#include "agent/engine_policy.h"
#include "core/approval_decision.h"
#include "core/logging.h"
#include "core/message.h"
#include "core/mutex.h"

namespace orvex {
class ConfinementRegistry;
class FailoverResolver;
class ProviderRegistry;
class SkillLoader;
class ToolRegistry;
}  // namespace orvex

namespace orvex::legacy {

class SessionManager;
class SessionWaits;

// Thrown out of a turn when one of its messages could not be added to the
// session's transcript: the turn ends there, since what it did next would
// not be kept either. The text says why.
class TranscriptWriteError : public std::runtime_error {
public:
    // `why`: the store's reason.
    explicit TranscriptWriteError(const std::string& why)
        : std::runtime_error("Failed to store the turn's messages: " + why) {}
};

// Cancels the running subagent runs started from a session and returns the
// child session keys of the runs it cancelled; the agent then stops those
// sessions the same way, so grandchildren are cancelled too. The subagent
// manager supplies it (it is set on the agent once that manager exists).
using SubagentCanceller = std::function<std::vector<std::string>(const std::string& parent_session_key)>;

class Agent {
  public:
    // config.name is the agent id. `policy` is the older library's policy
    // (the loops' behaviour); `tools` is the context's one registry, shared
    // by every agent. Throws std::invalid_argument without a policy.
    Agent(AgentConfig config, std::shared_ptr<SkillLoader> skills, std::shared_ptr<ToolRegistry> tools, Logger logger,
          std::shared_ptr<const EnginePolicy> policy);
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Set after construction, before the first turn. Loops built before a
    // change keep what they were built with.
    void SetProviderRegistry(std::shared_ptr<ProviderRegistry> providers);
    void SetFailoverResolver(std::shared_ptr<FailoverResolver> failover);
    void SetSessionManager(std::shared_ptr<SessionManager> sessions);
    void SetSubagentCanceller(SubagentCanceller canceller);
    // The context's confinement of commands that run unasked (null: none).
    void SetConfinement(std::shared_ptr<ConfinementRegistry> confinement);

    // The session's loop, built on first use. Throws std::runtime_error
    // "Session not found for key: " + key + ". Call orvex_new_session()
    // before processing messages." when the agent's store does not know the
    // key (or the agent has no store); a store that cannot be read (locked by
    // another process past the wait) throws its own error.
    std::shared_ptr<AgentLoop> get_or_create_agent_loop(const std::string& session_key);

    // One streamed turn of the session on the calling thread; every event
    // reaches on_event on this thread, in order. The turn appends its
    // messages to the session's transcript (the user message is the
    // caller's to append). Failures the turn does not handle are thrown. A
    // message that could not be stored ends the turn with "agent.message_end"
    // {"error": why}, then throws TranscriptWriteError.
    void ProcessMessageStream(const std::string& session_key, const std::string& user_text,
                              const std::vector<MessagePtr>& history, const std::string& system_prompt,
                              const std::string& model, const AgentEventCallback& on_event);
    // One whole non-streaming turn (a subagent run), without events; a
    // message that could not be stored throws TranscriptWriteError.
    void ProcessMessage(const std::string& session_key, const std::string& user_text,
                        const std::vector<MessagePtr>& history, const std::string& system_prompt,
                        const std::string& model);

    // Sets the stop flag of the session's loop, when it has one, which also
    // ends an approval or user-input wait of the turn at once; then cancels
    // the session's running subagents and stops their sessions. Changes no
    // session status.
    void StopSession(const std::string& session_key);
    // Sets the stop flag of every loop (no subagent is cancelled) and logs
    // "Agent stop requested for all sessions".
    void StopAllSessions();
    // Stops the session as StopSession does when its turn runs and was not
    // asked to stop yet: called again and again while the context waits for
    // the turn to end, it reaches a turn that had not begun at the previous
    // call and leaves one already stopping alone.
    void StopRunningTurn(const std::string& session_key);

    // Forgets the loop of a session its store no longer knows (and with it
    // the model connection and the rules of its commands) unless a turn runs
    // on it; every turn calls it as it ends, so a session deleted during its
    // turn is let go then. A store that cannot be read keeps the loop.
    void ReleaseIfDeleted(const std::string& session_key);

    // The host's answer to whatever the session's turn is waiting for.
    // False when the session has no loop or nothing is pending.
    bool SetApprovalResponse(const std::string& session_key, ApprovalDecision decision);
    bool SetToolUserInput(const std::string& session_key, const std::string& input);

    const AgentConfig& config() const { return config_; }
    const std::string& agent_id() const { return config_.name; }
    const std::shared_ptr<SkillLoader>& skills() const { return skills_; }
    const std::shared_ptr<ToolRegistry>& tools() const { return tools_; }
    const Logger& logger() const { return logger_; }
    std::shared_ptr<ProviderRegistry> providers();
    std::shared_ptr<FailoverResolver> failover();
    std::shared_ptr<SessionManager> sessions();
    // How many session loops the agent keeps.
    size_t AgentLoopCount();

  private:
    struct SessionLoop {
        std::shared_ptr<AgentLoop> loop;
        std::shared_ptr<SessionWaits> waits;
    };

    // The session's loop and waits, or empty ones.
    SessionLoop find_loop(const std::string& session_key);

    const AgentConfig config_;
    const std::shared_ptr<SkillLoader> skills_;
    const std::shared_ptr<ToolRegistry> tools_;
    const Logger logger_;
    const std::shared_ptr<const EnginePolicy> policy_;

    Mutex mutex_;
    std::shared_ptr<ProviderRegistry> providers_ GUARDED_BY(mutex_);
    std::shared_ptr<FailoverResolver> failover_ GUARDED_BY(mutex_);
    std::shared_ptr<SessionManager> sessions_ GUARDED_BY(mutex_);
    SubagentCanceller cancel_subagents_ GUARDED_BY(mutex_);
    std::shared_ptr<ConfinementRegistry> confinement_ GUARDED_BY(mutex_);
    std::unordered_map<std::string, SessionLoop> loops_ GUARDED_BY(mutex_);
};

}  // namespace orvex::legacy
