// The host's answer to a high-risk step. Its own header because the tool gate
// asks for it, the turn loop waits for it and the C boundary maps the host's
// integer onto it, and none of those should pull in the others.
#pragma once

namespace orvex {

// The values are the integers the host passes to orvex_session_set_approval.
enum class ApprovalDecision : int {
    Approved = 0,
    Denied = 1,
    Timeout = 2,
    Pending = 3,
};

// "approved", "denied", "timeout", "pending"; "unknown" for any other value.
const char* ApprovalDecisionName(ApprovalDecision decision);

}  // namespace orvex
