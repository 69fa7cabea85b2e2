// One turn of a session: model calls, tool rounds, the iteration budget and
// the final answer.
#include "agent/agent_loop.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "agent/agent_loop_turn.h"
#include "core/session_manager.h"
#include "core/storage_error.h"
#include "core/text_encoding.h"
#include "core/utils.h"
#include "providers/failover_resolver.h"
#include "providers/provider_error.h"
#include "providers/provider_registry.h"
#include "providers/transfer_cache.h"
#include "confinement/session_confinement.h"
#include "tools/tool_registry.h"

namespace orvex {

namespace {

constexpr const char* kContextOverflowAnswer =
    "[Error: Context overflow. Unable to process the request due to model context window limitations.]";
constexpr const char* kEmptyReplyError = "Model returned an empty response";

// Marks a loop busy for the span of one call.
class RunningMark {
  public:
    // The constructor stores true and the destructor stores false, so the flag drops again on
    // every return and on every exception that leaves the marked call.
    explicit RunningMark(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
    ~RunningMark() { flag_.store(false); }
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

  private:
    std::atomic<bool>& flag_;
};

// Rethrows the captured exception only to test its type: a StorageError gives true, and anything
// else, including a non-std exception, gives false. The pointer must not be null, which the caller
// below ensures by testing it first.
bool IsStorageFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const StorageError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Copies the four token counts of a non-streamed reply; streamed replies take theirs from
// StreamAccumulator::ToUsage instead.
Usage UsageOf(const ChatCompletionResponse& reply) {
    Usage usage;
    usage.input_tokens = reply.prompt_tokens;
    usage.output_tokens = reply.completion_tokens;
    usage.total_tokens = reply.total_tokens;
    usage.cached_tokens = reply.cached_tokens;
    return usage;
}

}  // namespace

// The stop flag lives behind a shared pointer so the cancel and approval predicates can capture
// the pointer rather than the loop. The confinement is made for this session only when the
// services carry one; otherwise it stays null and no folder is bound.
AgentLoop::AgentLoop(std::string agent_id, std::string session_id, std::string workspace_dir, AgentConfig config,
                     std::shared_ptr<ToolRegistry> tools, const EngineServices& services, AgentLoopBindings bindings)
    : agent_id_(std::move(agent_id)),
      session_id_(std::move(session_id)),
      workspace_dir_(std::move(workspace_dir)),
      config_(std::move(config)),
      tools_(std::move(tools)),
      providers_(services.providers),
      failover_(services.failover),
      sessions_(services.sessions),
      logger_(services.logger),
      policy_(services.policy),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)),
      approvals_(std::make_shared<ExecApprovalManager>(logger_)),
      user_responses_(std::make_shared<ToolUserResponseManager>(logger_)),
      append_transcript_(std::move(bindings.append_transcript)),
      host_waits_(std::move(bindings.host_waits)),
      session_key_history_(std::move(bindings.session_key_history)),
      confinement_(services.confinement ? services.confinement->ForSession(session_id_) : nullptr),
      transfer_(std::make_unique<TransferCache>()) {
    // Tested after every member is built; the throw ends construction, so no loop ever runs
    // without a policy.
    if (!policy_) throw std::invalid_argument("AgentLoop requires an EnginePolicy");
    // Judged now: the session's commands are confined to this folder, not
    // to whatever its path leads to later.
    if (confinement_) confinement_->BindWorkingDirectory(workspace_dir_);
}

AgentLoop::~AgentLoop() = default;

// Taken under the same mutex begin_turn reads it with, so a check replaced while a turn starts is
// seen either whole or not at all.
void AgentLoop::SetStopCheck(std::function<bool()> check) {
    std::lock_guard<std::mutex> lock(stop_check_mutex_);
    stop_check_ = std::move(check);
}

// The return value is the flag's earlier value, so true means a stop had already been requested.
// The wake-ups happen even then.
bool AgentLoop::RequestStop() {
    const bool was_set = stop_flag_->exchange(true);
    // A wait for the host ends now, not at its next poll or its time-out.
    approvals_->WakeWaiters();
    user_responses_->WakeWaiters();
    if (host_waits_) host_waits_->WakeForStop();
    return was_set;
}

