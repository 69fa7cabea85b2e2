// Waits of a turn for the host's approval of a high-risk step.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/approval_decision.h"
#include "core/logging.h"
#include "core/pending_replies.h"

namespace orvex {

// One per turn loop. The turn's thread registers a wait under the tool call id
// and blocks; a host thread answers through SetApprovalResponse.
class ExecApprovalManager {
public:
    // The time-out used by managers built without an explicit one (120 s).
    // Tests lower it so a whole turn can run into the time-out quickly.
    static std::chrono::milliseconds DefaultTimeout();
    static void SetDefaultTimeoutForTesting(std::chrono::milliseconds timeout);

    explicit ExecApprovalManager(Logger logger);
    ExecApprovalManager(Logger logger, std::chrono::milliseconds timeout);

    ExecApprovalManager(const ExecApprovalManager&) = delete;
    ExecApprovalManager& operator=(const ExecApprovalManager&) = delete;

    // Blocks until a decision for tool_call_id arrives, the time-out passes or
    // is_cancelled (may be empty) turns true (both Denied). on_registered
    // runs once the wait is registered and before the caller blocks, without
    // any lock held: that is where the caller raises the "agent.approval"
    // event, so an answer given at once (even from inside the host's handler)
    // is heard. If it throws, the wait is withdrawn and the exception passes
    // on. A duplicate pending id throws std::runtime_error.
    ApprovalDecision RequestApproval(const std::string& tool_call_id, const std::string& command,
                                     const std::string& session_id,
                                     const std::function<void()>& on_registered = {},
                                     const std::function<bool()>& is_cancelled = {});

    // True when a wait for tool_call_id is registered; a later answer replaces
    // an earlier one that the waiter has not taken yet.
    bool SetApprovalResponse(const std::string& tool_call_id, ApprovalDecision decision);

    // Whether a wait for tool_call_id is registered right now.
    bool HasPending(const std::string& tool_call_id) const;

    // Makes every wait check its is_cancelled now (the turn was stopped).
    void WakeWaiters() { replies_.WakeAll(); }

    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    Logger logger_;
    std::chrono::milliseconds timeout_;
    ApprovalDecision fallback_decision_ = ApprovalDecision::Denied;
    PendingReplies<ApprovalDecision> replies_;
};

}  // namespace orvex
