// Approvals and user-input answers keyed by session: each session loop of the
// older library owns one ExecApprovalManager and one ToolUserInputManager,
// each holding at most one pending request, and the host's answer goes to
// whatever is pending in the session's manager.
//
// Threads: the requests run on the turn's thread, the answers on host
// threads. A request is recorded before the event that announces it is
// raised, so a host answering at once, from any thread, is heard. A stop of
// the turn ends either wait at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/session_host_waits.h"
#include "core/approval_decision.h"
#include "core/logging.h"
#include "core/mutex.h"
#include "core/pending_replies.h"

namespace orvex::legacy {

struct PendingApproval {
    std::string command;  // the text to approve
    std::string agent_id;
    std::string session_key;
    std::chrono::steady_clock::time_point requested_at;
    std::chrono::steady_clock::time_point deadline;
};

class ExecApprovalManager {
  public:
    // Disabled, every request is approved at once. A timeout of 0 or less
    // ends a wait at once with the fallback.
    explicit ExecApprovalManager(Logger logger, bool enabled = true, int32_t timeout_seconds = 120,
                                 ApprovalDecision fallback = ApprovalDecision::Denied);

    ExecApprovalManager(const ExecApprovalManager&) = delete;
    ExecApprovalManager& operator=(const ExecApprovalManager&) = delete;

    // Records the request (replacing an earlier pending one, whose waiter
    // then gets the fallback), runs `announce` and blocks until the host
    // answers (its decision as given), the deadline passes or is_cancelled
    // turns true (both: the fallback).
    ApprovalDecision RequestApproval(const std::string& command, const std::string& agent_id,
                                     const std::string& session_key, const std::function<void()>& announce = {},
                                     const std::function<bool()>& is_cancelled = {});

    // True when a request was pending; a later answer replaces one the
    // waiter has not taken yet.
    bool SetApprovalResponse(ApprovalDecision decision);

    bool HasPending() const { return !replies_.PendingKeys().empty(); }
    // Makes a waiter check is_cancelled now.
    void Wake() { replies_.WakeAll(); }

    int32_t timeout_seconds() const { return timeout_seconds_; }

  private:

    // Reports how a request ended.
    void resolve_pending(ApprovalDecision decision, const std::string& resolver, const std::string& shown_key);

    Logger logger_;
    bool enabled_;
    int32_t timeout_seconds_;
    ApprovalDecision fallback_;
    // Keyed by a request number, so that a request that replaces another is
    // never mistaken for it by the waiter of the one replaced.
    PendingReplies<ApprovalDecision, PendingApproval, uint64_t> replies_;
    std::atomic<uint64_t> last_request_{0};
};

struct PendingUserInput {
    std::string tool_name;
    std::string agent_id;
    std::string session_key;
};

class ToolUserInputManager {
  public:
    explicit ToolUserInputManager(Logger logger,
                                  std::chrono::milliseconds poll_interval = std::chrono::milliseconds(200));

    ToolUserInputManager(const ToolUserInputManager&) = delete;
    ToolUserInputManager& operator=(const ToolUserInputManager&) = delete;

    // Records the request before its "agent.tool_call" event is raised; the
    // wait that follows takes it over. Does nothing while another request
    // is pending (that wait is then refused).
    void Announce(const std::string& tool_name, const std::string& agent_id, const std::string& session_key);
    // Drops an announced request whose wait never began.
    void Withdraw();

    // Returns the host's text. Throws std::runtime_error "Tool input wait
    // rejected: pending request already exists", "Tool input wait
    // cancelled" (is_cancelled turned true) or "Tool input request is no
    // longer pending".
    std::string WaitForResponse(const std::string& tool_name, const std::string& agent_id,
                                const std::string& session_key, const std::function<bool()>& is_cancelled);

    // True when a request was pending; a second answer before the waiter
    // wakes replaces the first.
    bool SetToolResponse(const std::string& input);

    bool HasPending() const { return replies_.IsPending(kSlot); }
    void Wake() { replies_.WakeAll(); }

  private:
    static constexpr int kSlot = 0;

    Logger logger_;
    PendingReplies<std::string, PendingUserInput, int> replies_;
    Mutex mutex_;
    // The pending request was recorded by Announce and no wait took it yet.
    bool announced_ GUARDED_BY(mutex_) = false;
};

// A session loop's two managers as the loop's host waits.
class SessionWaits final : public SessionHostWaits {
  public:
    SessionWaits(Logger logger, std::string agent_id, std::string session_key, int32_t approval_timeout_seconds = 120);

    ApprovalDecision RequestApproval(const std::string& command, const std::function<void()>& announce,
                                     const std::function<bool()>& is_cancelled) override;
    void AnnounceUserInput(const std::string& tool_name) override;
    void WithdrawUserInput() override;
    std::string WaitForUserInput(const std::string& tool_name, const std::function<bool()>& is_cancelled) override;
    void WakeForStop() override;

    ExecApprovalManager& approvals() { return approvals_; }
    ToolUserInputManager& user_input() { return user_input_; }

  private:
    std::string agent_id_;
    std::string session_key_;
    ExecApprovalManager approvals_;
    ToolUserInputManager user_input_;
};

}  // namespace orvex::legacy