// Clears any old stop ahead of a turn and marks the turn expected, so a stop requested between
// this call and the turn's start survives. For example, ExpectTurn then RequestStop then
// begin_turn: exchange returns true, the flag stays set, and the turn ends at its first check.
void AgentLoop::ExpectTurn() {
    stop_flag_->store(false);
    turn_expected_.store(true);
}

// Without a preceding ExpectTurn, a stop left over from an earlier turn is cleared here. The stop
// check is consulted once per turn start and can only set the flag, never clear it.
void AgentLoop::begin_turn() {
    if (!turn_expected_.exchange(false)) stop_flag_->store(false);
    std::lock_guard<std::mutex> lock(stop_check_mutex_);
    if (stop_check_ && stop_check_()) stop_flag_->store(true);
}

// With conversation ids, all four headers are always sent, even with an empty model. Otherwise
// each of the two headers is sent only when its value is non-empty.
std::vector<std::string> AgentLoop::request_headers(const Turn& turn, const std::string& trace_id) const {
    if (turn_policy().conversation_ids) {
        return {"X-SESSION-ID: " + session_id_, "X-CONVERSATION-ID: " + turn.conversation_id,
                "X-TRACE-ID: " + trace_id, "X-MODEL-NAME: " + turn.request.model};
    }
    std::vector<std::string> headers;
    if (!session_id_.empty()) headers.push_back("X-SESSION-KEY: " + session_id_);
    if (!turn.request.model.empty()) headers.push_back("X-MODEL-NAME: " + turn.request.model);
    return headers;
}

// The order is compaction, then the context guard, then answering unanswered tool calls on the
// list exactly as it will be sent. `streaming` changes only the log prefixes and the guard's note.
void AgentLoop::prepare_request(Turn& turn, const std::vector<MessagePtr>& history, const std::string& user_message,
                                const std::string& system_prompt, bool streaming) {
    const TurnLoopPolicy& policy = turn_policy();
    const ModelEntry& entry = turn.model.entry;
    std::vector<MessagePtr> prepared =
        compact_history(history, config_, logger_, streaming ? "streaming " : "", policy.tool_result_omitted_note);
    prepared = apply_context_guard(prepared, user_message, system_prompt, config_, entry, logger_,
                                   streaming ? "Streaming " : "",
                                   streaming ? kContextGuardNote : policy.plain_turn_guard_note);
    turn.request.messages = answer_unanswered_tool_calls(prepared);
    turn.request.model = turn.model.model_id;
    turn.request.temperature = entry.temperature;
    turn.request.max_tokens = entry.max_tokens;
    // Tool schemas are attached only when a registry exists; written_tools_ is passed along with
    // them.
    if (tools_) set_request_tools(turn.request, build_tool_schemas(*tools_, config_), written_tools_);
    turn.request.tool_choice_auto = true;
    turn.request.transfer = transfer_.get();
    // Only a turn's own rounds are known to extend the list they sent; the
    // history a caller hands in is another turn's.
    transfer_->messages.Clear();
}

// Chunks that arrive after a stop are dropped unseen. Each other chunk is folded into the
// accumulator, which emits its events through the turn. When the policy runs tools mid-stream,
// calls gathered so far are run at once.
void AgentLoop::handle_stream_delta(Turn& turn, const ChatCompletionResponse& chunk) {
    if (stop_flag_->load()) return;
    StreamAccumulator& reply = turn.stream;
    reply.Apply(chunk, [&turn](const char* type, nlohmann::json data) { turn.Emit(type, std::move(data)); });
    if (!turn_policy().run_tools_in_stream || reply.tool_calls.empty()) return;

    // The round takes the reply's text so far; whatever streams after it
    // belongs to no message.
    const std::vector<ToolCall> calls = std::exchange(reply.tool_calls, {});
    const std::string reasoning = std::exchange(reply.reasoning, {});
    const std::string content = std::exchange(reply.content, {});
    // No usage is passed: a reply still streaming has not reported its token counts.
    run_tool_round(turn, reasoning, content, calls, turn.last_trace_id, nullptr);
    ++turn.rounds_in_stream;
}

