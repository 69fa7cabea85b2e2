/*
 * Implements each session's two host waits on top of PendingReplies. Approval requests are
 * numbered, and each new one withdraws whatever is still pending. User input uses one fixed slot:
 * Announce may claim it before the tool's event, and the wait that follows takes it over. Host
 * answers are delivered to the approval key listed last or to that one input slot. A wait ends on
 * delivery, deadline, withdrawal or is_cancelled, and WakeForStop makes both managers' waiters
 * check is_cancelled at once. SessionWaits binds the agent id and session key, so the loop passes
 * only the command or tool name.
 */
#include "legacy/approvals.h"

#include <stdexcept>
#include <utility>

#include "core/text_encoding.h"

namespace orvex::legacy {

ExecApprovalManager::ExecApprovalManager(Logger logger, bool enabled, int32_t timeout_seconds,
                                         ApprovalDecision fallback)
    : logger_(std::move(logger)), enabled_(enabled), timeout_seconds_(timeout_seconds), fallback_(fallback) {}

ApprovalDecision ExecApprovalManager::RequestApproval(const std::string& command, const std::string& agent_id,
                                                      const std::string& session_key,
                                                      const std::function<void()>& announce,
                                                      const std::function<bool()>& is_cancelled) {
    // When disabled, nothing is recorded, announced or logged, and the caller never blocks.
    if (!enabled_) return ApprovalDecision::Approved;

    const auto now = std::chrono::steady_clock::now();
    // For example, a timeout of 120 puts the deadline two minutes past now, while 0 or -5 puts it
    // at now.
    const auto deadline = timeout_seconds_ > 0 ? now + std::chrono::seconds(timeout_seconds_) : now;
    // A new request replaces an earlier one and forgets an answer left over
    // from it; that request's waiter gets the fallback.
    for (const uint64_t earlier : replies_.PendingKeys()) replies_.Withdraw(earlier);
    // Numbers start at 1 and grow with each request. A replaced waiter keeps waiting on its own
    // number, so an answer delivered to the newer number cannot reach it.
    const uint64_t request = ++last_request_;
    replies_.Register(request, PendingApproval{command, agent_id, session_key, now, deadline});
    // The command is the model's words; the session's key is shown the same
    // way, since a key spelt by a host may hold anything.
    const std::string shown_key = logger_ ? EscapedForLog(session_key, kLoggedNameBytes) : std::string();
    if (logger_) logger_->info("Approval requested for command: {} (session={})", EscapedForLog(command), shown_key);
    // Runs only after Register, so a host answering while it handles the announced event finds the
    // request already pending.
    if (announce) replies_.RunRegistered(request, announce);

    const auto outcome = replies_.Wait(request, deadline, is_cancelled);
    // Starts as the fallback and is overwritten only by a Delivered outcome, so a stop, timeout or
    // replacement all return the fallback.
    ApprovalDecision decision = fallback_;
    switch (outcome.end) {
        case WaitEnd::Delivered:
            decision = *outcome.value;
            if (logger_) {
                logger_->info("Approval response received for session {}: {}", shown_key,
                              ApprovalDecisionName(decision));
            }
            break;
        case WaitEnd::Cancelled:
            if (logger_) {
                logger_->info("Approval wait ended by a stop for session {}, falling back to: {}", shown_key,
                              ApprovalDecisionName(decision));
            }
            break;
        case WaitEnd::TimedOut:
            if (logger_) {
                logger_->info("Approval timed out for session {}, falling back to: {}", shown_key,
                              ApprovalDecisionName(decision));
            }
            break;
        case WaitEnd::Withdrawn:
            if (logger_) {
                logger_->info("Approval request for session {} was replaced, falling back to: {}", shown_key,
                              ApprovalDecisionName(decision));
            }
            break;
    }
    // Every ending, Delivered included, is reported with the resolver "user".
    resolve_pending(decision, "user", shown_key);
    return decision;
}

// Logging only; it changes no state, so without a logger it does nothing.
void ExecApprovalManager::resolve_pending(ApprovalDecision decision, const std::string& resolver,
                                          const std::string& shown_key) {
    // The wait has already ended its own registration (and only its own: a
    // request that replaced it stays pending).
    if (logger_) {
        logger_->info("Approval resolved for session {}: {} by {}", shown_key, ApprovalDecisionName(decision),
                      resolver);
    }
}

bool ExecApprovalManager::SetApprovalResponse(ApprovalDecision decision) {
    PendingApproval pending;
    // Answers the key PendingKeys lists last, since RequestApproval withdraws earlier requests
    // before registering a new one; Deliver also copies out the request's details for the log
    // line.
    const auto requests = replies_.PendingKeys();
    if (requests.empty() || !replies_.Deliver(requests.back(), decision, &pending)) {
        if (logger_) logger_->warn("SetApprovalResponse: No pending approval request");
        return false;
    }
    if (logger_) {
        logger_->info("Approval response set for session {}: {}", EscapedForLog(pending.session_key, kLoggedNameBytes),
                      ApprovalDecisionName(decision));
    }
    return true;
}

ToolUserInputManager::ToolUserInputManager(Logger logger, std::chrono::milliseconds poll_interval)
    : logger_(std::move(logger)), replies_(poll_interval) {}

void ToolUserInputManager::Announce(const std::string& tool_name, const std::string& agent_id,
                                    const std::string& session_key) {
    MutexLock lock(mutex_);
    // A second Announce before the wait takes the request over is ignored.
    if (announced_) return;
    // Holds whether Register succeeded: if another request holds the slot it stays false, so the
    // later wait tries Register itself and is refused.
    announced_ = replies_.Register(kSlot, PendingUserInput{tool_name, agent_id, session_key});
}

void ToolUserInputManager::Withdraw() {
    bool announced = false;
    {
        MutexLock lock(mutex_);
        // Only the caller that flips the flag from true withdraws, and it does so outside the
        // lock; a wait that has already taken the request over cleared the flag, so its
        // registration is left alone.
        announced = std::exchange(announced_, false);
    }
    if (announced) replies_.Withdraw(kSlot);
}

std::string ToolUserInputManager::WaitForResponse(const std::string& tool_name, const std::string& agent_id,
                                                  const std::string& session_key,
                                                  const std::function<bool()>& is_cancelled) {
    bool announced = false;
    {
        MutexLock lock(mutex_);
        announced = std::exchange(announced_, false);
    }
    // An announced request is taken over without registering again; otherwise the wait registers
    // now, and a slot held by another request makes it throw.
    if (!announced && !replies_.Register(kSlot, PendingUserInput{tool_name, agent_id, session_key})) {
        if (logger_) {
            logger_->warn("WaitForResponse rejected: pending request already exists for session {}",
                          EscapedForLog(session_key, kLoggedNameBytes));
        }
        throw std::runtime_error("Tool input wait rejected: pending request already exists");
    }
    if (logger_) {
        logger_->info("Tool {} waiting for user input in session {}", EscapedForLog(tool_name, kLoggedNameBytes),
                      EscapedForLog(session_key, kLoggedNameBytes));
    }

    // No deadline, so only an answer, a withdrawal or is_cancelled ends this wait.
    auto outcome = replies_.Wait(kSlot, std::nullopt, is_cancelled);
    switch (outcome.end) {
        case WaitEnd::Delivered: return std::move(*outcome.value);
        case WaitEnd::Cancelled: throw std::runtime_error("Tool input wait cancelled");
        // TimedOut and Withdrawn both fall through to the "no longer pending" throw below.
        case WaitEnd::TimedOut:
        case WaitEnd::Withdrawn: break;
    }
    throw std::runtime_error("Tool input request is no longer pending");
}

bool ToolUserInputManager::SetToolResponse(const std::string& input) {
    PendingUserInput pending;
    // Fails when nothing is registered in the slot, including when Announce was withdrawn before
    // any wait began.
    if (!replies_.Deliver(kSlot, input, &pending)) {
        if (logger_) logger_->warn("SetToolResponse failed: no pending user input request");
        return false;
    }
    if (logger_) {
        logger_->info("Tool response set for session {}", EscapedForLog(pending.session_key, kLoggedNameBytes));
    }
    return true;
}

// Approvals are always enabled here with Denied as the fallback; only the timeout varies. The
// logger is copied into approvals_ before being moved into user_input_, which matches the members'
// declaration order.
SessionWaits::SessionWaits(Logger logger, std::string agent_id, std::string session_key,
                           int32_t approval_timeout_seconds)
    : agent_id_(std::move(agent_id)),
      session_key_(std::move(session_key)),
      approvals_(logger, true, approval_timeout_seconds, ApprovalDecision::Denied),
      user_input_(std::move(logger)) {}

ApprovalDecision SessionWaits::RequestApproval(const std::string& command, const std::function<void()>& announce,
                                               const std::function<bool()>& is_cancelled) {
    return approvals_.RequestApproval(command, agent_id_, session_key_, announce, is_cancelled);
}

void SessionWaits::AnnounceUserInput(const std::string& tool_name) {
    user_input_.Announce(tool_name, agent_id_, session_key_);
}

void SessionWaits::WithdrawUserInput() { user_input_.Withdraw(); }

std::string SessionWaits::WaitForUserInput(const std::string& tool_name, const std::function<bool()>& is_cancelled) {
    return user_input_.WaitForResponse(tool_name, agent_id_, session_key_, is_cancelled);
}

// Wakes both managers, so whichever wait the turn is in rechecks is_cancelled at once.
void SessionWaits::WakeForStop() {
    approvals_.Wake();
    user_input_.Wake();
}

}  // namespace orvex::legacy
