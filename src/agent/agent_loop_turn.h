// State of one running turn, shared by the loop's translation units.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "agent/agent_loop.h"
#include "providers/llm_provider.h"

namespace orvex {

struct AgentLoop::Turn {
    const AgentEventCallback& on_event;
    std::string conversation_id;  // empty when the policy has none
    std::string last_trace_id;
    ResolvedModel model;
    ChatCompletionRequest request;
    StreamAccumulator stream;
    // Tool rounds run from within the current reply's stream.
    int rounds_in_stream = 0;
    // A failure of the stream handler that must leave the turn as it is,
    // not as the transfer's "Streaming callback failed" error.
    std::exception_ptr handler_failure;

    Turn(const AgentEventCallback& callback, std::string conversation)
        : on_event(callback), conversation_id(std::move(conversation)) {}

    // Raises an event of the turn: its data carries "conversation_id" when
    // the turn has one.
    void Emit(const char* type, nlohmann::json data) const {
        if (!on_event) return;
        if (!conversation_id.empty()) data["conversation_id"] = conversation_id;
        on_event(AgentEvent{type, std::move(data)});
    }
    // Raises an event as it is (the budget approval request).
    void EmitDirect(const char* type, nlohmann::json data) const {
        if (!on_event) return;
        on_event(AgentEvent{type, std::move(data)});
    }
};

}  // namespace orvex
