/*
 * Puts an engine policy on the older turn loop, makes a failed model call become an
 * LLMErrorMessage, and renames the user-response event key.
 */
#include "legacy/turn_policy.h"

#include <memory>

#include "legacy/llm_error_message.h"

namespace orvex::legacy {

void ApplyOlderTurnLoop(EnginePolicy& policy) {
    policy.turn_loop = TurnLoopPolicy::Older();
    policy.turn_loop.record_model_failure = [](const ModelFailure& failure) -> MessagePtr {
        return std::make_shared<LLMErrorMessage>(failure.model, failure.error, failure.provider, failure.api);
    };
    policy.event_keys.need_user_response = "need_user_input";
}

}  // namespace orvex::legacy
