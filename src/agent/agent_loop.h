// The per-session turn engine: one call runs a whole user turn (model calls,
// tool rounds, events, transcript) on the caller's thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_config.h"
#include "agent/agent_event.h"
#include "agent/context_manager.h"
#include "agent/engine_services.h"
#include "agent/exec_approval_manager.h"
#include "agent/request_builder.h"
#include "agent/session_host_waits.h"
#include "agent/tool_user_response_manager.h"
#include "core/logging.h"
#include "core/message.h"

namespace orvex {

class ToolRegistry;
struct ApprovalRequest;
class ProviderRegistry;
class FailoverResolver;
class SessionManager;
class ProviderError;
class StorageError;
class TransferCache;
class SessionKeyHistory;
class SessionConfinement;

inline constexpr const char* kMaxIterationsQuestion = "Max iterations reached, Want to continue?";
// Empty replies re-sent in a row before the turn gives up.
inline constexpr int kMaxEmptyReplyRetries = 3;

// Appends one message of a turn to the session's transcript; the
// conversation id is empty when the policy has none.
using TranscriptAppend = std::function<void(const MessagePtr& message, const std::string& conversation_id)>;

// What an owner that keeps its sessions elsewhere than the services'
// SessionManager hands its loops (the older library's agent, whose sessions
// live in its session-key store and whose answers go by session key).
struct AgentLoopBindings {
    // Empty: the services' SessionManager, by the loop's session id.
    TranscriptAppend append_transcript;
    // Null: the loop's own managers, keyed by tool call id.
    std::shared_ptr<SessionHostWaits> host_waits;
    // Handed to the tools (ConversationSearch) as the session's own store.
    std::shared_ptr<SessionKeyHistory> session_key_history;
};

class AgentLoop {
  public:
    // Keeps the providers, failover resolver, session manager, logger and
    // policy of `services`; `tools` is the owning agent's registry. Throws
    // std::invalid_argument "AgentLoop requires an EnginePolicy" without a
    // policy.
    AgentLoop(std::string agent_id, std::string session_id, std::string workspace_dir, AgentConfig config,
              std::shared_ptr<ToolRegistry> tools, const EngineServices& services,
              AgentLoopBindings bindings = {});
    ~AgentLoop();
    AgentLoop(const AgentLoop&) = delete;
    AgentLoop& operator=(const AgentLoop&) = delete;

    // Runs one turn. history holds the earlier messages without the new user
    // message; system_prompt may be empty. Model resolution failures and
    // failures of the budget approval wait are thrown; everything that goes
    // wrong inside a model round ends the turn with an "error" answer.
    AgentResponse ProcessMessageStream(const std::string& user_message, const std::vector<MessagePtr>& history,
                                       const std::string& system_prompt, const std::string& model,
                                       const AgentEventCallback& on_event);

    // One whole turn without streaming and without events (the older
    // library's subagent runs): model calls and tool rounds, every message
    // appended to the transcript. A stopped turn ends with the answer
    // "[Agent turn stopped by user]"; a failed model call is recorded (the
    // policy's record_model_failure) and thrown; a spent budget throws
    // "Failed to get valid response after " + budget + " iterations".
    void ProcessMessage(const std::string& user_message, const std::vector<MessagePtr>& history,
                        const std::string& system_prompt, const std::string& model);

    // Sets the stop flag and ends the host waits of the turn; returns
    // whether the flag was already set.
    bool RequestStop();
    bool IsStopRequested() const { return stop_flag_->load(); }
    // A further stop source consulted when a turn starts, after the flag is
    // cleared: a stop that came before the turn reached its loop (a cancelled
    // subagent run) is not lost. Empty clears it.
    void SetStopCheck(std::function<bool()> check);
    // The next turn is already announced to the host (an automation or cron
    // run's start event names its session), so the host may stop it before
    // it starts: a stop from now on is kept by that turn instead of being
    // cleared as it begins. An earlier stop no longer counts.
    void ExpectTurn();
    // True from the start of ProcessMessageStream until it returns.
    bool IsTurnRunning() const { return turn_running_.load(); }

    // The host's answers. A user-response call is announced to the host (its
    // "agent.tool_call" event) before its wait starts; an answer arriving in
    // between is kept and handed over as soon as the wait is registered.
    bool SetApprovalResponse(const std::string& tool_call_id, ApprovalDecision decision);
    bool SetToolUserResponse(const std::string& tool_call_id, const std::string& response);

    const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_flag_; }
    ExecApprovalManager& approvals() const { return *approvals_; }
    ToolUserResponseManager& user_responses() const { return *user_responses_; }
    const std::string& agent_id() const { return agent_id_; }
    const std::string& session_id() const { return session_id_; }
    const std::string& workspace_dir() const { return workspace_dir_; }
    const AgentConfig& config() const { return config_; }

    // The provider and model entry the reference names; throws
    // "Unable to resolve configured model: " or "No provider available for model: ".
    ResolvedModel resolve_model(const std::string& model) const;

