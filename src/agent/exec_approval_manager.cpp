/*
 * Blocks a turn's thread on a pending reply keyed by tool call id until the host delivers a
 * decision, the deadline passes or the turn is stopped. RequestApproval registers the id, runs
 * on_registered, then waits; SetApprovalResponse and HasPending act on the same replies from host
 * threads. Anything other than a delivered decision returns the fallback, Denied.
 */
#include "agent/exec_approval_manager.h"

#include <atomic>
#include <stdexcept>

#include "core/text_encoding.h"

namespace orvex {

namespace {

// Shared by the whole process and read only when a manager is built, so a change affects managers
// built afterwards, not existing ones; 120000 ms is 120 s.
std::atomic<int64_t> g_default_timeout_ms{120000};

}  // namespace

std::chrono::milliseconds ExecApprovalManager::DefaultTimeout() {
    return std::chrono::milliseconds(g_default_timeout_ms.load());
}

void ExecApprovalManager::SetDefaultTimeoutForTesting(std::chrono::milliseconds timeout) {
    g_default_timeout_ms.store(timeout.count());
}

ExecApprovalManager::ExecApprovalManager(Logger logger) : ExecApprovalManager(std::move(logger), DefaultTimeout()) {}

ExecApprovalManager::ExecApprovalManager(Logger logger, std::chrono::milliseconds timeout)
    : logger_(std::move(logger)), timeout_(timeout) {}

ApprovalDecision ExecApprovalManager::RequestApproval(const std::string& tool_call_id, const std::string& command,
                                                      const std::string& session_id,
                                                      const std::function<void()>& on_registered,
                                                      const std::function<bool()>& is_cancelled) {
    // The call's id is the model's words: it may hold a line break or a
    // terminal's escape sequence.
    const std::string shown_id = logger_ ? EscapedForLog(tool_call_id, kLoggedNameBytes) : std::string();
    // The duplicate check comes first, so on_registered never runs for a rejected id; the log
    // shows the escaped id, the exception the raw one.
    if (!replies_.Register(tool_call_id)) {
        if (logger_) logger_->warn("RequestApproval rejected: duplicate tool_call_id {}", shown_id);
        throw std::runtime_error("Approval wait rejected: duplicate tool_call_id " + tool_call_id);
    }
    if (logger_) {
        // The command is the model's words too.
        logger_->info("Approval requested for command: {} (session={}, tool_call_id={})", EscapedForLog(command),
                      session_id, shown_id);
    }
    if (on_registered) replies_.RunRegistered(tool_call_id, on_registered);

    // The deadline is taken after on_registered returns, so time spent in the host's event handler
    // does not count against the time-out.
    auto outcome = replies_.Wait(tool_call_id, std::chrono::steady_clock::now() + timeout_, is_cancelled);
    // Only a delivered answer overwrites this, so a time-out and a stop both return Denied.
    ApprovalDecision result = fallback_decision_;
    if (outcome.end == WaitEnd::Delivered) {
        result = *outcome.value;
        if (logger_) {
            logger_->info("Approval response received for tool_call_id {}: {}", shown_id, ApprovalDecisionName(result));
        }
    } else if (outcome.end == WaitEnd::Cancelled) {
        if (logger_) logger_->info("Approval wait for tool_call_id {} ended: the turn was stopped", shown_id);
    } else if (logger_) {
        logger_->info("Approval timed out for tool_call_id {}, falling back to: {}", shown_id,
                      ApprovalDecisionName(result));
    }
    // The wait is over; later answers are refused.
    if (logger_) {
        // Only a stop is logged as "stop"; time-outs are logged as "user", like delivered answers.
        logger_->info("Approval resolved for tool_call_id {} (session {}): {} by {}", shown_id, session_id,
                      ApprovalDecisionName(result), outcome.end == WaitEnd::Cancelled ? "stop" : "user");
    }
    return result;
}

bool ExecApprovalManager::SetApprovalResponse(const std::string& tool_call_id, ApprovalDecision decision) {
    // Deliver fails when no wait is registered under the id, which includes an answer that arrives
    // after its wait ended.
    if (!replies_.Deliver(tool_call_id, decision)) {
        if (logger_) {
            logger_->warn("SetApprovalResponse: No pending approval request for tool_call_id {}",
                          EscapedForLog(tool_call_id, kLoggedNameBytes));
        }
        return false;
    }
    if (logger_) {
        logger_->info("Approval response set for tool_call_id {}: {}", EscapedForLog(tool_call_id, kLoggedNameBytes),
                      ApprovalDecisionName(decision));
    }
    return true;
}

// The result can change as soon as it is returned, since a wait may end or be registered on
// another thread.
bool ExecApprovalManager::HasPending(const std::string& tool_call_id) const {
    return replies_.IsPending(tool_call_id);
}

}  // namespace orvex
