#include "agent/exec_approval_manager.h"

#include <atomic>
#include <stdexcept>

namespace orvex {

namespace {

std::atomic<int64_t> g_default_timeout_ms{120000};

}  // namespace

const char* ApprovalDecisionName(ApprovalDecision decision) {
    switch (decision) {
        case ApprovalDecision::Approved: return "approved";
        case ApprovalDecision::Denied: return "denied";
        case ApprovalDecision::Timeout: return "timeout";
        case ApprovalDecision::Pending: return "pending";
    }
    return "unknown";
}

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
                                                      const std::function<void()>& on_registered) {
    {
        std::lock_guard lock(mutex_);
        if (pending_.count(tool_call_id)) {
            if (logger_) logger_->warn("RequestApproval rejected: duplicate tool_call_id {}", tool_call_id);
            throw std::runtime_error("Approval wait rejected: duplicate tool_call_id " + tool_call_id);
        }
        pending_[tool_call_id] = PendingApproval{tool_call_id, command, session_id};
        decisions_.erase(tool_call_id);
    }
    if (logger_) {
        logger_->info("Approval requested for command: {} (session={}, tool_call_id={})", command, session_id,
                      tool_call_id);
    }
    if (on_registered) {
        try {
            on_registered();
        } catch (...) {
            std::lock_guard lock(mutex_);
            pending_.erase(tool_call_id);
            decisions_.erase(tool_call_id);
            throw;
        }
    }

    ApprovalDecision result;
    {
        std::unique_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + timeout_;
        const bool answered =
            cv_.wait_until(lock, deadline, [&] { return decisions_.count(tool_call_id) != 0; });
        if (answered) {
            auto it = decisions_.find(tool_call_id);
            result = it->second;
            decisions_.erase(it);
            if (logger_) {
                logger_->info("Approval response received for tool_call_id {}: {}", tool_call_id,
                              ApprovalDecisionName(result));
            }
        } else {
            result = fallback_decision_;
            if (logger_) {
                logger_->info("Approval timed out for tool_call_id {}, falling back to: {}", tool_call_id,
                              ApprovalDecisionName(result));
            }
        }
        // Resolve: the wait is over, later answers are refused.
        auto it = pending_.find(tool_call_id);
        if (it != pending_.end()) {
            const std::string owner = it->second.session_id;
            pending_.erase(it);
            if (logger_) {
                logger_->info("Approval resolved for tool_call_id {} (session {}): {} by {}", tool_call_id, owner,
                              ApprovalDecisionName(result), "user");
            }
        }
    }
    return result;
}

bool ExecApprovalManager::SetApprovalResponse(const std::string& tool_call_id, ApprovalDecision decision) {
    {
        std::lock_guard lock(mutex_);
        if (!pending_.count(tool_call_id)) {
            if (logger_) logger_->warn("SetApprovalResponse: No pending approval request for tool_call_id {}", tool_call_id);
            return false;
        }
        decisions_[tool_call_id] = decision;
        if (logger_) {
            logger_->info("Approval response set for tool_call_id {}: {}", tool_call_id,
                          ApprovalDecisionName(decision));
        }
    }
    cv_.notify_all();
    return true;
}

bool ExecApprovalManager::HasPending(const std::string& tool_call_id) const {
    std::lock_guard lock(mutex_);
    return pending_.count(tool_call_id) != 0;
}

}  // namespace orvex