// The assistant message with its calls is stored before any result, and the results follow in call
// order. The request and the transcript therefore both show each call before its answer. A failure
// while storing stops the round where it happened.
void AgentLoop::run_tool_round(Turn& turn, const std::string& reasoning, const std::string& content,
                               const std::vector<ToolCall>& calls, const std::string& trace_id, const Usage* usage) {
    auto message = handle_tool_call_turn(turn, reasoning, content, calls);
    message->trace_id = trace_id;
    if (usage) message->usage = *usage;
    turn.request.messages.push_back(message);
    append_transcript(turn, stored_form(message));

    for (const auto& result : execute_tool_calls(turn, calls, turn.model.qualified_name)) {
        turn.request.messages.push_back(result);
        append_transcript(turn, result);
    }
}

// Without assistant records, a fresh message of the same role is stored carrying only role and
// content. Trace id, usage and status are left out.
MessagePtr AgentLoop::stored_form(const std::shared_ptr<AssistantMessage>& message) const {
    if (turn_policy().assistant_records) return message;
    MessagePtr plain = NewOlderMessageForRole(message->role);
    plain->role = message->role;
    plain->content = message->content;
    return plain;
}

// A bound transcript writer takes precedence over the session store. With neither, nothing is
// written. Whatever the writer throws reaches the turn.
void AgentLoop::append_transcript(const Turn& turn, const MessagePtr& message) {
    if (append_transcript_) {
        append_transcript_(message, turn.conversation_id);
        return;
    }
    if (!sessions_) return;
    TranscriptEntry entry;
    entry.conversation_id = turn.conversation_id;
    entry.message = message;
    sessions_->AppendMessage(session_id_, entry);
}

// Returns whether the policy has a recorder, not whether anything was stored. A recorder that
// returns null adds no transcript line.
bool AgentLoop::record_model_failure(const Turn& turn, const ProviderError& error) {
    const auto& record = turn_policy().record_model_failure;
    if (!record) return false;
    const ModelFailure failure{turn.model.model_id, error.what(), turn.model.provider_id, "openai-completions"};
    if (MessagePtr message = record(failure)) append_transcript(turn, message);
    return true;
}

// Does not go through finish, since storing is exactly what just failed.
AgentResponse AgentLoop::storage_failure(Turn& turn, const StorageError& error) {
    // Nothing more is stored: the transcript has just refused a line.
    auto failure = std::make_shared<AssistantMessage>(std::string("[Error: ") + error.what() + "]", "error");
    if (logger_) logger_->error("{}", EscapedForLog(failure->GetTextContent()));
    if (!turn.last_trace_id.empty()) failure->trace_id = turn.last_trace_id;
    turn.Emit("agent.message_end", {{"error", failure->GetTextContent()}});
    return AgentResponse{std::move(failure)};
}

// The line is stored before agent.message_end is emitted, so the event never announces an answer
// the transcript lacks. A refused line turns the result into storage_failure's error. The event
// data holds "error" when with_error is set, "content" only when the policy asks for it, and is
// otherwise empty.
AgentResponse AgentLoop::finish(Turn& turn, std::shared_ptr<AssistantMessage> message, bool with_error) {
    try {
        append_transcript(turn, stored_form(message));
    } catch (const StorageError& e) {
        return storage_failure(turn, e);
    }
    nlohmann::json data = nlohmann::json::object();
    if (with_error) {
        data["error"] = message->GetTextContent();
    } else if (turn_policy().answer_in_message_end) {
        data["content"] = message->GetTextContent();
    }
    turn.Emit("agent.message_end", std::move(data));
    return AgentResponse{std::move(message)};
}

// Picks the stopped text when the stop flag is set and the budget text otherwise, which covers
// both a spent budget and a declined request to continue. Only with record_stops is the message
// stored; otherwise it is only emitted.
AgentResponse AgentLoop::stopped_or_refused(Turn& turn) {
    const TurnLoopPolicy& policy = turn_policy();
    auto message = std::make_shared<AssistantMessage>(
        stop_flag_->load() ? policy.stopped_text : policy.budget_spent_text, "incomplete");
    if (!turn.last_trace_id.empty()) message->trace_id = turn.last_trace_id;
    if (policy.record_stops) return finish(turn, std::move(message), true);
    turn.Emit("agent.message_end", {{"error", message->GetTextContent()}});
    return AgentResponse{std::move(message)};
}

