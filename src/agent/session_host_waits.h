// The waits of a turn for its host when answers are keyed by session rather
// than by tool call: the older library keeps one approval and one user-input
// request per session loop, and the host answers "whatever is pending" for a
// session key. A loop given one of these sends its approval and user-input
// waits here instead of to its own per-call managers.
#pragma once

#include <functional>
#include <string>

#include "core/approval_decision.h"

namespace orvex {

class SessionHostWaits {
  public:
    virtual ~SessionHostWaits() = default;

    // Records the request, runs `announce` (which raises "agent.approval"),
    // then blocks until the host answers, the time-out passes or is_cancelled
    // turns true. Recording comes first, so an answer given as soon as the
    // event is seen is heard.
    virtual ApprovalDecision RequestApproval(const std::string& command, const std::function<void()>& announce,
                                             const std::function<bool()>& is_cancelled) = 0;

    // Called before "agent.tool_call" of a user-input tool is raised: from
    // then on an answer for the session is kept for the wait that follows.
    virtual void AnnounceUserInput(const std::string& tool_name) = 0;
    // Drops an announced request whose wait never began (the call failed
    // before it asked, or the turn was stopped first).
    virtual void WithdrawUserInput() = 0;
    // Returns the host's answer; throws std::runtime_error when the wait is
    // refused, cancelled or no longer pending.
    virtual std::string WaitForUserInput(const std::string& tool_name, const std::function<bool()>& is_cancelled) = 0;

    // The turn was stopped: waits in progress end now instead of at their
    // next poll.
    virtual void WakeForStop() = 0;
};

}  // namespace orvex
