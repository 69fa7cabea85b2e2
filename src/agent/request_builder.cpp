/*
 * Builds the model-facing parts of an agent turn. Registry tool definitions are filtered by the
 * agent's config into function schemas, and set_request_tools caches their JSON text so that it is
 * written again only when the list really changes, judged by a kind-exact JSON comparison.
 * StreamAccumulator folds streamed chunks into visible text and reasoning: it splits <think>
 * blocks, forwards each piece to an optional sink and sums token counts with saturation.
 * answer_unanswered_tool_calls patches a history so that every assistant tool call has a result,
 * and AgentLoop::resolve_model turns a model name into a provider instance or throws.
 */
#include "agent/request_builder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>

#include "agent/agent_loop.h"
#include "core/json_util.h"
#include "core/text_encoding.h"
#include "providers/provider_registry.h"
#include "tools/tool_registry.h"

namespace orvex {

namespace {

// Token counts summed over many chunks must not overflow.
int32_t SaturatingAdd(int32_t a, int32_t b) {
    // Widening to 64 bits makes the sum exact before it is clamped: 2147483000 + 1000 gives
    // 2147483647 instead of wrapping to a negative value.
    const int64_t sum = static_cast<int64_t>(a) + b;
    if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (sum < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(sum);
}

// Equal and written alike: nlohmann's == takes 1 and 1.0, or 0.0 and -0.0,
// for the same value, but DumpJson writes them differently.
bool SameJson(const nlohmann::json& a, const nlohmann::json& b) {
    // Kinds must match exactly, so integer 1 and float 1.0 differ here even though nlohmann's ==
    // treats them as equal; this also separates signed from unsigned integers.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case nlohmann::json::value_t::object: {
            if (a.size() != b.size()) return false;
            // Keys are compared pairwise in iteration order; nlohmann::json objects keep their
            // keys sorted by default, so equal key sets are walked in the same order on both
            // sides.
            for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
                if (x.key() != y.key() || !SameJson(*x, *y)) return false;
            }
            return true;
        }
        case nlohmann::json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i) {
                if (!SameJson(a[i], b[i])) return false;
            }
            return true;
        }
        case nlohmann::json::value_t::number_float: {
            const double x = a.get<double>();
            const double y = b.get<double>();
            // A bitwise comparison tells 0.0 from -0.0, and it also treats two NaNs with identical
            // bits as equal, which == would not.
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        default:
            // Strings, booleans, null and integers of the same kind fall back to ==.
            return a == b;
    }
}

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

}  // namespace

int compute_iteration_budget(int context_window) {
    // Windows of 32768 tokens or fewer get the floor of 32 rounds, and windows of 200000 or more
    // get the cap of 160.
    if (context_window <= 32768) return 32;
    if (context_window >= 200000) return 160;
    // Linear between the bounds (167232 = 200000 - 32768 and 128 = 160 - 32), with the fraction
    // truncated: a 100000-token window gives (67232/167232)*128 ≈ 51.46, so the budget is 32 + 51
    // = 83.
    const double t = ((context_window - 32768) / 167232.0) * 128.0;
    return 32 + static_cast<int>(t);
}

int compute_iteration_budget(const ModelEntry& entry) { return compute_iteration_budget(entry.context_window); }

std::vector<nlohmann::json> build_tool_schemas(const ToolRegistry& registry, const AgentConfig& config) {
    std::vector<nlohmann::json> tools;
    // The loop binds the list returned by GetToolDefinitions by non-const reference and moves
    // fields out of it, while the registry itself stays const.
    for (ToolDefinition& definition : registry.GetToolDefinitions()) {
        // Each tool is kept or dropped by the registry's own rule, using the config's allowed
        // names and whether this agent is a subagent.
        if (!ToolRegistry::IsToolAllowed(definition.name, config.allowed_tools, config.is_subagent)) continue;
        nlohmann::json parameters = std::move(definition.parameters);
        // A tool whose schema is not an object still gets an empty object, so "$schema" can be set
        // and the server always receives parameters.
        if (!parameters.is_object()) parameters = nlohmann::json::object();
        // The older library sends the schemas as registered.
        if (registry.settings().schema_in_tool_list) parameters["$schema"] = kJsonSchemaDraft07;
        tools.push_back(nlohmann::json{{"type", "function"},
                                       {"function",
                                        {{"name", std::move(definition.name)},
                                         {"description", std::move(definition.description)},
                                         {"parameters", std::move(parameters)}}}});
    }
    return tools;
}

