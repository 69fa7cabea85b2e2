// liborvex: named agents and their sessions by session key.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "confinement/session_confinement.h"
#include "core/c_string_buffer.h"
#include "core/json_util.h"
#include "core/utils.h"
#include "legacy/context.h"
#include "legacy/exports_common.h"
#include "legacy/session_key_store.h"
#include "legacy/spawn_subagent_tool.h"
#include "orvex.h"
#include "platform/file.h"

namespace fs = std::filesystem;
using namespace orvex;
using namespace orvex::legacy;

namespace {

// The agent's store, or null after logging that there is none.
std::shared_ptr<SessionManager> find_store(Context* ctx, const std::string& agent_id) {
    // Only the session store of the agent's share is used here; the agent itself is ignored.
    std::shared_ptr<SessionManager> store = ctx->FindAgent(agent_id).sessions;
    if (!store) LogSdkError(ctx->logger, "Session manager not found for agent: " + agent_id);
    return store;
}

// The frame of an export that works on the store of a key's agent: the
// argument checks, the store's lookup and the result mapping; `body` does
// the work.
template <typename Body>
orvex_result_t with_key_store(Context* ctx, const char* session_key, Body&& body) {
    // Null checks come before GuardExport, which needs ctx->logger.
    if (!ctx || !session_key) return ORVEX_ERR_INVALID_ARGUMENT;
    // A key ReadHostKey cannot read gives INVALID_ARGUMENT; a readable one supplies both the agent
    // id and the key form handed to the body.
    const std::optional<HostKey> key = ReadHostKey(ctx, session_key);
    if (!key) return ORVEX_ERR_INVALID_ARGUMENT;
    // No context lock is taken here: FindAgent hands back a shared pointer, which keeps the store
    // alive for the body's call.
    return GuardExport(ctx->logger, kMapOlderSession, [&]() -> orvex_result_t {
        const std::shared_ptr<SessionManager> store = find_store(ctx, key->agent_id);
        if (!store) return ORVEX_ERR_INVALID_ARGUMENT;
        return body(*store, key->key);
    });
}

}  // namespace

extern "C" {

// Creating an agent that already exists is not an error; the call then changes nothing.
ORVEX_API orvex_result_t orvex_create_agent(orvex_context* handle, const char* agent_id_arg) {
    Context* ctx = FromHandle(handle);
    if (!ctx || !agent_id_arg) return ORVEX_ERR_INVALID_ARGUMENT;
    // A null id is refused, but an empty one means "main".
    const std::string agent_id = *agent_id_arg ? agent_id_arg : "main";
    if (!CheckAgentId(ctx, agent_id)) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx->logger, kMapOlderOther, [&]() -> orvex_result_t {
        MutexLock lock(ctx->mutex);
        // Each of these is set by build_context; a context missing any of them cannot build an
        // agent.
        if (!ctx->skill_loader || !ctx->tool_registry || !ctx->provider_registry || !ctx->failover_resolver) {
            LogSdkError(ctx->logger, "Context is not fully initialized");
            return ORVEX_ERR_NOT_INITIALIZED;
        }
        const std::string table_key = AgentIdLookupKey(agent_id);
        // A duplicate keeps the existing agent and store untouched and still returns OK.
        if (ctx->agents.count(table_key)) {
            ctx->logger->debug("Agent already exists: {}", agent_id);
            return ORVEX_OK;
        }
        // The folder keeps the id's spelling at creation.
        const fs::path sessions_dir = ctx->base_dir / "agents" / agent_id / "sessions";
        auto store = std::make_shared<SessionManager>(sessions_dir, ctx->logger, ctx->workspace_dir.string());
        // The store and agent go into both tables under the same lookup key, so FindAgent returns
        // them together.
        std::shared_ptr<Agent> agent = MakeAgent(*ctx, agent_id, store);
        ctx->session_stores[table_key] = std::move(store);
        ctx->agents[table_key] = std::move(agent);
        // Registration runs after each new agent, passing the shared subagent manager.
        RegisterAgentTools(*ctx->tool_registry, ctx->subagent_manager);
        ctx->logger->info("Agent runtime created: {}", agent_id);
        return ORVEX_OK;
    });
}

