// One turn of a session: model calls, tool rounds, the iteration budget and
// the final answer.
#include "agent/agent_loop.h"

#include <exception>
#include <stdexcept>

#include "agent/agent_loop_turn.h"
#include "core/session_manager.h"
#include "core/utils.h"
#include "providers/failover_resolver.h"
#include "providers/provider_error.h"
#include "providers/provider_registry.h"
#include "providers/transfer_cache.h"
#include "tools/tool_registry.h"

namespace orvex {

namespace {

constexpr const char* kContextOverflowAnswer =
    "[Error: Context overflow. Unable to process the request due to model context window limitations.]";
constexpr const char* kEmptyReplyError = "Model returned an empty response";

// Marks a loop busy for the span of one call.
class RunningMark {
  public:
    explicit RunningMark(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
    ~RunningMark() { flag_.store(false); }
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

  private:
    std::atomic<bool>& flag_;
};

}  // namespace

AgentLoop::AgentLoop(std::string agent_id, std::string session_id, std::string workspace_dir, AgentConfig config,
                     std::shared_ptr<ToolRegistry> tools, const EngineServices& services)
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
      transfer_(std::make_unique<TransferCache>()) {
    if (!policy_) throw std::invalid_argument("AgentLoop requires an EnginePolicy");
}

AgentLoop::~AgentLoop() = default;

void AgentLoop::SetStopCheck(std::function<bool()> check) {
    std::lock_guard<std::mutex> lock(stop_check_mutex_);
    stop_check_ = std::move(check);
}

void AgentLoop::handle_stream_delta(Turn& turn, const ChatCompletionResponse& chunk) {
    if (stop_flag_->load()) return;
    turn.stream.Apply(chunk, [&turn](const char* type, nlohmann::json data) { turn.Emit(type, std::move(data)); });
}

void AgentLoop::append_transcript(const Turn& turn, const MessagePtr& message) {
    if (!sessions_) return;
    TranscriptEntry entry;
    entry.conversation_id = turn.conversation_id;
    entry.message = message;
    sessions_->AppendMessage(session_id_, entry);
}

AgentResponse AgentLoop::finish(Turn& turn, std::shared_ptr<AssistantMessage> message, bool with_error) {
    append_transcript(turn, message);
    nlohmann::json data = nlohmann::json::object();
    if (with_error) data["error"] = message->GetTextContent();
    turn.Emit("agent.message_end", std::move(data));
    return AgentResponse{std::move(message)};
}

AgentResponse AgentLoop::stopped_or_refused(Turn& turn) {
    auto message = std::make_shared<AssistantMessage>(stop_flag_->load() ? kInterruptedByUser : kMaxIterationsReached,
                                                      "incomplete");
    if (!turn.last_trace_id.empty()) message->trace_id = turn.last_trace_id;
    return finish(turn, std::move(message), true);
}

AgentResponse AgentLoop::ProcessMessageStream(const std::string& user_message, const std::vector<MessagePtr>& history,
                                              const std::string& system_prompt, const std::string& model,
                                              const AgentEventCallback& on_event) {
    RunningMark running(turn_running_);
    Turn turn(on_event, RandomHexString(32));
    if (logger_) logger_->debug("Processing message (streaming)");
    stop_flag_->exchange(false);
    {
        std::lock_guard<std::mutex> lock(stop_check_mutex_);
        if (stop_check_ && stop_check_()) stop_flag_->store(true);
    }

    turn.model = resolve_model(model);
    const ModelEntry& entry = turn.model.entry;

    std::vector<MessagePtr> prepared = compact_history(history, config_, logger_, "streaming ");
    prepared = apply_context_guard(prepared, user_message, system_prompt, config_, entry, logger_, "Streaming ",
                                   kContextGuardNote);
    turn.request.messages = answer_unanswered_tool_calls(prepared);
    turn.request.model = turn.model.model_id;
    turn.request.temperature = entry.temperature;
    turn.request.max_tokens = entry.max_tokens;
    if (tools_) set_request_tools(turn.request, build_tool_schemas(*tools_, config_));
    turn.request.tool_choice_auto = true;
    turn.request.transfer = transfer_.get();

    turn.Emit("agent.message_start", {{"status", "started"}});

    int budget = compute_iteration_budget(entry);
    int iteration = 0;
    int overflow_attempts = 0;
    int empty_replies = 0;
    // Without cancellable transfers a stop lands once the model call returns.
    CancelPredicate is_cancelled;
    if (policy_->cancellable_transfers) is_cancelled = [flag = stop_flag_] { return flag->load(); };
    const DeltaHandler on_delta = [this, &turn](const ChatCompletionResponse& chunk) {
        handle_stream_delta(turn, chunk);
    };

    while (true) {
        if (stop_flag_->load()) return stopped_or_refused(turn);

        if (iteration >= budget) {
            const std::string approval_id = "max_iterations_reached_" + RandomHexString(8);
            const ApprovalDecision decision =
                approvals_->RequestApproval(approval_id, kMaxIterationsQuestion, session_id_, [&] {
                    turn.EmitDirect("agent.approval",
                                    {{"command", kMaxIterationsQuestion}, {"tool_call_id", approval_id}});
                });
            if (decision != ApprovalDecision::Approved) return stopped_or_refused(turn);
            budget += compute_iteration_budget(entry);
        }

        std::shared_ptr<AssistantMessage> failure;
        try {
            const std::string trace_id = RandomHexString(32);
            turn.last_trace_id = trace_id;
            const std::vector<std::string> headers{
                "X-SESSION-ID: " + session_id_, "X-CONVERSATION-ID: " + turn.conversation_id,
                "X-TRACE-ID: " + trace_id, "X-MODEL-NAME: " + turn.request.model};
            turn.stream.Reset();

            turn.model.provider->ChatCompletionStream(turn.request, on_delta, headers, is_cancelled);

            StreamAccumulator& reply = turn.stream;
            if (logger_) {
                logger_->debug("Token usage (stream): prompt={} completion={} cached={}", reply.prompt_tokens,
                               reply.completion_tokens, reply.cached_tokens);
            }

            if (reply.finish_reason == "tool_calls" && !reply.tool_calls.empty()) {
                empty_replies = 0;
                const std::vector<ToolCall> calls = std::move(reply.tool_calls);
                auto message = handle_tool_call_turn(turn, reply.reasoning, reply.content, calls);
                message->trace_id = trace_id;
                message->usage = reply.ToUsage();
                turn.request.messages.push_back(message);
                append_transcript(turn, message);

                const auto results = execute_tool_calls(turn, calls, turn.model.qualified_name);
                for (const auto& result : results) {
                    turn.request.messages.push_back(result);
                    append_transcript(turn, result);
                }
                ++iteration;
                continue;
            }

            if (reply.content.empty() && reply.reasoning.empty()) {
                // Sent again without using budget, but not forever.
                if (!stop_flag_->load() && ++empty_replies > kMaxEmptyReplyRetries) {
                    throw std::runtime_error(kEmptyReplyError);
                }
                continue;
            }

            auto answer = std::make_shared<AssistantMessage>();
            if (!reply.reasoning.empty()) answer->content.push_back(ContentBlock::Thinking(reply.reasoning));
            if (!reply.content.empty()) answer->content.push_back(ContentBlock::Text(reply.content));
            answer->status = "complete";
            answer->trace_id = trace_id;
            answer->usage = reply.ToUsage();

            if (stop_flag_->load()) {
                answer->status = "incomplete";
                append_transcript(turn, answer);
                append_transcript(turn, std::make_shared<AssistantMessage>(kInterruptedByUser, "incomplete"));
                turn.Emit("agent.message_end", {{"error", kInterruptedByUser}});
                return AgentResponse{std::move(answer)};
            }
            return finish(turn, std::move(answer), false);
        } catch (const ProviderError& e) {
            if (recover_from_context_overflow(e, overflow_attempts, turn.request.messages, system_prompt, logger_,
                                              "Streaming ")) {
                continue;
            }
            failure = std::make_shared<AssistantMessage>(
                e.kind == ProviderErrorKind::ContextOverflow ? kContextOverflowAnswer
                                                             : std::string("[Error: ") + e.what() + "]",
                "error");
        } catch (const std::exception& e) {
            failure = std::make_shared<AssistantMessage>(std::string("[Error: ") + e.what() + "]", "error");
        }

        if (logger_) logger_->error("{}", failure->GetTextContent());
        if (!turn.last_trace_id.empty()) failure->trace_id = turn.last_trace_id;
        return finish(turn, std::move(failure), true);
    }
}

}  // namespace orvex
