/*
 * Gives each ApprovalDecision its lowercase name.
 */
#include "core/approval_decision.h"

namespace orvex {

const char* ApprovalDecisionName(ApprovalDecision decision) {
    switch (decision) {
        case ApprovalDecision::Approved: return "approved";
        case ApprovalDecision::Denied: return "denied";
        case ApprovalDecision::Timeout: return "timeout";
        case ApprovalDecision::Pending: return "pending";
    }
    // Reached by any value outside the four enumerators, such as static_cast<ApprovalDecision>(7).
    return "unknown";
}

}  // namespace orvex
