// The choices in which the libraries built from this engine differ. Each
// library makes one policy at start-up and shares it, read-only, with every
// agent and loop of its context; nothing changes it afterwards, so any thread
// may read it without a lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/context_manager.h"
#include "core/message.h"
#include "extensions/mcp_settings.h"
#include "providers/provider_settings.h"
#include "tools/tool_settings.h"

namespace orvex {

class ToolRegistry;
class ProviderRegistry;
struct EngineServices;

// Adds one tool set to an agent's registry. Called once per agent, in list
// order, on the thread that builds the agent and before any turn runs. A
// registrar may keep copies of the services' shared pointers in its tools'
// handlers, never the reference itself. The scheduler members are set only
// for agents that share another agent's scheduler: an agent that builds its
// own builds it after its tool sets.
using ToolRegistrar = std::function<void(ToolRegistry& registry, const EngineServices& services)>;

// Member names of event data that the libraries spell differently.
struct EventKeyNames {
    // Added by the session layer to every turn event's data.
    std::string session_id = "sessionId";
    // Of "agent.tool_call": whether the host answers the call itself.
    std::string need_user_response = "need_user_response";
};

// Texts of errors and log lines that the libraries word differently.
struct EngineTexts {
    // A turn for a session the store does not know fails with
    // missing_session + id + missing_session_hint.
    std::string missing_session = "Session not found for id: ";
    std::string missing_session_hint = ". Call orvex_session_create() before processing messages.";
};

inline constexpr const char* kInterruptedByUser = "Interrupted by user";
inline constexpr const char* kMaxIterationsReached = "Max iterations reached";

// A model call of a turn that failed, as the older library records it.
struct ModelFailure {
    std::string model;     // the model id of the failed call
    std::string error;     // the failure's text
    std::string provider;  // the provider id of the failed call
    std::string api;       // always "openai-completions"
};

// How a turn loop runs and reports a turn. The defaults are this engine's
// own turn; each member names what the older library does instead, so the
// whole difference between the two turn loops reads here.
struct TurnLoopPolicy {
    // Newer: the turn draws a conversation id, adds it to every event's data
    // and to each transcript entry, and sends the headers X-SESSION-ID,
    // X-CONVERSATION-ID, X-TRACE-ID and X-MODEL-NAME. Older: no conversation
    // id anywhere; only "X-SESSION-KEY" and "X-MODEL-NAME", each when its
    // value is not empty.
    bool conversation_ids = true;
    // Newer: answers and tool rounds are stored as AssistantMessage (status,
    // trace id, usage). Older: as plain assistant messages.
    bool assistant_records = true;
    // Newer: "agent.message_end" carries nothing on a normal end (the answer
    // is the turn's result). Older: {"content": the answer text}.
    bool answer_in_message_end = false;
    // Newer: a spent iteration budget asks the host to go on ("agent.approval")
    // and a refusal ends the turn. Older: the turn ends at once.
    bool ask_to_continue = true;
    // The texts a turn ends with when stopped or out of budget, reported as
    // "agent.message_end" {"error": text}. Older: "[Stopped]" and
    // "[Max iterations reached]", and nothing is added to the transcript
    // (record_stops false), also when a stop cuts a reply short.
    std::string stopped_text = kInterruptedByUser;
    std::string budget_spent_text = kMaxIterationsReached;
    bool record_stops = true;
    // Newer: the tool calls of a reply run once its stream has ended. Older:
    // they run from within the stream handler as soon as a chunk delivers
    // them.
    bool run_tools_in_stream = false;
    // Newer: a round raises every "agent.tool_call" before its first call
    // runs. Older: each call's "agent.tool_call" comes right before it runs.
    bool announce_calls_one_by_one = false;
    // Older: the final answer and reasoning texts are trimmed of leading and
    // trailing white space.
    bool trim_answer = false;
    // Newer: "Token usage (stream): prompt={} completion={} cached={}".
    // Older: "Token usage (stream): prompt={} completion={}".
    bool log_cached_tokens = true;
    // Newer (empty): any failure inside a model round ends the turn with an
    // "error" answer "[Error: ...]". Older (set): only a failed model call is
    // handled: this builds the record appended to the transcript
    // (LLMErrorMessage), the failure is logged "Error in streaming: {}" and
    // reported as "agent.message_end" {"error": its text}; every other
    // failure, one raised by the event sink inside the stream included, leaves
    // the turn as an exception.
    std::function<MessagePtr(const ModelFailure&)> record_model_failure;
    // Newer: "agent.tool_call" flags unusable arguments with "is_error" and
    // "error". Older: it says nothing about them.
    bool flag_unusable_arguments = true;
    // Newer: "agent.approval" carries "command" and "tool_call_id". Older:
    // "command", "agent_id" and "session_key" (answers go by session).
    bool approval_names_session = false;
    // The text that replaces the content of an old tool result. Older: with
    // an em dash, "[Tool result omitted — older context]".
    std::string tool_result_omitted_note = kToolResultOmittedNote;
    // Only the older library runs non-streaming turns (its subagents): the
    // context guard's note, and the answer recorded for a stopped turn.
    std::string plain_turn_guard_note =
        "[Context compaction forced: context window nearly full. Earlier messages removed.]";
    std::string plain_turn_stopped_text = "[Agent turn stopped by user]";

    // Every older value named above, except record_model_failure: its
    // record type (LLMErrorMessage) belongs to the older library.
    static TurnLoopPolicy Older() {
        TurnLoopPolicy turn;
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
        turn.flag_unusable_arguments = false;
        turn.approval_names_session = true;
        turn.tool_result_omitted_note = "[Tool result omitted \u2014 older context]";
        return turn;
    }
};

struct EnginePolicy {
    // Whether a stop ends a model transfer in flight; when false a stopped
    // turn still waits for the running model call to end.
    bool cancellable_transfers = true;
    // Fills a new provider registry with the provider kinds the library
    // offers. Empty: the registry serves no provider.
    std::function<void(ProviderRegistry&)> register_provider_factories;
    EventKeyNames event_keys;
    EngineTexts texts;
    TurnLoopPolicy turn_loop;
    // The built-in tool sets of every agent, in the order of the model's tool
    // list. The Automation and Agent tools are not among them: agents add
    // those after the list, where they apply.
    std::vector<ToolRegistrar> tool_registrars;
    // The shared components' own settings, handed to each when start-up or
    // an agent builds it: provider kinds and the reading of answers and of
    // the model configuration; the tool registry and built-in tools; the MCP
    // tool manager and its service document.
    ProviderSettings providers;
    ToolSettings tools;
    MCPSettings mcp;
};

// Runs the policy's tool registrars on `registry` in order, then logs
// "Registered {} built-in tools" with the number of tools it holds.
void RegisterBuiltinToolSets(ToolRegistry& registry, const EngineServices& services);

}  // namespace orvex