void set_request_tools(ChatCompletionRequest& request, std::vector<nlohmann::json> tools, WrittenTools& written) {
    // Sizes are checked first because this three-iterator std::equal reads from written.tools as
    // many elements as tools holds.
    const bool same =
        tools.size() == written.tools.size() && std::equal(tools.begin(), tools.end(), written.tools.begin(), SameJson);
    if (!same) {
        // Both are replaced only once the text is written, so a throw (text
        // that is not UTF-8) keeps them a matching pair.
        std::string text = tools.empty() ? std::string() : DumpJson(tools);
        written.tools = tools;
        written.json = std::move(text);
    }
    // request.tools always receives the new list; only the text is taken from the cache.
    request.tools = std::move(tools);
    request.tools_json = written.json;
}

// Assigning a default-constructed accumulator clears the text, flags, counts and tool calls in one
// step.
void StreamAccumulator::Reset() { *this = StreamAccumulator{}; }

void StreamAccumulator::Apply(const ChatCompletionResponse& chunk, const DeltaSink& sink) {
    const auto text_out = [&](std::string_view piece) {
        if (piece.empty()) return;
        content.append(piece);
        if (sink) sink("agent.text_delta", nlohmann::json{{"text", std::string(piece)}});
    };
    const auto thinking_out = [&](std::string_view piece) {
        if (piece.empty()) return;
        reasoning.append(piece);
        if (sink) sink("agent.thinking_delta", nlohmann::json{{"thinking", std::string(piece)}});
    };

    const std::string_view text = chunk.content;
    size_t p = 0;
    while (true) {
        // Each pass searches for both markers from p and handles whichever comes first; the loop
        // ends once neither remains in this chunk.
        const size_t open = text.find(kThinkOpen, p);
        const size_t close = text.find(kThinkClose, p);
        if (open == std::string_view::npos && close == std::string_view::npos) break;
        // An opening marker comes first: the text before it goes out as visible text, and what
        // follows it is treated as reasoning.
        if (open != std::string_view::npos && (close == std::string_view::npos || open < close)) {
            text_out(text.substr(p, open - p));
            in_think = true;
            strip_newlines = false;
            p = open + kThinkOpen.size();
        } else {
            // A closing marker comes first: the span before it counts as reasoning only while a
            // block is open.
            if (in_think) thinking_out(text.substr(p, close - p));
            in_think = false;
            // strip_newlines makes the first visible text after a block lose its leading newlines,
            // even when that text arrives in a later chunk.
            strip_newlines = true;
            p = close + kThinkClose.size();
        }
    }
    std::string_view rest = text.substr(p);
    if (!rest.empty()) {
        if (in_think) {
            thinking_out(rest);
        } else {
            if (strip_newlines) {
                const size_t first = rest.find_first_not_of('\n');
                // For example, "</think>\n\nHello" yields the visible text "Hello"; a remainder
                // made only of newlines becomes empty and text_out drops it, and the flag is
                // cleared either way.
                rest = first == std::string_view::npos ? std::string_view() : rest.substr(first);
                strip_newlines = false;
            }
            text_out(rest);
        }
    }

    // The provider's separate reasoning_content goes to the same buffer and event, after any
    // think-block text from this chunk.
    thinking_out(chunk.reasoning_content);

    // Counts are added chunk by chunk, so the totals are the sums of whatever each chunk reports.
    prompt_tokens = SaturatingAdd(prompt_tokens, chunk.prompt_tokens);
    completion_tokens = SaturatingAdd(completion_tokens, chunk.completion_tokens);
    total_tokens = SaturatingAdd(total_tokens, chunk.total_tokens);
    cached_tokens = SaturatingAdd(cached_tokens, chunk.cached_tokens);

    // Only a chunk that carries a finish reason updates it, and tool calls are taken whole from
    // that chunk, replacing any earlier ones rather than merging across chunks.
    if (!chunk.finish_reason.empty()) {
        finish_reason = chunk.finish_reason;
        if (finish_reason == "tool_calls") tool_calls = chunk.tool_calls;
    }
}

