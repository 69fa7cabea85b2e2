// The automation exports of the C interface: thin shells over the main
// agent's automation scheduler and automation session manager.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/cli_agent.h"
#include "automation/automation_scheduler.h"
#include "automation/automation_session_manager.h"
#include "core/c_string_buffer.h"
#include "capi/context.h"
#include "capi/export_guard.h"
#include "core/host_text.h"
#include "core/json_util.h"

using namespace orvex;

namespace {

// A present text argument; NULL and empty count as absent.
std::optional<std::string> given(const char* text) {
    if (!text || !*text) return std::nullopt;
    return std::string(text);
}

// The working folder an automation's runs use: a relative folder lies under
// the base directory, never under the host process's working directory.
std::string AbsoluteWorkspace(const orvex_context& ctx, const std::string& workspace_dir) {
    const std::filesystem::path given_path(std::u8string(reinterpret_cast<const char8_t*>(workspace_dir.data()),
                                                         workspace_dir.size()));
    std::error_code ec;
    std::filesystem::path joined_path = std::filesystem::absolute(ctx.base_dir / given_path, ec);
    if (ec) joined_path = ctx.base_dir / given_path;
    const std::u8string joined = joined_path.u8string();
    return std::string(joined.begin(), joined.end());
}

// Names, prompts and paths end up in every listing, where text that is not
// UTF-8 would make each later listing fail.
bool job_texts_are_utf8(orvex_context* ctx, const char* name, const char* schedule, const char* prompt,
                        const char* model, const char* workspace_dir) {
    return HostTextsAreUtf8(ctx->logger, {{"Name", name},
                                          {"Schedule", schedule},
                                          {"Prompt", prompt},
                                          {"Model", model},
                                          {"Workspace directory", workspace_dir}});
}

// {"sessions":[...]} with each object's members in byte order, written
// from the result rows straight into the text handed to the host. With
// hundreds of thousands of runs the document is a hundred megabytes: the
// sessions are read in a few ranges at once, each range written to a region
// of that text sized from the number of runs.
char* automation_session_document(const AutomationSessionManager& runs, const TextViewSet& live_automations) {
    // Members, ids, a short title and a path; a range whose rows are longer
    // goes on in a text of its own.
    constexpr size_t kBytesPerSession = 224;
    // Every row starts with a comma, a range cannot tell whether an earlier
    // one has rows: the document's first comma becomes its opening bracket.
    constexpr std::string_view kHead = "{\"sessions\":";
    const size_t ranges = runs.VisitRanges();
    std::vector<size_t> region_sizes(ranges, runs.SessionCount() * kBytesPerSession / ranges);
    region_sizes[0] += kHead.size();
    PartedCStringBuffer document(region_sizes);
    document.part(0).Append(kHead);
    // Rows of one automation share one copy of its id: each is looked up once per range.
    std::vector<std::unordered_map<const char*, bool>> live_by_copy(ranges);
    runs.VisitAutomationSessions([&](size_t range, const AutomationSessionRow& row) {
        auto [known, added] = live_by_copy[range].try_emplace(row.automation_id.data());
        if (added) known->second = live_automations.count(row.automation_id) > 0;
        if (!known->second) return;
        PartedCStringBuffer::Part& out = document.part(range);
        out.Append(",{\"automationId\":");
        out.AppendJsonString(row.automation_id);
        out.Append(",\"displayName\":");
        out.AppendJsonString(row.title);
        out.Append(",\"expertId\":");
        out.AppendJsonString(row.expert_id);
        out.Append(",\"model\":");
        out.AppendJsonString(row.model);
        out.Append(",\"sessionId\":");
        out.AppendJsonString(row.id);
        out.Append(",\"status\":");
        out.AppendJsonString(row.status);
        out.Append(",\"updatedAt\":");
        out.AppendInt(row.updated_at);
        out.Append(",\"workspaceDir\":");
        out.AppendJsonString(row.cwd);
        out.Append('}');
    });
    CStringBuffer& out = document.Join(3);
    if (out.size() == kHead.size()) {
        out.Append("[]}");
    } else {
        out.data()[kHead.size()] = '[';
        out.Append("]}");
    }
    return out.Release();
}

// Runs `body` with the main agent under the context lock, held for the whole
// call; -3 without a main agent.
template <typename Body>
orvex_result_t WithMainAgent(orvex_context* ctx, Body&& body) {
    return GuardExport(ctx, kMapAlwaysInternal, [&] {
        orvex::MutexLock lock(ctx->mutex);
        if (!ctx->main_agent) return ORVEX_ERR_NOT_INITIALIZED;
        return body(*ctx->main_agent);
    });
}

// Start and Stop are serialised inside the scheduler, and a Stop waits for
// runs that need the context lock to raise their events: neither export may
// hold that lock while it waits for the other. The scheduler is looked up
// under the lock and driven without it.
orvex_result_t control_scheduler(orvex_context* ctx, void (AutomationScheduler::*action)(), const char* done) {
    if (!ctx) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx, kMapAlwaysInternal, [&] {
        std::shared_ptr<AutomationScheduler> scheduler;
        {
            orvex::MutexLock lock(ctx->mutex);
            if (!ctx->main_agent) return ORVEX_ERR_NOT_INITIALIZED;
            scheduler = ctx->main_agent->scheduler();
        }
        if (scheduler) ((*scheduler).*action)();
        if (ctx->logger) ctx->logger->info(done);
        return ORVEX_OK;
    });
}

}  // namespace

