#include "agent/tool_user_response_manager.h"

#include <stdexcept>

namespace orvex {

ToolUserResponseManager::ToolUserResponseManager(Logger logger, std::chrono::milliseconds poll_interval)
    : logger_(std::move(logger)), poll_interval_(poll_interval) {}

std::string ToolUserResponseManager::WaitForResponse(const std::string& tool_call_id, const std::string& tool_name,
                                                     const std::string& session_id,
                                                     const std::function<bool()>& is_cancelled,
                                                     const std::function<void()>& on_registered) {
    {
        std::lock_guard lock(mutex_);
        if (pending_.count(tool_call_id)) {
            if (logger_) {
                logger_->warn("WaitForResponse rejected: pending request already exists for tool_call_id {}",
                              tool_call_id);
            }
            throw std::runtime_error("Tool response wait rejected: duplicate tool_call_id " + tool_call_id);
        }
        pending_[tool_call_id] = PendingUserResponse{tool_call_id, tool_name, session_id};
        responses_.erase(tool_call_id);
    }
    if (logger_) {
        logger_->info("Tool {} waiting for user response in session {} (tool_call_id {})", tool_name, session_id,
                      tool_call_id);
    }
    auto withdraw = [&] {
        pending_.erase(tool_call_id);
        responses_.erase(tool_call_id);
    };
    if (on_registered) {
        try {
            on_registered();
        } catch (...) {
            std::lock_guard lock(mutex_);
            withdraw();
            throw;
        }
    }

    std::unique_lock lock(mutex_);
    for (;;) {
        if (is_cancelled) {
            // The callback reads the turn's stop flag; call it without our lock.
            lock.unlock();
            const bool cancelled = is_cancelled();
            lock.lock();
            if (cancelled) {
                withdraw();
                throw std::runtime_error("Tool response wait cancelled");
            }
        }
        auto it = responses_.find(tool_call_id);
        if (it != responses_.end()) {
            std::string response = std::move(it->second);
            withdraw();
            return response;
        }
        if (!pending_.count(tool_call_id)) {
            throw std::runtime_error("Tool response request is no longer pending: " + tool_call_id);
        }
        cv_.wait_for(lock, poll_interval_);
    }
}

bool ToolUserResponseManager::SetToolResponse(const std::string& tool_call_id, const std::string& response) {
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(tool_call_id);
        if (it == pending_.end()) {
            if (logger_) {
                logger_->warn("SetToolResponse failed: no pending user response for tool_call_id {}", tool_call_id);
            }
            return false;
        }
        responses_[tool_call_id] = response;
        if (logger_) {
            logger_->info("Tool response set for tool_call_id {} (session {})", tool_call_id, it->second.session_id);
        }
    }
    cv_.notify_all();
    return true;
}

bool ToolUserResponseManager::HasPending(const std::string& tool_call_id) const {
    std::lock_guard lock(mutex_);
    return pending_.count(tool_call_id) != 0;
}

}  // namespace orvex