    // Message-count compaction (when configured) followed by tool-result pruning.
    static std::vector<MessagePtr> compact_history(const std::vector<MessagePtr>& history, const AgentConfig& config,
                                                   const Logger& logger, const std::string& log_prefix,
                                                   const std::string& omitted_note = kToolResultOmittedNote);
    // [system prompt] + history + [user message], trimmed once to the newest
    // compact_keep_messages when the estimate does not fit the window.
    static std::vector<MessagePtr> apply_context_guard(const std::vector<MessagePtr>& history,
                                                       const std::string& user_message,
                                                       const std::string& system_prompt, const AgentConfig& config,
                                                       const ModelEntry& entry, const Logger& logger,
                                                       const std::string& log_prefix, const std::string& note);
    // After a context overflow: halves `messages` (at most three times per
    // turn, counted in `attempts`) and returns true; false for any other error.
    static bool recover_from_context_overflow(const ProviderError& error, int& attempts,
                                              std::vector<MessagePtr>& messages, const std::string& system_prompt,
                                              const Logger& logger, const std::string& log_prefix);

  private:
    struct Turn;

    const TurnLoopPolicy& turn_policy() const { return policy_->turn_loop; }
    std::vector<std::string> request_headers(const Turn& turn, const std::string& trace_id) const;
    // Clears the stop flag for a new turn, then applies the stop check.
    void begin_turn();
    // History compaction, the context guard and the request's fixed parts.
    void prepare_request(Turn& turn, const std::vector<MessagePtr>& history, const std::string& user_message,
                         const std::string& system_prompt, bool streaming);
    void handle_stream_delta(Turn& turn, const ChatCompletionResponse& chunk);
    // Raises "agent.tool_call" for one call, announcing a user-input call to
    // the waits first.
    void emit_tool_call(Turn& turn, const ToolCall& call);
    // One tool round: announce, record and run the calls, record the results.
    void run_tool_round(Turn& turn, const std::string& reasoning, const std::string& content,
                        const std::vector<ToolCall>& calls, const std::string& trace_id, const Usage* usage);
    // The transcript record of an assistant message under the policy.
    MessagePtr stored_form(const std::shared_ptr<AssistantMessage>& message) const;
    // Appends the policy's record of a failed model call; false when the
    // policy keeps none.
    bool record_model_failure(const Turn& turn, const ProviderError& error);
    std::shared_ptr<AssistantMessage> handle_tool_call_turn(Turn& turn, const std::string& reasoning,
                                                            const std::string& content,
                                                            const std::vector<ToolCall>& calls);
    std::vector<std::shared_ptr<ToolResultMessage>> execute_tool_calls(Turn& turn, const std::vector<ToolCall>& calls,
                                                                       const std::string& qualified_name);
    ApprovalDecision emit_approval_event(Turn& turn, const ApprovalRequest& request);
    std::string wait_for_user_input(const std::string& tool_name, const std::string& tool_call_id);
    void announce_user_input(const std::string& tool_call_id);
    void withdraw_user_input(const std::string& tool_call_id);

    // Throws StorageError when the transcript refuses the message.
    void append_transcript(const Turn& turn, const MessagePtr& message);
    AgentResponse finish(Turn& turn, std::shared_ptr<AssistantMessage> message, bool with_error);
    // Ends the turn whose transcript refused a message: an "error" answer
    // saying why, stored nowhere.
    AgentResponse storage_failure(Turn& turn, const StorageError& error);
    AgentResponse stopped_or_refused(Turn& turn);

    std::string agent_id_;
    std::string session_id_;
    std::string workspace_dir_;
    AgentConfig config_;
    std::shared_ptr<ToolRegistry> tools_;
    std::shared_ptr<ProviderRegistry> providers_;
    std::shared_ptr<FailoverResolver> failover_;
    std::shared_ptr<SessionManager> sessions_;
    Logger logger_;
    std::shared_ptr<const EnginePolicy> policy_;
    std::shared_ptr<std::atomic<bool>> stop_flag_;
    std::shared_ptr<ExecApprovalManager> approvals_;
    std::shared_ptr<ToolUserResponseManager> user_responses_;
    TranscriptAppend append_transcript_;
    std::shared_ptr<SessionHostWaits> host_waits_;
    std::shared_ptr<SessionKeyHistory> session_key_history_;
    // The session's part of the confinement of the commands its tools run
    // (see SessionConfinement); null without a registry.
    std::shared_ptr<SessionConfinement> confinement_;
    std::atomic<bool> turn_running_{false};
    // Set by ExpectTurn until the next turn begins.
    std::atomic<bool> turn_expected_{false};
    // Request and response buffers and the transfer handle, kept from round
    // to round and turn to turn: freeing them after each model call makes the
    // allocator hand memory back and grow it again on the next.
    std::unique_ptr<TransferCache> transfer_;
    // The tools offered last: a turn whose list is unchanged sends their text
    // as written then. Used by the turn running.
    WrittenTools written_tools_;
    std::mutex stop_check_mutex_;
    std::function<bool()> stop_check_;
    // User-response calls announced to the host whose wait is not registered
    // yet, with an answer that arrived early.
    std::mutex announced_mutex_;
    std::map<std::string, std::optional<std::string>> announced_inputs_;
};

}  // namespace orvex
