// The model-facing pieces of a turn: the resolved model, the iteration budget,
// the tool list offered to the model, the accumulation of streamed deltas and
// the repair of histories that servers would reject.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_config.h"
#include "core/message.h"
#include "providers/llm_provider.h"
#include "providers/provider_entry.h"
#include "providers/tool_call.h"

namespace orvex {

class ToolRegistry;

// What a turn's model reference resolved to.
struct ResolvedModel {
    std::shared_ptr<LLMProvider> provider;
    std::string provider_id;
    std::string model_id;
    std::string qualified_name;  // provider_id + "/" + model_id, or model_id alone
    ModelEntry entry;
};

// Rounds a turn may run before the host is asked to continue: 32 up to a
// 32768-token window, 160 from 200000 on, linear in between.
int compute_iteration_budget(const ModelEntry& entry);
int compute_iteration_budget(int context_window);

inline constexpr const char* kJsonSchemaDraft07 = "http://json-schema.org/draft-07/schema#";

// The registry's non-deferred tools that this agent may call, each as
// {"type":"function","function":{"name","description","parameters"}} with the
// draft-07 "$schema" set in the parameters where the registry's settings say so.
std::vector<nlohmann::json> build_tool_schemas(const ToolRegistry& registry, const AgentConfig& config);

// The tool list a loop offered last, with its JSON text.
struct WrittenTools {
    std::vector<nlohmann::json> tools;
    std::string json;
};
// Sets the request's tools together with their JSON text, written once here
// instead of in every round of the turn. Change the tools only through this.
// The text is written only when the list differs from the one `written`
// keeps (value for value and kind for kind, so that an unchanged text is
// exactly what DumpJson would write now); `written` then keeps the new list.
void set_request_tools(ChatCompletionRequest& request, std::vector<nlohmann::json> tools, WrittenTools& written);

// Accumulators of one streamed reply. Reset before every model request; the
// think-block flags carry over between chunks of one reply.
struct StreamAccumulator {
    std::string content;
    std::string reasoning;
    bool in_think = false;
    bool strip_newlines = false;
    int32_t prompt_tokens = 0;
    int32_t completion_tokens = 0;
    int32_t total_tokens = 0;
    int32_t cached_tokens = 0;
    std::string finish_reason;
    std::vector<ToolCall> tool_calls;

    // Raises one "agent.text_delta" ({"text"}) or "agent.thinking_delta"
    // ({"thinking"}) per piece of text; may be empty.
    using DeltaSink = std::function<void(const char* type, nlohmann::json data)>;

    void Reset();
    // Splits the chunk's content at "<think>"/"</think>" (markers are found
    // only within one chunk), adds its reasoning, token counts, finish reason
    // and, with finish reason "tool_calls", takes its tool calls.
    void Apply(const ChatCompletionResponse& chunk, const DeltaSink& sink);
    Usage ToUsage() const;
};

inline constexpr const char* kInterruptedToolResult = "Error: Interrupted by user";

// Adds a tool result "Error: Interrupted by user" for every assistant tool
// call that has no result right after its message, so that the request never
// carries an unanswered call. Returns the list unchanged when nothing is
// missing.
std::vector<MessagePtr> answer_unanswered_tool_calls(const std::vector<MessagePtr>& list);

}  // namespace orvex