AgentResponse AgentLoop::ProcessMessageStream(const std::string& user_message, const std::vector<MessagePtr>& history,
                                              const std::string& system_prompt, const std::string& model,
                                              const AgentEventCallback& on_event) {
    RunningMark running(turn_running_);
    const TurnLoopPolicy& policy = turn_policy();
    // A 32-hex-character conversation id is made only when the policy uses conversation ids;
    // otherwise it is empty.
    Turn turn(on_event, policy.conversation_ids ? RandomHexString(32) : std::string());
    if (logger_) logger_->debug("Processing message (streaming)");
    begin_turn();

    turn.model = resolve_model(model);
    const ModelEntry& entry = turn.model.entry;
    prepare_request(turn, history, user_message, system_prompt, true);

    turn.Emit("agent.message_start", {{"status", "started"}});

    // The budget counts tool rounds. Empty replies and overflow retries go back to the model
    // without using any of it.
    int budget = compute_iteration_budget(entry);
    int iteration = 0;
    int overflow_attempts = 0;
    int empty_replies = 0;
    // Without cancellable transfers a stop lands once the model call returns.
    CancelPredicate is_cancelled;
    if (policy_->cancellable_transfers) is_cancelled = [flag = stop_flag_] { return flag->load(); };
    const DeltaHandler on_delta = [this, &turn](const ChatCompletionResponse& chunk) {
        try {
            handle_stream_delta(turn, chunk);
        } catch (...) {
            turn.handler_failure = std::current_exception();
            throw;
        }
    };

    while (true) {
        if (stop_flag_->load()) return stopped_or_refused(turn);

        // With ask_to_continue, the host is asked when the budget runs out, and each approval adds
        // one more full budget. For example, a budget of 10 becomes 20 after the first approval
        // and 30 after the second.
        if (iteration >= budget) {
            if (!policy.ask_to_continue) return stopped_or_refused(turn);
            const std::string approval_id = "max_iterations_reached_" + RandomHexString(8);
            const ApprovalDecision decision =
                approvals_->RequestApproval(
                    approval_id, kMaxIterationsQuestion, session_id_,
                    [&] {
                        turn.EmitDirect("agent.approval",
                                        {{"command", kMaxIterationsQuestion}, {"tool_call_id", approval_id}});
                    },
                    [flag = stop_flag_] { return flag->load(); });
            if (decision != ApprovalDecision::Approved) return stopped_or_refused(turn);
            budget += compute_iteration_budget(entry);
        }

        std::shared_ptr<AssistantMessage> failure;
        try {
            // A fresh trace id for each model call. last_trace_id lets a failure carry the id of
            // the call that failed.
            const std::string trace_id = RandomHexString(32);
            turn.last_trace_id = trace_id;
            // The accumulator and the per-call markers are cleared, so a retried call starts from
            // nothing.
            turn.stream.Reset();
            turn.rounds_in_stream = 0;
            turn.handler_failure = nullptr;

            try {
                turn.model.provider->ChatCompletionStream(turn.request, on_delta, request_headers(turn, trace_id),
                                                          is_cancelled);
            } catch (...) {
                // The transfer reports a failed handler as its own error; where
                // the policy handles only failed model calls, the handler's
                // failure leaves the turn as it was raised. A transcript that
                // refused a line ends the turn as such either way.
                if (turn.handler_failure && (policy.record_model_failure || IsStorageFailure(turn.handler_failure))) {
                    std::rethrow_exception(turn.handler_failure);
                }
                throw;
            }

            StreamAccumulator& reply = turn.stream;
            if (logger_) {
                if (policy.log_cached_tokens) {
                    logger_->debug("Token usage (stream): prompt={} completion={} cached={}", reply.prompt_tokens,
                                   reply.completion_tokens, reply.cached_tokens);
                } else {
                    logger_->debug("Token usage (stream): prompt={} completion={}", reply.prompt_tokens,
                                   reply.completion_tokens);
                }
            }

            // The rounds already ran during the stream: each one counts against the budget and the
            // model is called again. For example, two rounds in one stream add 2 to iteration.
            if (turn.rounds_in_stream > 0) {
                empty_replies = 0;
                iteration += turn.rounds_in_stream;
                continue;
            }

            // Calls are run after the stream only under the finish reason "tool_calls". A reply
            // that carries calls with any other finish reason goes on below as an answer, and its
            // calls are not run.
            if (reply.finish_reason == "tool_calls" && !reply.tool_calls.empty()) {
                empty_replies = 0;
                const std::vector<ToolCall> calls = std::move(reply.tool_calls);
                const Usage usage = reply.ToUsage();
                run_tool_round(turn, reply.reasoning, reply.content, calls, trace_id, &usage);
                ++iteration;
                continue;
            }

            if (policy.trim_answer) {
                reply.content = TrimWhitespace(reply.content);
                reply.reasoning = TrimWhitespace(reply.reasoning);
            }
            // Only consecutive empty replies are counted, since any tool round resets the count.
            // Once a stop is set, the counter is left alone and the loop's top check returns the
            // stopped answer.
            if (reply.content.empty() && reply.reasoning.empty()) {
                // Sent again without using budget, but not forever.
                if (!stop_flag_->load() && ++empty_replies > kMaxEmptyReplyRetries) {
                    // This throw is caught by the std::exception handler below. There, without a
                    // recorder, it becomes a stored "[Error: ...]" answer.
                    if (!policy.record_model_failure) throw std::runtime_error(kEmptyReplyError);
                    // Reported like a failed call, but there is no call to record.
                    if (logger_) logger_->error("Error in streaming: {}", kEmptyReplyError);
                    turn.Emit("agent.message_end", {{"error", kEmptyReplyError}});
                    return AgentResponse{std::make_shared<AssistantMessage>(kEmptyReplyError, "error")};
                }
                continue;
            }

            // A thinking block comes first when there is reasoning, then the text.
            auto answer = std::make_shared<AssistantMessage>();
            if (!reply.reasoning.empty()) answer->content.push_back(ContentBlock::Thinking(reply.reasoning));
            if (!reply.content.empty()) answer->content.push_back(ContentBlock::Text(reply.content));
            answer->status = "complete";
            answer->trace_id = trace_id;
            answer->usage = reply.ToUsage();

            // A stop that lands during the final stream: with record_stops, the partial answer is
            // stored as incomplete, followed by an interruption line, and the answer is returned.
            // Without record_stops, the reply is dropped for the stopped text.
            if (stop_flag_->load()) {
                if (!policy.record_stops) return stopped_or_refused(turn);
                answer->status = "incomplete";
                append_transcript(turn, answer);
                append_transcript(turn, std::make_shared<AssistantMessage>(kInterruptedByUser, "incomplete"));
                turn.Emit("agent.message_end", {{"error", kInterruptedByUser}});
                return AgentResponse{std::move(answer)};
            }
            return finish(turn, std::move(answer), false);
        } catch (const StorageError& e) {
            return storage_failure(turn, e);
        } catch (const ProviderError& e) {
            // Recovery may shrink the request's messages and retries without using budget.
            // overflow_attempts is passed so the helper can limit repeated retries.
            if (recover_from_context_overflow(e, overflow_attempts, turn.request.messages, system_prompt, logger_,
                                              "Streaming ")) {
                continue;
            }
            // With a recorder, the failure is recorded by it and not by finish. The returned
            // message carries the raw error text, without the "[Error: ...]" wrapper.
            if (record_model_failure(turn, e)) {
                // A provider's error quotes what the endpoint answered.
                if (logger_) logger_->error("Error in streaming: {}", EscapedForLog(e.what()));
                turn.Emit("agent.message_end", {{"error", e.what()}});
                return AgentResponse{std::make_shared<AssistantMessage>(e.what(), "error")};
            }
            failure = std::make_shared<AssistantMessage>(
                e.kind == ProviderErrorKind::ContextOverflow ? kContextOverflowAnswer
                                                             : std::string("[Error: ") + e.what() + "]",
                "error");
        } catch (const std::exception& e) {
            // Under a recorder policy, any other failure leaves the turn to its caller.
            if (policy.record_model_failure) throw;
            failure = std::make_shared<AssistantMessage>(std::string("[Error: ") + e.what() + "]", "error");
        }

        // The common exit for unrecorded failures: the error is logged, tagged with the last trace
        // id, and stored as an error answer through finish.
        if (logger_) logger_->error("{}", EscapedForLog(failure->GetTextContent()));
        if (!turn.last_trace_id.empty()) failure->trace_id = turn.last_trace_id;
        return finish(turn, std::move(failure), true);
    }
}