extern "C" {

ORVEX_API orvex_result_t orvex_automation_start(orvex_context* ctx) {
    return control_scheduler(ctx, &AutomationScheduler::Start, "Automation scheduler started via C API");
}

// Also when not running: a Stop of another thread may still be joining, and
// this call returns once the scheduler has stopped.
ORVEX_API orvex_result_t orvex_automation_stop(orvex_context* ctx) {
    return control_scheduler(ctx, &AutomationScheduler::Stop, "Automation scheduler stopped via C API");
}

ORVEX_API orvex_result_t orvex_automation_add(orvex_context* ctx, const char* name, const char* schedule,
                                              const char* prompt, const char* model, const char* workspace_dir,
                                              char** out_id) {
    if (!ctx || !out_id || !given(schedule) || !given(prompt) || !given(workspace_dir)) {
        return ORVEX_ERR_INVALID_ARGUMENT;
    }
    if (!job_texts_are_utf8(ctx, name, schedule, prompt, model, workspace_dir)) return ORVEX_ERR_INVALID_ARGUMENT;
    return WithMainAgent(ctx, [&](CliAgent& agent) {
        const auto& scheduler = agent.scheduler();
        if (!scheduler) return ORVEX_ERR_NOT_INITIALIZED;
        const std::string job_name = given(name).value_or(DefaultAutomationName(prompt));
        const std::string id = scheduler->AddJob(job_name, schedule, prompt, model ? model : "",
                                                 AbsoluteWorkspace(*ctx, workspace_dir));
        *out_id = CopyToCString(id);
        if (!*out_id) return ORVEX_ERR_INTERNAL;
        if (ctx->logger) ctx->logger->info("Automation job added via C API: agent=main, id={}", id);
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_automation_remove(orvex_context* ctx, const char* automation_id) {
    if (!ctx || !given(automation_id)) return ORVEX_ERR_INVALID_ARGUMENT;
    if (!HostTextsAreUtf8(ctx->logger, {{"Automation id", automation_id}})) return ORVEX_ERR_INVALID_ARGUMENT;
    const std::string id = automation_id;
    const orvex_result_t result = WithMainAgent(ctx, [&](CliAgent& agent) {
        const auto& scheduler = agent.scheduler();
        bool exists = false;
        if (scheduler) {
            for (const AutomationJob& job : scheduler->ListJobs()) exists = exists || job.id == id;
        }
        if (!exists || !scheduler->RemoveJob(id)) {
            if (ctx->logger) ctx->logger->warn("Automation job not found for removal via C API: {}", id);
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        if (const auto& runs = agent.automation_sessions()) runs->RemoveSessionsOfAutomation(id);
        return ORVEX_OK;
    });
    if (result == ORVEX_OK && ctx->logger) ctx->logger->info("Automation job removed via C API: {}", id);
    return result;
}

ORVEX_API orvex_result_t orvex_automation_list(orvex_context* ctx, char** out_json) {
    if (!ctx || !out_json) return ORVEX_ERR_INVALID_ARGUMENT;
    return WithMainAgent(ctx, [&](CliAgent& agent) {
        json jobs = json::array();
        if (const auto& scheduler = agent.scheduler()) {
            for (const AutomationJob& job : scheduler->ListJobs()) {
                jobs.push_back({{"enabled", job.status == "active"},
                                {"id", job.id},
                                {"model", job.model},
                                {"name", job.name},
                                {"prompt", job.prompt},
                                {"schedule", job.schedule},
                                {"workspace_dir", job.cwd.string()}});
            }
        }
        const size_t count = jobs.size();
        *out_json = CopyToCString(DumpJson({{"count", count}, {"jobs", std::move(jobs)}}));
        return *out_json ? ORVEX_OK : ORVEX_ERR_INTERNAL;
    });
}

ORVEX_API orvex_result_t orvex_automation_list_sessions(orvex_context* ctx, char** out_json) {
    if (!ctx || !out_json) return ORVEX_ERR_INVALID_ARGUMENT;
    return GuardExport(ctx, kMapAlwaysSession, [&] {
        orvex::MutexLock lock(ctx->mutex);
        const auto& agent = ctx->main_agent;
        if (!agent) {
            LogSdkError(ctx, "Agent not initialized");
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        TextViewSet live;
        if (const auto& scheduler = agent->scheduler()) {
            for (const AutomationJob& job : scheduler->ListJobs()) live.insert(job.id);
        }
        const auto& runs = agent->automation_sessions();
        if (runs) runs->Refresh();
        *out_json = runs ? automation_session_document(*runs, live) : CopyToCString("{\"sessions\":[]}");
        return ORVEX_OK;
    });
}

ORVEX_API orvex_result_t orvex_automation_update(orvex_context* ctx, const char* automation_id, const char* name,
                                                 const char* schedule, const char* prompt, const char* model,
                                                 const char* workspace_dir, bool enabled) {
    if (!ctx || !given(automation_id)) return ORVEX_ERR_INVALID_ARGUMENT;
    if (!HostTextsAreUtf8(ctx->logger, {{"Automation id", automation_id}}) ||
        !job_texts_are_utf8(ctx, name, schedule, prompt, model, workspace_dir)) {
        return ORVEX_ERR_INVALID_ARGUMENT;
    }
    const std::string id = automation_id;
    return WithMainAgent(ctx, [&](CliAgent& agent) {
        AutomationJobChanges changes;
        changes.name = given(name);
        changes.schedule = given(schedule);
        changes.prompt = given(prompt);
        changes.model = given(model);
        changes.workspace_dir = given(workspace_dir);
        if (changes.workspace_dir) changes.workspace_dir = AbsoluteWorkspace(*ctx, *changes.workspace_dir);
        changes.enabled = enabled;
        const auto& scheduler = agent.scheduler();
        if (!scheduler || !scheduler->UpdateJob(id, changes)) {
            if (ctx->logger) ctx->logger->warn("Automation job not found for update via C API: {}", id);
            return ORVEX_ERR_INVALID_ARGUMENT;
        }
        if (ctx->logger) ctx->logger->info("Automation job updated via C API: {}", id);
        return ORVEX_OK;
    });
}

}  // extern "C"
