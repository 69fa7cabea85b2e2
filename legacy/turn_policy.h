// The older library's turn: the settings of the engine's shared turn loop
// under which it runs the older library's turns.
#pragma once

#include "agent/engine_policy.h"

namespace orvex::legacy {

// Sets the policy's turn-loop settings and the event key of "agent.tool_call"
// ("need_user_input") to the older library's; everything else of the policy
// stays as it is. A failed model call is recorded as an LLMErrorMessage.
void ApplyOlderTurnLoop(EnginePolicy& policy);

}  // namespace orvex::legacy
