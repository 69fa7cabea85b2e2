// liborvex: the host's cron jobs. Each export holds the context lock for the
// whole call, so a job is never filed under an agent that is going away; the
// scheduler's own lock comes after it.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "automation/automation_scheduler.h"
#include "core/c_string_buffer.h"
#include "core/export_guard.h"
#include "legacy/context.h"
#include "legacy/cron_job.h"
#include "legacy/cron_scheduler.h"
#include "legacy/exports_common.h"
#include "legacy/session_key_store.h"
#include "orvex.h"

using namespace orvex;
using namespace orvex::legacy;

extern "C" {

// The caller must give out_job_id and non-empty schedule, message and workspace_dir; name, model
// and the agent id may be null or empty.
ORVEX_API orvex_result_t orvex_cron_add(orvex_context* handle, const char* agent_id_arg, const char* name,
                                        const char* schedule, const char* message, const char* model,
                                        const char* workspace_dir, char** out_job_id) {
    Context* ctx = FromHandle(handle);
    if (!ctx || !out_job_id || !HasText(schedule) || !HasText(message) || !HasText(workspace_dir)) {
        return ORVEX_ERR_INVALID_ARGUMENT;
    }
    // A null or empty agent id files the job under "main".
    const std::string agent_id = HasText(agent_id_arg) ? agent_id_arg : "main";
    // Both checks run before the context lock is taken, so a badly formed id or text never waits
    // on it.
    if (!CheckAgentId(ctx, agent_id) || !CheckUtf8(ctx, {name, schedule, message, model, workspace_dir})) {
        return ORVEX_ERR_INVALID_ARGUMENT;
    }
    return GuardExport(ctx->logger, kMapOlderOther, [&]() -> orvex_result_t {
        MutexLock lock(ctx->mutex);
        if (!ctx->cron_scheduler) return ORVEX_ERR_NOT_INITIALIZED;
        // The table is keyed by AgentIdLookupKey of the id, while the job below records agent_id
        // as the caller spelt it.
        if (!ctx->agents.count(AgentIdLookupKey(agent_id))) {
            LogSdkError(ctx->logger, "Agent not found: " + agent_id);
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        // The default name never ends inside a character: cron.json only
        // takes UTF-8.
        const std::string job_name = HasText(name) ? std::string(name) : DefaultAutomationName(message);
        // A null model is stored as an empty string, and the workspace text is turned from UTF-8
        // into a path before the scheduler files the job.
        const std::string id = ctx->cron_scheduler->AddJob(job_name, schedule, message, agent_id, model ? model : "",
                                                           utf8_to_path(workspace_dir));
        *out_job_id = CopyToCString(id);
        // The job stays added; only the host's copy of its id is missing.
        if (!*out_job_id) return ORVEX_ERR_INTERNAL;
        ctx->logger->info("Cron job added via C API: agent={}, id={}", agent_id, id);
        return ORVEX_OK;
    });
}

// A missing job and a failed removal give the same INVALID_ARGUMENT, so the host cannot tell them
// apart.
ORVEX_API orvex_result_t orvex_cron_remove(orvex_context* handle, const char* job_id) {
    Context* ctx = FromHandle(handle);
    if (!ctx || !HasText(job_id) || !CheckUtf8(ctx, {job_id})) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx->logger, kMapOlderOther, [&]() -> orvex_result_t {
        std::string removed_id;
        {
            MutexLock lock(ctx->mutex);
            if (!ctx->cron_scheduler) return ORVEX_ERR_NOT_INITIALIZED;
            // The job is read before it is removed so that its own stored id, not the caller's
            // text, is kept for the log line after the lock is released.
            const std::optional<CronJob> job = ctx->cron_scheduler->GetJob(job_id);
            if (!job || !ctx->cron_scheduler->RemoveJob(job_id)) {
                ctx->logger->warn("Cron job not found for removal via C API: {}", job_id);
                return ORVEX_ERR_INVALID_ARGUMENT;
            }
            removed_id = job->id;
        }
        // The context lock is already released here; only the copied id is used.
        ctx->logger->info("Cron job removed via C API: {}", removed_id);
        return ORVEX_OK;
    });
}

// Gives the host one JSON document holding every job the scheduler lists, which the host frees
// with orvex_free_string.
ORVEX_API orvex_result_t orvex_cron_list(orvex_context* handle, char** out_json) {
    Context* ctx = FromHandle(handle);
    if (!ctx || !out_json) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx->logger, kMapOlderOther, [&]() -> orvex_result_t {
        MutexLock lock(ctx->mutex);
        if (!ctx->cron_scheduler) return ORVEX_ERR_NOT_INITIALIZED;
        nlohmann::json jobs = nlohmann::json::array();
        for (const CronJob& job : ctx->cron_scheduler->ListJobs()) {
            // nlohmann::json keeps object members sorted by name, so each job is written as
            // agentId, enabled, id, message, model, name, schedule, workspace_dir.
            jobs.push_back({{"id", job.id},
                            {"name", job.name},
                            {"schedule", job.schedule},
                            {"message", job.message},
                            {"agentId", job.agentId},
                            {"model", job.model},
                            {"workspace_dir", path_to_utf8(job.workspaceDir)},
                            {"enabled", job.enabled}});
        }
        // With two jobs the text is {"count":2,"jobs":[...]}; count always equals the array's
        // length, and an empty scheduler gives {"count":0,"jobs":[]}.
        const nlohmann::json document{{"count", static_cast<uint64_t>(jobs.size())}, {"jobs", std::move(jobs)}};
        *out_json = CopyToCString(document.dump());
        // A failed copy leaves *out_json null, which is reported as INTERNAL.
        return *out_json ? ORVEX_OK : ORVEX_ERR_INTERNAL;
    });
}

ORVEX_API orvex_result_t orvex_cron_set_enabled(orvex_context* handle, const char* job_id, bool enabled) {
    Context* ctx = FromHandle(handle);
    if (!ctx || !HasText(job_id) || !CheckUtf8(ctx, {job_id})) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx->logger, kMapOlderOther, [&]() -> orvex_result_t {
        MutexLock lock(ctx->mutex);
        if (!ctx->cron_scheduler) return ORVEX_ERR_NOT_INITIALIZED;
        // SetEnabled answering false means the scheduler has no job with that id.
        if (!ctx->cron_scheduler->SetEnabled(job_id, enabled)) {
            ctx->logger->warn("Cron job not found for set_enabled via C API: {}", job_id);
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        ctx->logger->info("Cron job {} via C API: {}", enabled ? "enabled" : "disabled", job_id);
        return ORVEX_OK;
    });
}

}  // extern "C"
