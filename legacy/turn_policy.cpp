#include "legacy/turn_policy.h"

#include <memory>

#include "legacy/llm_error_message.h"

namespace orvex::legacy {

void ApplyOlderTurnLoop(EnginePolicy& policy) {
    TurnLoopPolicy& turn = policy.turn_loop;
    turn.conversation_ids = false;
    turn.assistant_records = false;
    turn.answer_in_message_end = true;
    turn.ask_to_continue = false;
    turn.stopped_text = "[Stopped]";
    turn.budget_spent_text = "[Max iterations reached]";
    turn.record_stops = false;
    turn.run_tools_in_stream = true;
    turn.announce_calls_one_by_one = true;
    turn.trim_answer = true;
    turn.log_cached_tokens = false;
    turn.record_model_failure = [](const ModelFailure& failure) -> MessagePtr {
        return std::make_shared<LLMErrorMessage>(failure.model, failure.error, failure.provider, failure.api);
    };
    turn.flag_unusable_arguments = false;
    turn.approval_names_session = true;
    turn.tool_result_omitted_note = "[Tool result omitted \u2014 older context]";
    policy.event_keys.need_user_response = "need_user_input";
}

}  // namespace orvex::legacy
