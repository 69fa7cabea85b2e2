// The tool rounds of a turn: announcing a reply's calls to the host and
// running them one after another through the registry's gate.
#include <exception>

#include "agent/agent_loop.h"
#include "agent/agent_loop_turn.h"
#include "core/session_manager.h"
#include "core/text_encoding.h"
#include "tools/tool_output.h"
#include "tools/tool_registry.h"

namespace orvex {

// Builds the "agent.tool_call" event from the call's id, name and raw arguments. When the policy
// flags unusable arguments, a call whose arguments failed to parse also carries is_error and the
// parse error. The need-user-response member is named by the policy's event keys and is true only
// when the registry has this tool marked user_response. With no registry it is false.
void AgentLoop::emit_tool_call(Turn& turn, const ToolCall& call) {
    const TurnLoopPolicy& policy = turn_policy();
    nlohmann::json data{{"id", call.id}, {"name", call.name}, {"input", call.arguments}};
    if (call.arguments_invalid && policy.flag_unusable_arguments) {
        data["is_error"] = true;
        data["error"] = call.parse_error;
    }
    bool user_response = false;
    if (tools_) {
        const auto found = tools_->FindTool(call.name);
        user_response = found.second && found.second->user_response;
    }
    data[policy_->event_keys.need_user_response] = user_response;
    // The host may answer the question as soon as it sees this event.
    if (user_response && !call.arguments_invalid) {
        if (host_waits_) {
            host_waits_->AnnounceUserInput(call.name);
        } else {
            announce_user_input(call.id);
        }
    }
    turn.Emit("agent.tool_call", std::move(data));
}

// Assembles the assistant message for a reply that asked for tools: a thinking block, then a text
// block, then one tool-call block per call in the reply's order. Empty reasoning or content adds
// no block. Under the batched policy every call is announced here up front; under one-by-one
// announcement execute_tool_calls announces each call just before it runs. Nothing is executed
// here.
std::shared_ptr<AssistantMessage> AgentLoop::handle_tool_call_turn(Turn& turn, const std::string& reasoning,
                                                                   const std::string& content,
                                                                   const std::vector<ToolCall>& calls) {
    if (logger_) logger_->debug("LLM requested {} tool calls", calls.size());
    auto message = std::make_shared<AssistantMessage>();
    if (!reasoning.empty()) message->content.push_back(ContentBlock::Thinking(reasoning));
    if (!content.empty()) message->content.push_back(ContentBlock::Text(content));

    const bool one_by_one = turn_policy().announce_calls_one_by_one;
    for (const ToolCall& call : calls) {
        if (!one_by_one) emit_tool_call(turn, call);
        message->content.push_back(ContentBlock::ToolCallBlock(call.id, call.name, call.arguments));
    }
    message->status = "complete";
    return message;
}

// Runs the calls strictly in order and makes one result message per call it reaches, each paired
// with an "agent.tool_result" event. Results can be fewer than calls: with three calls and a stop
// set during the first, the second is never reached and only one result comes back.
std::vector<std::shared_ptr<ToolResultMessage>> AgentLoop::execute_tool_calls(Turn& turn,
                                                                              const std::vector<ToolCall>& calls,
                                                                              const std::string& qualified_name) {
    std::vector<std::shared_ptr<ToolResultMessage>> results;
    results.reserve(calls.size());
    // An error result is both emitted with is_error true and stored flagged as an error, so the
    // host and the transcript agree.
    const auto fail = [&](const ToolCall& call, const std::string& content) {
        turn.Emit("agent.tool_result", {{"tool_call_id", call.id}, {"content", content}, {"is_error", true}});
        results.push_back(std::make_shared<ToolResultMessage>(call.id, call.name, content, true));
    };

    const bool one_by_one = turn_policy().announce_calls_one_by_one;
    for (const ToolCall& call : calls) {
        // This check comes before the stop check, so a malformed call met before the loop sees the
        // stop still gets its error result.
        if (call.arguments_invalid) {
            if (one_by_one) emit_tool_call(turn, call);
            if (logger_) {
                logger_->error("Skipping tool execution for {} (id={}): {}", EscapedForLog(call.name, kLoggedNameBytes),
                               EscapedForLog(call.id, kLoggedNameBytes), EscapedForLog(call.parse_error));
            }
            fail(call, "Error: " + call.parse_error);
            continue;
        }
        // A stop seen before a runnable call ends the round, and none of the remaining calls gets
        // a result.
        if (stop_flag_->load()) break;
        if (one_by_one) emit_tool_call(turn, call);

        try {
            // The context carries copies of stop_flag_ inside its lambdas for cancellation, plus
            // approval and user-input hooks tied to this turn.
            ToolRegistry::ToolContext context;
            context.agent_id = agent_id_;
            context.session_id = session_id_;
            context.workspace_dir = workspace_dir_;
            context.is_cancelled = [flag = stop_flag_] { return flag->load(); };
            context.model = qualified_name;
            context.tool_call_id = call.id;
            // turn is captured by reference, so this hook may only be called while this
            // execute_tool_calls call is running.
            context.request_approval = [this, &turn](const ApprovalRequest& request) {
                return emit_approval_event(turn, request);
            };
            // With host_waits_, the wait is keyed by tool name and cancelled by the stop flag;
            // otherwise it is keyed by the call id through wait_for_user_input.
            context.request_user_input = [this](const std::string& tool_name, const std::string& tool_call_id) {
                if (host_waits_) {
                    return host_waits_->WaitForUserInput(tool_name, [flag = stop_flag_] { return flag->load(); });
                }
                return wait_for_user_input(tool_name, tool_call_id);
            };
            context.session_manager = sessions_;
            context.session_key_history = session_key_history_;
            context.allowed_tools = config_.allowed_tools;
            context.is_subagent = config_.is_subagent;
            context.confinement = confinement_;

            // With no registry the call fails like an unknown tool, through the catch below, and
            // still gets an error result.
            if (!tools_) throw std::runtime_error("Tool not found: " + call.name);
            // Whatever a tool passes on from outside (a file, a program, a
            // server) reaches the event and the transcript as UTF-8.
            std::string output =
                truncate_tool_output(Utf8OrWindows1252(tools_->Execute(context, call.name, call.arguments, false)));
            // The output is converted to UTF-8 and truncated before the event is emitted, so the
            // event and the result message carry the same text.
            turn.Emit("agent.tool_result", {{"tool_call_id", call.id}, {"content", output}});
            if (logger_) logger_->debug("Tool execution successful");
            results.push_back(std::make_shared<ToolResultMessage>(call.id, call.name, std::move(output), false));
        } catch (const std::exception& e) {
            // The error may quote the command, its output or a peer's reply.
            if (logger_) logger_->error("Tool execution failed: {}", EscapedForLog(e.what()));
            // The exception text is converted the same way as tool output, so an error result is
            // UTF-8 as well.
            fail(call, "Error: " + Utf8OrWindows1252(e.what()));
        }
        // Whatever is left for this call is dropped, whether an announcement or an early answer,
        // so a late answer cannot land in a later wait.
        withdraw_user_input(call.id);
        if (host_waits_) host_waits_->WithdrawUserInput();
    }
    // Calls left unrun by a stop no longer take answers.
    for (const ToolCall& call : calls) withdraw_user_input(call.id);
    // This also covers a loop that broke on a stop before reaching a call's own withdrawal.
    if (host_waits_) host_waits_->WithdrawUserInput();
    return results;
}

// Hands the wait to host_waits_ when present, else to the approvals manager keyed by the tool call
// id and session. Both are given announce, to run once the wait is registered, and the stop flag
// as cancellation. By policy, the event names either the agent and session or the tool call.
ApprovalDecision AgentLoop::emit_approval_event(Turn& turn, const ApprovalRequest& request) {
    // The event goes out once the wait is registered, so an answer given at
    // once (even from inside the host's handler) is heard.
    const auto announce = [&] {
        nlohmann::json data{{"command", request.text}};
        if (turn_policy().approval_names_session) {
            data["agent_id"] = agent_id_;
            data["session_key"] = session_id_;
        } else {
            data["tool_call_id"] = request.tool_call_id;
        }
        // The command's text need not show that approving it lifts the
        // confinement; ordinary approvals carry no such member.
        if (request.unconfined) data["unconfined"] = true;
        turn.Emit("agent.approval", std::move(data));
    };
    const auto stopped = [flag = stop_flag_] { return flag->load(); };
    if (host_waits_) return host_waits_->RequestApproval(request.text, announce, stopped);
    return approvals_->RequestApproval(request.tool_call_id, request.text, session_id_, announce, stopped);
}

// Registers a wait keyed by the call id. The on_registered step takes any entry
// SetToolUserResponse left in announced_inputs_ and erases it even when it holds no answer, so
// later answers go straight to the manager. If it holds an early answer, that answer is then
// delivered into the now-registered wait.
std::string AgentLoop::wait_for_user_input(const std::string& tool_name, const std::string& tool_call_id) {
    return user_responses_->WaitForResponse(
        tool_call_id, tool_name, session_id_, [flag = stop_flag_] { return flag->load(); },
        [this, &tool_call_id] {
            std::optional<std::string> early;
            {
                std::lock_guard<std::mutex> lock(announced_mutex_);
                auto it = announced_inputs_.find(tool_call_id);
                if (it == announced_inputs_.end()) return;
                early = std::move(it->second);
                announced_inputs_.erase(it);
            }
            if (early) user_responses_->SetToolResponse(tool_call_id, *early);
        });
}

// operator[] inserts an empty slot for the id, or keeps an existing one. This marks the call as
// able to take an answer before its wait exists.
void AgentLoop::announce_user_input(const std::string& tool_call_id) {
    std::lock_guard<std::mutex> lock(announced_mutex_);
    announced_inputs_[tool_call_id];
}

void AgentLoop::withdraw_user_input(const std::string& tool_call_id) {
    std::lock_guard<std::mutex> lock(announced_mutex_);
    announced_inputs_.erase(tool_call_id);
}

bool AgentLoop::SetApprovalResponse(const std::string& tool_call_id, ApprovalDecision decision) {
    return approvals_->SetApprovalResponse(tool_call_id, decision);
}

// While the call is announced but not yet waiting, the answer is kept in announced_inputs_ and
// true is returned. Once the wait has taken the announcement, the answer goes to the response
// manager, which returns false when no wait is pending for the id.
bool AgentLoop::SetToolUserResponse(const std::string& tool_call_id, const std::string& response) {
    {
        std::lock_guard<std::mutex> lock(announced_mutex_);
        auto it = announced_inputs_.find(tool_call_id);
        if (it != announced_inputs_.end()) {
            it->second = response;  // a later answer replaces one not yet taken
            if (logger_) {
                logger_->info("Tool response set for tool_call_id {} (session {})",
                              EscapedForLog(tool_call_id, kLoggedNameBytes), session_id_);
            }
            return true;
        }
    }
    return user_responses_->SetToolResponse(tool_call_id, response);
}

}  // namespace orvex
