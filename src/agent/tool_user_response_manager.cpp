#include "agent/tool_user_response_manager.h"

#include <stdexcept>

namespace orvex {

ToolUserResponseManager::ToolUserResponseManager(Logger logger, std::chrono::milliseconds poll_interval)
    : logger_(std::move(logger)), replies_(poll_interval) {}

std::string ToolUserResponseManager::WaitForResponse(const std::string& tool_call_id, const std::string& tool_name,
                                                     const std::string& session_id,
                                                     const std::function<bool()>& is_cancelled,
                                                     const std::function<void()>& on_registered) {
    if (!replies_.Register(tool_call_id, session_id)) {
        if (logger_) {
            logger_->warn("WaitForResponse rejected: pending request already exists for tool_call_id {}",
                          tool_call_id);
        }
        throw std::runtime_error("Tool response wait rejected: duplicate tool_call_id " + tool_call_id);
    }
    if (logger_) {
        logger_->info("Tool {} waiting for user response in session {} (tool_call_id {})", tool_name, session_id,
                      tool_call_id);
    }
    if (on_registered) replies_.RunRegistered(tool_call_id, on_registered);

    auto outcome = replies_.Wait(tool_call_id, std::nullopt, is_cancelled);
    switch (outcome.end) {
        case WaitEnd::Delivered: return std::move(*outcome.value);
        case WaitEnd::Cancelled: throw std::runtime_error("Tool response wait cancelled");
        case WaitEnd::TimedOut:
        case WaitEnd::Withdrawn: break;
    }
    throw std::runtime_error("Tool response request is no longer pending: " + tool_call_id);
}

bool ToolUserResponseManager::SetToolResponse(const std::string& tool_call_id, const std::string& response) {
    std::string session_id;
    if (!replies_.Deliver(tool_call_id, response, &session_id)) {
        if (logger_) {
            logger_->warn("SetToolResponse failed: no pending user response for tool_call_id {}", tool_call_id);
        }
        return false;
    }
    if (logger_) logger_->info("Tool response set for tool_call_id {} (session {})", tool_call_id, session_id);
    return true;
}

bool ToolUserResponseManager::HasPending(const std::string& tool_call_id) const {
    return replies_.IsPending(tool_call_id);
}

}  // namespace orvex
