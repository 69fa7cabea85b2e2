// The session exports of the C interface: thin shells over the session
// manager and the main agent's turn hooks.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "capi/context.h"
#include "capi/export_guard.h"
#include "capi/turn_hooks.h"
#include "core/c_string_buffer.h"
#include "core/host_text.h"
#include "core/json_util.h"
#include "core/session_manager.h"
#include "core/text_encoding.h"
#include "platform/file.h"
#include "confinement/session_confinement.h"

namespace fs = std::filesystem;
using namespace orvex;

namespace {

constexpr const char* kAgentMissing = "Agent not initialized";

// The session manager the main agent works on, or null without a main agent.
SessionManager* SessionsLocked(orvex_context* ctx) REQUIRES(ctx->mutex) {
    return ctx->main_agent ? ctx->session_manager.get() : nullptr;
}

SessionInfo RequireSession(SessionManager& sessions, const std::string& id) {
    auto info = sessions.GetSession(id);
    if (!info) throw std::invalid_argument("Session not found: " + id);
    return *info;
}

// Runs `body` with the main agent's session manager under the context lock,
// which is held for the whole call; -2 without a main agent.
template <typename Body>
orvex_result_t WithSessions(orvex_context* ctx, const char* missing, const ResultMapping& mapping, Body&& body) {
    return GuardExport(ctx, mapping, [&] {
        orvex::MutexLock lock(ctx->mutex);
        SessionManager* sessions = SessionsLocked(ctx);
        if (!sessions) {
            LogSdkError(ctx, missing);
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        return body(*sessions);
    });
}

// Runs `body` with the turn hooks and the session manager, copied under the
// context lock and used without it, so the agent may work at length. -2 when
// no agent can serve `hook`.
template <typename Hook, typename Body>
orvex_result_t WithTurnHooks(orvex_context* ctx, Hook TurnHooks::*hook, const ResultMapping& mapping, Body&& body) {
    return GuardExport(ctx, mapping, [&] {
        std::shared_ptr<TurnHooks> hooks;
        std::shared_ptr<SessionManager> sessions;
        {
            orvex::MutexLock lock(ctx->mutex);
            if (ctx->main_agent && ctx->turn_hooks && (*ctx->turn_hooks).*hook) {
                hooks = ctx->turn_hooks;
                sessions = ctx->session_manager;
            }
        }
        if (!hooks || !sessions) {
            LogSdkError(ctx, "Agent or session manager not initialized");
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        return body(*hooks, *sessions);
    });
}

// {"sessions":[{"displayName",...,"workspaceDir"}]} with members in byte
// order, written from the session records straight into the text handed to
// the host: listing thousands of sessions through copies or JSON trees costs
// more than the listing itself.
char* SessionListDocument(SessionManager& sessions, const std::function<bool(std::string_view)>& hides) {
    CStringBuffer out(4096);
    out.Append("{\"sessions\":[");
    bool first = true;
    sessions.VisitSessions([&](const SessionView& info) {
        if (hides && hides(info.id)) return;
        out.Append(first ? "{\"displayName\":" : ",{\"displayName\":");
        first = false;
        out.AppendJsonString(info.title);
        out.Append(",\"expertId\":");
        out.AppendJsonString(info.expert_id);
        out.Append(",\"model\":");
        out.AppendJsonString(info.model);
        out.Append(",\"sessionId\":");
        out.AppendJsonString(info.id);
        out.Append(",\"status\":");
        out.AppendJsonString(info.status);
        out.Append(",\"updatedAt\":");
        out.AppendInt(info.updated_at);
        out.Append(",\"workspaceDir\":");
        out.AppendJsonString(info.cwd.native());
        out.Append('}');
    });
    out.Append("]}");
    return out.Release();
}

static_assert(static_cast<int>(ApprovalDecision::Approved) == ORVEX_APPROVAL_APPROVED &&
              static_cast<int>(ApprovalDecision::Denied) == ORVEX_APPROVAL_DENIED &&
              static_cast<int>(ApprovalDecision::Timeout) == ORVEX_APPROVAL_TIMEOUT &&
              static_cast<int>(ApprovalDecision::Pending) == ORVEX_APPROVAL_PENDING);

// Hosts send any int; only the two named answers other than a denial count.
ApprovalDecision DecisionFromHost(int decision) {
    if (decision == ORVEX_APPROVAL_APPROVED) return ApprovalDecision::Approved;
    if (decision == ORVEX_APPROVAL_TIMEOUT) return ApprovalDecision::Timeout;
    return ApprovalDecision::Denied;
}

}  // namespace

extern "C" {

ORVEX_API orvex_result_t orvex_session_create(orvex_context* ctx, const char* display_name,
                                              const char* workspace_dir, char** out_session_id) {
    if (!ctx || !out_session_id) return ORVEX_ERR_INVALID_ARGUMENT;
    if (!HostTextsAreUtf8(ctx->logger, {{"Display name", display_name}, {"Workspace directory", workspace_dir}})) {
        return ORVEX_ERR_INVALID_ARGUMENT;
    }
    return WithSessions(ctx, kAgentMissing, kMapSession, [&](SessionManager& sessions) {
        const std::string title = display_name ? display_name : "";
        // A relative folder is the host's word for a place under the base
        // directory; the host process's own working directory means nothing
        // to the engine and may change under it.
        const fs::path workspace = (workspace_dir && *workspace_dir)
                                       ? fs::absolute(ctx->base_dir / fs::path(std::string(workspace_dir)))
                                       : ctx->workspace_dir;
        // The base directory may come from HOME, which is not the host's text.
        if (!HostTextsAreUtf8(ctx->logger, {{"Workspace directory", workspace.c_str()}})) {
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        try {
            CreatePrivateDirectories(workspace);
        } catch (const fs::filesystem_error& e) {
            LogSdkError(ctx, "Failed to create session workspace: " + e.code().message());
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        SessionInfo info = sessions.CreateSession(title, workspace);
        *out_session_id = CopyToCString(info.id);
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_session_destroy(orvex_context* ctx, const char* session_id) {
    if (!ctx || !session_id) return ORVEX_ERR_INVALID_ARGUMENT;
    if (!HostTextsAreUtf8(ctx->logger, {{"Session id", session_id}})) return ORVEX_ERR_INVALID_ARGUMENT;
    std::shared_ptr<orvex::ConfinementRegistry> confinement;
    std::shared_ptr<TurnHooks> hooks;
    const orvex_result_t result = WithSessions(ctx, kAgentMissing, kMapSession, [&](SessionManager& sessions) {
        // Taken first: whatever the store answers (a process a command left
        // may hold a lock on it), that process ends with the session.
        confinement = ctx->confinement;
        RequireSession(sessions, session_id);
        sessions.DeleteSession(session_id);
        if (ctx->logger) ctx->logger->info("Session deleted: {}", session_id);
        hooks = ctx->turn_hooks;
        return ORVEX_OK;
    });
    // Without the context lock: ending what the session's commands left
    // running, removing its folder and letting go of its loop (which would
    // otherwise keep the model connection until orvex_free) may take seconds.
    if (!confinement && !hooks) return result;
    return GuardExport(ctx, kMapSession, [&] {
        if (confinement) confinement->DiscardSession(session_id);
        if (result == ORVEX_OK && hooks && hooks->release_session) hooks->release_session(session_id);
        return result;
    });
}

ORVEX_API orvex_result_t orvex_session_rename(orvex_context* ctx, const char* session_id,
                                              const char* display_name) {
    if (!ctx || !session_id || !display_name) return ORVEX_ERR_INVALID_ARGUMENT;
    if (!HostTextsAreUtf8(ctx->logger, {{"Session id", session_id}, {"Display name", display_name}})) {
        return ORVEX_ERR_INVALID_ARGUMENT;
    }
    return WithSessions(ctx, kAgentMissing, kMapSession, [&](SessionManager& sessions) {
        RequireSession(sessions, session_id);
        // Deleted elsewhere since it was looked up: it stays deleted.
        if (!sessions.UpdateSessionTitle(session_id, display_name)) {
            throw std::invalid_argument(std::string("Session not found: ") + session_id);
        }
        if (ctx->logger) ctx->logger->info("Session display name updated: {}", session_id);
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_session_list(orvex_context* ctx, char** out_json) {
    if (!ctx || !out_json) return ORVEX_ERR_INVALID_ARGUMENT;
    return WithSessions(ctx, "Session manager not initialized", kMapAlwaysSession,
                        [&](SessionManager& sessions) {
        static const std::function<bool(std::string_view)> kListAll;
        if (ctx->turn_hooks && ctx->turn_hooks->refresh_hidden) ctx->turn_hooks->refresh_hidden();
        *out_json = SessionListDocument(sessions, ctx->turn_hooks ? ctx->turn_hooks->hides_session : kListAll);
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_session_get_history(orvex_context* ctx, const char* session_id, int limit,
                                                   char** out_json) {
    if (!ctx || !session_id || !out_json) return ORVEX_ERR_INVALID_ARGUMENT;
    if (!HostTextsAreUtf8(ctx->logger, {{"Session id", session_id}})) return ORVEX_ERR_INVALID_ARGUMENT;
    return WithSessions(ctx, kAgentMissing, kMapSession, [&](SessionManager& sessions) {
        RequireSession(sessions, session_id);
        nlohmann::json history = nlohmann::json::array();
        for (const auto& entry : sessions.LoadHistory(session_id, limit)) history.push_back(entry.ToJson());
        *out_json = CopyToCString(DumpJson(history));
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_session_process_message(orvex_context* ctx, const char* session_id,
                                                       const char* message, const char* model,
                                                       const char* expert_id, const char* custom_system,
                                                       orvex_message_result_t* out_result) {
    if (!ctx || !session_id || !message || !model || !out_result) return ORVEX_ERR_INVALID_ARGUMENT;
    // The message and system text go into the transcript and the request;
    // the model and expert id are stored with the session and listed later.
    if (!HostTextsAreUtf8(ctx->logger, {{"Session id", session_id},
                                        {"Message", message},
                                        {"Model", model},
                                        {"Expert id", expert_id},
                                        {"System text", custom_system}})) {
        return ORVEX_ERR_INVALID_ARGUMENT;
    }
    // Counted until this call returns: orvex_free stops the turn and waits.
    HostTurnScope turn(ctx->host_turns, session_id);
    if (!turn.entered()) {
        LogSdkError(ctx, "The context is being freed");
        return ORVEX_ERR_INVALID_ARGUMENT;
    }
    return WithTurnHooks(ctx, &TurnHooks::process_message, kMapSession,
                         [&](TurnHooks& hooks, SessionManager& sessions) {
        const std::string expert = expert_id ? expert_id : "";
        const std::string system_text = custom_system ? custom_system : "";
        RequireSession(sessions, session_id);
        auto answer = hooks.process_message(session_id, message, model, expert, system_text);
        if (!answer) throw std::runtime_error("Turn ended without an answer");

        out_result->text = CopyToCString(answer->GetTextContent());
        out_result->session_id = CopyToCString(session_id);
        out_result->total_tokens = answer->usage ? answer->usage->total_tokens : 0;
        out_result->status = CopyToCString(answer->status);
        if (ctx->logger) ctx->logger->debug("Message processed in session: {}", session_id);
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_session_stop(orvex_context* ctx, const char* session_id) {
    if (!ctx || !session_id) return ORVEX_ERR_INVALID_ARGUMENT;
    if (!HostTextsAreUtf8(ctx->logger, {{"Session id", session_id}})) return ORVEX_ERR_INVALID_ARGUMENT;
    return WithTurnHooks(ctx, &TurnHooks::stop_session, kMapInternal,
                         [&](TurnHooks& hooks, SessionManager& sessions) {
        RequireSession(sessions, session_id);
        hooks.stop_session(session_id);
        if (ctx->logger) ctx->logger->debug("Agent stopped by session id: {}", session_id);
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_session_stop_all(orvex_context* ctx) {
    if (!ctx) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx, kMapAlwaysInternal, [&] {
        // No context lock: the hooks are installed once at start-up, and a
        // host may call this while other exports hold the lock.
        std::shared_ptr<TurnHooks> hooks = ctx->main_agent ? ctx->turn_hooks : nullptr;
        if (hooks && hooks->running_sessions && hooks->stop_session) {
            // A session that vanished since its turn started must not keep
            // the others running.
            for (const std::string& id : hooks->running_sessions()) {
                try {
                    hooks->stop_session(id);
                } catch (const std::exception& e) {
                    if (ctx->logger) ctx->logger->warn("Could not stop session {}: {}", id, e.what());
                }
            }
            if (ctx->logger) ctx->logger->info("Agent stop requested for all sessions");
        }
        if (ctx->logger) ctx->logger->debug("Agent stop requested for all sessions and all agents");
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_session_set_approval(orvex_context* ctx, const char* session_id,
                                                    const char* tool_call_id, int decision) {
    if (!ctx || !session_id || !tool_call_id) return ORVEX_ERR_INVALID_ARGUMENT;
    if (!HostTextsAreUtf8(ctx->logger, {{"Session id", session_id}, {"Tool call id", tool_call_id}})) {
        return ORVEX_ERR_INVALID_ARGUMENT;
    }
    return WithTurnHooks(ctx, &TurnHooks::set_approval, kMapInternal,
                         [&](TurnHooks& hooks, SessionManager& sessions) {
        const ApprovalDecision mapped = DecisionFromHost(decision);
        RequireSession(sessions, session_id);
        if (!hooks.set_approval(session_id, tool_call_id, mapped)) {
            LogSdkError(ctx, std::string("No pending approval request for tool_call_id ") + tool_call_id);
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        if (ctx->logger) {
            // The id is the one the model gave its call.
            ctx->logger->debug("Approval response set for session: {}, tool_call_id: {}", session_id,
                               EscapedForLog(tool_call_id, kLoggedNameBytes));
        }
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_session_set_tool_user_response(orvex_context* ctx, const char* session_id,
                                                              const char* tool_call_id, const char* response) {
    if (!ctx || !session_id || !tool_call_id || !response) return ORVEX_ERR_INVALID_ARGUMENT;
    // The answer becomes the tool's result, in the transcript and the request.
    if (!HostTextsAreUtf8(ctx->logger,
                          {{"Session id", session_id}, {"Tool call id", tool_call_id}, {"Response", response}})) {
        return ORVEX_ERR_INVALID_ARGUMENT;
    }
    return WithTurnHooks(ctx, &TurnHooks::set_tool_user_response, kMapInternal,
                         [&](TurnHooks& hooks, SessionManager& sessions) {
        RequireSession(sessions, session_id);
        if (!hooks.set_tool_user_response(session_id, tool_call_id, response)) {
            LogSdkError(ctx, std::string("No pending tool user input request for tool_call_id ") + tool_call_id);
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        if (ctx->logger) {
            ctx->logger->debug("Tool response set for session: {}, tool_call_id: {}", session_id,
                               EscapedForLog(tool_call_id, kLoggedNameBytes));
        }
        return ORVEX_OK;
    });
}

}  // extern "C"
