// Waits of a user-response tool (a question to the user) for the host's answer.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/logging.h"
#include "core/pending_replies.h"

namespace orvex {

// One per turn loop. There is no overall time-out: the wait ends with the
// host's answer or when is_cancelled turns true (checked every poll interval).
class ToolUserResponseManager {
public:
    explicit ToolUserResponseManager(Logger logger,
                                     std::chrono::milliseconds poll_interval = std::chrono::milliseconds(200));

    ToolUserResponseManager(const ToolUserResponseManager&) = delete;
    ToolUserResponseManager& operator=(const ToolUserResponseManager&) = delete;

    // Returns the host's answer. Throws std::runtime_error on a duplicate
    // pending id, on cancellation ("Tool response wait cancelled") and when the
    // pending entry vanished. on_registered runs once the wait is registered,
    // before blocking and without any lock held (the caller raises its event
    // there, so an immediate answer is heard); if it throws, the wait is
    // withdrawn and the exception passes on.
    std::string WaitForResponse(const std::string& tool_call_id, const std::string& tool_name,
                                const std::string& session_id, const std::function<bool()>& is_cancelled,
                                const std::function<void()>& on_registered = {});

    // True when a wait for tool_call_id is registered.
    bool SetToolResponse(const std::string& tool_call_id, const std::string& response);

    bool HasPending(const std::string& tool_call_id) const;

    // Makes every wait check its is_cancelled now (the turn was stopped).
    void WakeWaiters() { replies_.WakeAll(); }

private:
    Logger logger_;
    PendingReplies<std::string, std::string> replies_;  // meta: the session id
};

}  // namespace orvex
