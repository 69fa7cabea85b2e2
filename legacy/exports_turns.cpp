// liborvex: turns by session key, stops, and the host's answers to a turn's
// approval and user-input requests.
#include <memory>
#include <string>
#include <vector>

#include "core/approval_decision.h"
#include "core/c_string_buffer.h"
#include "legacy/agent.h"
#include "legacy/context.h"
#include "legacy/event_envelope.h"
#include "legacy/exports_common.h"
#include "legacy/prompt_builder.h"
#include "legacy/session_key_store.h"
#include "orvex.h"

using namespace orvex;
using namespace orvex::legacy;

namespace {

// The agent of a key's agent id, or null after logging that there is none.
std::shared_ptr<Agent> find_agent(Context* ctx, const std::string& agent_id) {
    std::shared_ptr<Agent> agent = ctx->FindAgent(agent_id).agent;
    if (!agent) LogSdkError(ctx->logger, "Agent not found: " + agent_id);
    return agent;
}

// The key under which the agent keeps the session's loop: the store's form,
// so that a key spelt "agent:Ops:X" reaches the loop of "agent:ops:x".
std::string loop_key(const HostKey& key) { return make_session_key(key.key, "main"); }

// The frame of an export that hands something to a key's agent: the
// argument checks, the agent's lookup and the result mapping; `body` gets
// the agent and the key under which it keeps the session's loop.
template <typename Body>
orvex_result_t with_key_agent(Context* ctx, const char* session_key, Body&& body) {
    if (!ctx || !session_key) return ORVEX_ERR_INVALID_ARGUMENT;
    const std::optional<HostKey> key = ReadHostKey(ctx, session_key);
    if (!key) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx->logger, kMapOlderOther, [&]() -> orvex_result_t {
        const std::shared_ptr<Agent> agent = find_agent(ctx, key->agent_id);
        if (!agent) return ORVEX_ERR_INVALID_ARGUMENT;
        return body(*agent, loop_key(*key), key->key);
    });
}

ApprovalDecision decision_from(int32_t decision) {
    switch (decision) {
        case 0: return ApprovalDecision::Approved;
        case 2: return ApprovalDecision::Timeout;
        default: return ApprovalDecision::Denied;
    }
}

}  // namespace

extern "C" {

ORVEX_API orvex_result_t orvex_agent_process_message(orvex_context* handle, const char* session_key,
                                                     const char* message, const char* system_prompt,
                                                     const char* model, orvex_agent_response_t* out_response) {
    Context* ctx = FromHandle(handle);
    if (!ctx || !session_key || !message || !model || !out_response) return ORVEX_ERR_INVALID_ARGUMENT;
    const std::optional<HostKey> key = ReadHostKey(ctx, session_key);
    if (!key || !CheckUtf8(ctx, {message, system_prompt, model})) return ORVEX_ERR_INVALID_ARGUMENT;
    // Counted until this call returns: orvex_free stops the turn and waits.
    HostTurnScope turn(ctx->host_turns, key->key);
    if (!turn.entered()) {
        LogSdkError(ctx->logger, "The context is being freed");
        return ORVEX_ERR_INVALID_ARGUMENT;
    }
    return GuardExport(ctx->logger, kMapOlderSession, [&]() -> orvex_result_t {
        const AgentShare share = ctx->FindAgent(key->agent_id);
        if (!share.agent) {
            LogSdkError(ctx->logger, "Agent not found: " + key->agent_id);
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        if (!share.sessions) {
            LogSdkError(ctx->logger, "Session manager not found for agent: " + key->agent_id);
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        const std::optional<SessionHandle> session = share.sessions->GetSession(key->key);
        if (!session) {
            LogSdkError(ctx->logger, "Session not found: " + key->key);
            return ORVEX_ERR_INVALID_ARGUMENT;
        }

        // The history is what the transcript held before this message.
        std::vector<MessagePtr> history;
        for (TranscriptEntry& entry : share.sessions->LoadHistory(key->key, -1)) {
            if (entry.message) history.push_back(std::move(entry.message));
        }
        ChatEventForwarder forwarder(
            [ctx](const std::string& type, const nlohmann::json& envelope) { EmitEvent(ctx, type, envelope); },
            &ctx->event_sequence, key->agent_id, key->key);
        // A turn whose messages cannot be stored ends with "error" as its stop
        // reason and why as its content; without its message it does not run.
        std::string unstored;
        std::string why;
        if (!share.sessions->AppendText(key->key, "user", message, std::nullopt, &why)) {
            unstored = TranscriptWriteError(why).what();
            forwarder.forward_chat_event(AgentEvent{"agent.message_end", {{"error", unstored}}});
        } else {
            const std::string system = (system_prompt && *system_prompt)
                                           ? std::string(system_prompt)
                                           : ctx->prompt_builder->BuildSystemPrompt(session->workspaceDir);
            const std::string user_text = ctx->prompt_builder->BuildUserContext(session->workspaceDir, message);
            try {
                share.agent->ProcessMessageStream(loop_key(*key), user_text, history, system, model, forwarder.sink());
            } catch (const TranscriptWriteError& e) {
                unstored = e.what();
            }
        }

        out_response->content = CopyToCString(unstored.empty() ? forwarder.content() : unstored);
        out_response->session_key = CopyToCString(key->key);
        out_response->total_tokens = 0;
        out_response->stop_reason = CopyToCString(unstored.empty() ? forwarder.stop_reason() : "error");
        ctx->logger->debug("Message processed in session: {}", key->key);
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_agent_stop(orvex_context* handle, const char* session_key) {
    Context* ctx = FromHandle(handle);
    return with_key_agent(ctx, session_key, [&](Agent& agent, const std::string& loop, const std::string& key) {
        agent.StopSession(loop);
        ctx->logger->debug("Agent stopped by session key: {}", key);
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_agent_stop_all(orvex_context* handle) {
    Context* ctx = FromHandle(handle);
    if (!ctx) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx->logger, kMapOlderOther, [&]() -> orvex_result_t {
        for (const std::shared_ptr<Agent>& agent : ctx->AllAgents()) agent->StopAllSessions();
        ctx->logger->debug("Agent stop requested for all sessions and all agents");
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_set_approval_response(orvex_context* handle, const char* session_key,
                                                     int32_t decision) {
    Context* ctx = FromHandle(handle);
    return with_key_agent(ctx, session_key, [&](Agent& agent, const std::string& loop, const std::string& key) {
        if (!agent.SetApprovalResponse(loop, decision_from(decision))) {
            LogSdkError(ctx->logger, "No pending approval request in target session");
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        ctx->logger->debug("Approval response set for session: {}", key);
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_set_tool_user_input(orvex_context* handle, const char* session_key,
                                                   const char* input) {
    Context* ctx = FromHandle(handle);
    if (!input || !CheckUtf8(ctx, {input})) return ORVEX_ERR_INVALID_ARGUMENT;
    return with_key_agent(ctx, session_key, [&](Agent& agent, const std::string& loop, const std::string& key) {
        if (!agent.SetToolUserInput(loop, input)) {
            LogSdkError(ctx->logger, "No pending tool user input request in target session");
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        ctx->logger->debug("Tool response set for session: {}", key);
        return ORVEX_OK;
    });
}

}  // extern "C"
