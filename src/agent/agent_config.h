// Settings of one agent kind, and the result of one turn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/message.h"

namespace orvex {

struct AgentConfig {
    std::string name;           // becomes the agent id of its loops and tools
    bool is_subagent = false;   // hides "Agent" and "AskUserQuestion" from the model
    bool auto_compact = false;  // message-count compaction before each turn
    int32_t compact_max_messages = 100;
    int32_t compact_keep_messages = 20;  // kept by compaction and the context guard
    int32_t reserved_limit = 100000;     // carried, read by nothing
    // Names offered to the model; empty or exactly {"*"} allows every tool.
    std::vector<std::string> allowed_tools{"*"};
};

// One turn's outcome: the final assistant message with its status
// ("complete", "incomplete" or "error") and usage. Never empty once returned.
struct AgentResponse {
    std::shared_ptr<AssistantMessage> message;
};

}  // namespace orvex
