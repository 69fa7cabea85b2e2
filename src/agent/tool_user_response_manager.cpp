/*
 * Blocks a tool that asked the user a question until the host's answer for its tool call id
 * arrives, over a PendingReplies table keyed by call id with the session id as metadata.
 * WaitForResponse registers the id, runs the caller's on_registered step, then blocks until a
 * delivery or cancellation. SetToolResponse, called from another thread, can only deliver into a
 * wait that is already registered. Callers that may receive an answer before registering must
 * therefore hold it and hand it over in on_registered. HasPending reports whether a wait for an id
 * is registered.
 */
#include "agent/tool_user_response_manager.h"

#include <stdexcept>

#include "core/text_encoding.h"

namespace orvex {

ToolUserResponseManager::ToolUserResponseManager(Logger logger, std::chrono::milliseconds poll_interval)
    : logger_(std::move(logger)), replies_(poll_interval) {}

// Every way out other than a delivered answer throws, so a caller can treat any returned string as
// the host's reply.
std::string ToolUserResponseManager::WaitForResponse(const std::string& tool_call_id, const std::string& tool_name,
                                                     const std::string& session_id,
                                                     const std::function<bool()>& is_cancelled,
                                                     const std::function<void()>& on_registered) {
    // The call's id is the model's words, the tool's name may be a peer's.
    if (!replies_.Register(tool_call_id, session_id)) {
        if (logger_) {
            logger_->warn("WaitForResponse rejected: pending request already exists for tool_call_id {}",
                          EscapedForLog(tool_call_id, kLoggedNameBytes));
        }
        throw std::runtime_error("Tool response wait rejected: duplicate tool_call_id " + tool_call_id);
    }
    if (logger_) {
        logger_->info("Tool {} waiting for user response in session {} (tool_call_id {})",
                      EscapedForLog(tool_name, kLoggedNameBytes), session_id,
                      EscapedForLog(tool_call_id, kLoggedNameBytes));
    }
    // The hook runs only after registration, so an answer it passes on through SetToolResponse
    // finds the wait and is not lost.
    if (on_registered) replies_.RunRegistered(tool_call_id, on_registered);

    // No deadline is given (std::nullopt), so the wait lasts until a delivery, a withdrawal or
    // is_cancelled returning true.
    auto outcome = replies_.Wait(tool_call_id, std::nullopt, is_cancelled);
    switch (outcome.end) {
        case WaitEnd::Delivered: return std::move(*outcome.value);
        case WaitEnd::Cancelled: throw std::runtime_error("Tool response wait cancelled");
        // Both end in the "no longer pending" error after the switch, with the call id in the
        // message.
        case WaitEnd::TimedOut:
        case WaitEnd::Withdrawn: break;
    }
    throw std::runtime_error("Tool response request is no longer pending: " + tool_call_id);
}

bool ToolUserResponseManager::SetToolResponse(const std::string& tool_call_id, const std::string& response) {
    std::string session_id;
    // Deliver fails when no wait is registered for the id, for example an answer to a call already
    // answered or withdrawn. It fills session_id only for the log line.
    if (!replies_.Deliver(tool_call_id, response, &session_id)) {
        if (logger_) {
            logger_->warn("SetToolResponse failed: no pending user response for tool_call_id {}",
                          EscapedForLog(tool_call_id, kLoggedNameBytes));
        }
        return false;
    }
    if (logger_) {
        logger_->info("Tool response set for tool_call_id {} (session {})",
                      EscapedForLog(tool_call_id, kLoggedNameBytes), session_id);
    }
    return true;
}

bool ToolUserResponseManager::HasPending(const std::string& tool_call_id) const {
    return replies_.IsPending(tool_call_id);
}

}  // namespace orvex