Usage StreamAccumulator::ToUsage() const {
    Usage usage;
    usage.input_tokens = prompt_tokens;
    usage.output_tokens = completion_tokens;
    usage.total_tokens = total_tokens;
    usage.cached_tokens = cached_tokens;
    return usage;
}

// Walks the list once: after each assistant message it copies the tool results that directly
// follow, then appends an error result for every tool_call block whose id was not among them. For
// example, an assistant message with calls a and b followed by a result for a gives that result,
// then a synthetic error result for b.
std::vector<MessagePtr> answer_unanswered_tool_calls(const std::vector<MessagePtr>& list) {
    std::vector<MessagePtr> out;
    bool changed = false;
    size_t i = 0;
    while (i < list.size()) {
        const MessagePtr& message = list[i];
        out.push_back(message);
        ++i;
        // Null entries and non-assistant messages are copied as they are.
        if (!message || message->role != "assistant") continue;
        // The results that follow the assistant message directly.
        std::set<std::string> answered;
        while (i < list.size() && list[i] && list[i]->role == "tool_result") {
            if (const auto* result = dynamic_cast<const ToolResultMessage*>(list[i].get())) {
                answered.insert(result->tool_call_id);
            }
            out.push_back(list[i]);
            ++i;
        }
        for (const ContentBlock& block : message->content) {
            // Each id is added to the set once it is answered, so an id repeated within one
            // message gets only one synthetic result.
            if (block.type != "tool_call" || answered.count(block.id)) continue;
            out.push_back(std::make_shared<ToolResultMessage>(block.id, block.name, kInterruptedToolResult, true));
            answered.insert(block.id);
            changed = true;
        }
    }
    // When nothing was added the input list itself is returned; otherwise the new list shares the
    // original message pointers.
    return changed ? out : list;
}

ResolvedModel AgentLoop::resolve_model(const std::string& model) const {
    std::optional<ProviderResolution> match;
    if (providers_) match = providers_->ResolveProvider(model);
    // Without a registry, or when the registry finds no match, the model cannot be used and the
    // call throws.
    if (!match) throw std::runtime_error("Unable to resolve configured model: " + model);

    ResolvedModel resolved;
    resolved.provider_id = match->provider_id;
    resolved.entry = match->model;
    // The model id prefers the entry's id, then its name, then the requested string.
    resolved.model_id = !resolved.entry.id.empty() ? resolved.entry.id
                        : !resolved.entry.name.empty() ? resolved.entry.name
                                                       : model;
    // For example, provider "p" with model "m" gives "p/m", and an empty provider id leaves just
    // "m".
    resolved.qualified_name =
        resolved.provider_id.empty() ? resolved.model_id : resolved.provider_id + "/" + resolved.model_id;
    // An empty provider id skips creation, so provider stays null and the throw below follows.
    if (!resolved.provider_id.empty()) {
        resolved.provider = providers_->CreateProvider(ModelRef{resolved.provider_id, resolved.model_id});
        if (!resolved.provider && logger_) {
            logger_->warn("ProviderRegistry failed to create provider for model '{}'",
                          EscapedForLog(resolved.qualified_name, kLoggedNameBytes));
        }
    }
    // Both a failed creation and an empty provider id end here; the warning above is logged only
    // for the former.
    if (!resolved.provider) throw std::runtime_error("No provider available for model: " + model);
    return resolved;
}

}  // namespace orvex