// Unlike orvex_create_agent, an empty agent id is not replaced by "main" here.
ORVEX_API orvex_result_t orvex_new_session(orvex_context* handle, const char* agent_id_arg, const char* display_name,
                                           const char* workspace_dir, char** out_session_key) {
    Context* ctx = FromHandle(handle);
    if (!ctx || !agent_id_arg || !out_session_key) return ORVEX_ERR_INVALID_ARGUMENT;
    const std::string agent_id = agent_id_arg;
    if (!CheckAgentId(ctx, agent_id) || !CheckUtf8(ctx, {display_name, workspace_dir})) {
        return ORVEX_ERR_INVALID_ARGUMENT;
    }
    return GuardExport(ctx->logger, kMapOlderSession, [&]() -> orvex_result_t {
        // No context lock is held: the share's shared pointers keep the agent and store alive
        // while the session is created.
        const AgentShare share = ctx->FindAgent(agent_id);
        if (!share.sessions) {
            LogSdkError(ctx->logger, "Session manager not found for agent: " + agent_id);
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        if (!share.agent) {
            LogSdkError(ctx->logger, "Agent not found: " + agent_id);
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        // A null or empty workspace falls back to the context's workspace directory.
        const fs::path workspace =
            (workspace_dir && *workspace_dir) ? fs::path(std::string(workspace_dir)) : ctx->workspace_dir;
        std::error_code ec;
        // The error_code overload reports failure instead of throwing, and a directory that
        // already exists is not a failure.
        fs::create_directories(workspace, ec);
        if (ec) {
            LogSdkError(ctx->logger, "Failed to create session workspace: " + ec.message());
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        // The key keeps the caller's spelling of the agent id, for example "agent:main:" followed
        // by a fresh id.
        const std::string key = "agent:" + agent_id + ":" + GenerateId();
        share.sessions->CreateSession(key, display_name ? display_name : "", workspace, "");
        *out_session_key = CopyToCString(key);
        return ORVEX_OK;
    });
}

// out_json is checked first, before with_key_store checks the handle and key.
ORVEX_API orvex_result_t orvex_get_history(orvex_context* handle, const char* session_key, int32_t limit,
                                           char** out_json) {
    if (!out_json) return ORVEX_ERR_INVALID_ARGUMENT;
    return with_key_store(FromHandle(handle), session_key, [&](SessionManager& store, const std::string& key) {
        const std::vector<TranscriptEntry> entries = store.LoadHistory(key, limit);
        // The starting size grows with the entry count: 64 plus 256 per entry, so ten entries give
        // 2624.
        CStringBuffer out(64 + entries.size() * 256);
        out.Append('[');
        for (size_t i = 0; i < entries.size(); ++i) {
            // A comma goes before every entry but the first; no entries give "[]".
            if (i) out.Append(',');
            out.Append(DumpJson(entries[i].ToJson()));
        }
        out.Append(']');
        *out_json = out.Release();
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_delete_session(orvex_context* handle, const char* session_key) {
    Context* ctx = FromHandle(handle);
    // The session's own, whatever the store answers (a process a command
    // left may hold its lock), and the children the store removed with it.
    std::vector<std::string> ended;
    const orvex_result_t result = with_key_store(ctx, session_key, [&](SessionManager& store, const std::string& key) {
        // Queued before the delete so that, even if DeleteSession throws, the session's own loop
        // key is still ended below.
        ended.push_back(make_session_key(key, "main"));
        std::error_code transcript_error;
        const std::vector<std::string> removed = store.DeleteSession(key, &transcript_error);
        ended.insert(ended.end(), removed.begin(), removed.end());
        // The sessions are gone from the index; a transcript left behind
        // is still this call's failure.
        if (transcript_error) {
            // The removed child keys are already in `ended`, so they are still released after
            // GuardExport maps this throw.
            throw std::filesystem::filesystem_error("remove", store.sessions_dir(), transcript_error);
        }
        ctx->logger->info("Session deleted: {}", key);
        return ORVEX_OK;
    });
    // `ended` stays empty only when with_key_store returned before the body ran, so nothing was
    // deleted.
    if (ended.empty()) return result;
    // Without the context lock: ending what the sessions' commands left
    // running may take seconds. Their loops go too, which would otherwise
    // keep the model connection until orvex_free.
    const orvex_result_t discarded = GuardExport(ctx->logger, kMapOlderSession, [&]() -> orvex_result_t {
        // Each gone key has what its commands left running discarded first, and then the context
        // releases the session's loop.
        for (const std::string& gone : ended) {
            if (ctx->confinement) ctx->confinement->DiscardSession(gone);
            ctx->ReleaseDeletedSession(gone);
        }
        return ORVEX_OK;
    });
    // The delete's own failure wins; otherwise the result of the clean-up is returned.
    return result != ORVEX_OK ? result : discarded;
}

ORVEX_API orvex_result_t orvex_reset_session(orvex_context* handle, const char* session_key) {
    Context* ctx = FromHandle(handle);
    return with_key_store(ctx, session_key, [&](SessionManager& store, const std::string& key) {
        store.ResetSession(key);
        ctx->logger->info("Session reset: {}", key);
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_rename_session(orvex_context* handle, const char* session_key,
                                              const char* display_name) {
    Context* ctx = FromHandle(handle);
    // A display name is required and checked here; an empty one is passed on as it is.
    if (!display_name || !CheckUtf8(ctx, {display_name})) return ORVEX_ERR_INVALID_ARGUMENT;
    return with_key_store(ctx, session_key, [&](SessionManager& store, const std::string& key) {
        store.RenameSession(key, display_name);
        ctx->logger->info("Session display name updated: {}", key);
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_list_agent_sessions(orvex_context* handle, const char* agent_id_arg,
                                                   char** out_json) {
    Context* ctx = FromHandle(handle);
    if (!ctx || !agent_id_arg || !out_json) return ORVEX_ERR_INVALID_ARGUMENT;
    const std::string agent_id = agent_id_arg;
    if (!CheckAgentId(ctx, agent_id)) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx->logger, kMapOlderSession, [&]() -> orvex_result_t {
        const std::shared_ptr<SessionManager> store = find_store(ctx, agent_id);
        if (!store) return ORVEX_ERR_INVALID_ARGUMENT;
        const std::vector<SessionEntry> sessions = store->ListSessions();
        // Members in byte order of their names, as every document here.
        CStringBuffer out(64 + sessions.size() * 160);
        // The JSON is written by hand, so the member order is kept here: with no sessions the text
        // is {"sessions":[]}.
        out.Append("{\"sessions\":[");
        for (size_t i = 0; i < sessions.size(); ++i) {
            const SessionEntry& entry = sessions[i];
            // The first entry has no leading comma, and every later one does.
            out.Append(i ? ",{\"displayName\":" : "{\"displayName\":");
            // Each value is appended through AppendJsonString rather than as raw text.
            out.AppendJsonString(entry.displayName);
            out.Append(",\"sessionKey\":");
            out.AppendJsonString(entry.sessionKey);
            out.Append(",\"updatedAt\":");
            out.AppendJsonString(entry.updatedAt);
            out.Append(",\"workspaceDir\":");
            out.AppendJsonString(entry.workspaceDir);
            out.Append('}');
        }
        out.Append("]}");
        *out_json = out.Release();
        return ORVEX_OK;
    });
}

}  // extern "C"