// A turn without events or a return value: its answer exists only in the transcript. A failure is
// thrown to the caller. The budget is fixed, and nobody is asked to continue.
void AgentLoop::ProcessMessage(const std::string& user_message, const std::vector<MessagePtr>& history,
                               const std::string& system_prompt, const std::string& model) {
    RunningMark running(turn_running_);
    const TurnLoopPolicy& policy = turn_policy();
    // An empty callback, so this turn's events reach no receiver.
    static const AgentEventCallback kNoEvents;
    Turn turn(kNoEvents, policy.conversation_ids ? RandomHexString(32) : std::string());
    if (logger_) logger_->debug("Processing message");
    begin_turn();

    turn.model = resolve_model(model);
    prepare_request(turn, history, user_message, system_prompt, false);

    const int budget = compute_iteration_budget(turn.model.entry);
    int overflow_attempts = 0;
    CancelPredicate is_cancelled;
    if (policy_->cancellable_transfers) is_cancelled = [flag = stop_flag_] { return flag->load(); };
    // A stop stores the plain-turn stopped text as an incomplete message and ends the turn without
    // an event.
    const auto stopped = [&] {
        append_transcript(turn,
                          stored_form(std::make_shared<AssistantMessage>(policy.plain_turn_stopped_text, "incomplete")));
    };

    // iteration grows only after a call returns, so overflow retries are free. Empty replies and
    // tool rounds each use one iteration.
    for (int iteration = 0; iteration < budget;) {
        if (stop_flag_->load()) return stopped();
        const std::string trace_id = RandomHexString(32);
        turn.last_trace_id = trace_id;
        ChatCompletionResponse reply;
        try {
            reply = turn.model.provider->ChatCompletion(turn.request, request_headers(turn, trace_id), is_cancelled);
        } catch (const ProviderError& e) {
            if (recover_from_context_overflow(e, overflow_attempts, turn.request.messages, system_prompt, logger_,
                                              "")) {
                continue;
            }
            // The failure is recorded when a recorder exists and is rethrown either way.
            record_model_failure(turn, e);
            throw;
        }
        ++iteration;
        // A reply that arrives after a stop is dropped, tool calls included.
        if (stop_flag_->load()) return stopped();

        // Unlike the streaming turn, calls run here whatever the finish reason.
        if (!reply.tool_calls.empty()) {
            const Usage usage = UsageOf(reply);
            run_tool_round(turn, reply.reasoning_content, reply.content, reply.tool_calls, trace_id, &usage);
            continue;
        }
        if (policy.trim_answer) {
            reply.content = TrimWhitespace(reply.content);
            reply.reasoning_content = TrimWhitespace(reply.reasoning_content);
        }
        // An empty reply is no answer: it uses up an iteration.
        if (reply.content.empty() && reply.reasoning_content.empty()) continue;

        auto answer = std::make_shared<AssistantMessage>();
        if (!reply.reasoning_content.empty()) answer->content.push_back(ContentBlock::Thinking(reply.reasoning_content));
        if (!reply.content.empty()) answer->content.push_back(ContentBlock::Text(reply.content));
        answer->trace_id = trace_id;
        answer->usage = UsageOf(reply);
        append_transcript(turn, stored_form(answer));
        return;
    }
    // A stop raised during the last round still ends as stopped. Otherwise the spent budget is an
    // error: with a budget of 3 and three empty replies, the message reads "after 3 iterations".
    if (stop_flag_->load()) return stopped();
    throw std::runtime_error("Failed to get valid response after " + std::to_string(budget) + " iterations");
}

}  // namespace orvex
