/*
 * Implements the "Automation" tool. A description and a JSON schema tell the model how to call it,
 * and RunAutomationTool dispatches on "mode" to the scheduler's ListJobs, GetJob, AddJob,
 * UpdateJob and RemoveJob, returning the result as JSON text. BuildAutomationTool wraps that
 * handler in a BuiltTool that holds the scheduler's shared_ptr and the base directory, and both
 * RegisterAutomationTools and AutomationScheduler::BuildTool produce such a tool. Every rejected
 * call (no scheduler, missing id, unknown job in view, bad status, unknown mode, workspace outside
 * the allowed roots) ends in a std::runtime_error thrown from the handler.
 */
#include "automation/automation_tool.h"

#include <chrono>
#include <optional>
#include <stdexcept>

#include "automation/automation_scheduler.h"
#include "core/json_util.h"
#include "gate/risk_classifier.h"

namespace orvex {
namespace {

using json = nlohmann::json;

const char kDescription[] =
    "Automation tool for creating, viewing, updating, and deleting scheduled tasks.\n"
    "\n"
    "Use it whenever the user asks for something to happen on a recurring basis or at a scheduled time, or the "
    "request carries a temporal cue such as \"every day\", \"weekly\", \"each Monday\", \"every morning at 9\" "
    "(also in Chinese: \"每天\", \"每周\", \"每周一\", \"定时\").\n"
    "\n"
    "Modes:\n"
    "- \"list\": summaries (id, name, schedule, status) of all automations.\n"
    "- \"view\": the full, editable configuration of one automation by id.\n"
    "- \"create\": a new automation; needs prompt and schedule.\n"
    "- \"update\": changes an automation; needs only id, and fields you leave out stay as they are.\n"
    "- \"delete\": removes an automation by id.\n"
    "\n"
    "Automations are deleted only through this tool (mode \"delete\"), never by editing files or databases. "
    "Deleting is a soft delete: the automation no longer shows in list or view and no longer runs.";

const char kScheduleDescription[] =
    "Cron schedule expression for recurring automations. Either 5 fields (minute hour day-of-month month "
    "day-of-week) or 6 fields with seconds first (second minute hour day-of-month month day-of-week). "
    "Examples: \"0 9 * * *\" every day at 09:00; \"0 9 * * 1\" every Monday at 09:00; \"*/30 * * * *\" every "
    "30 minutes; \"0 0 8 1 * *\" at 08:00:00 on the first of every month. Required when creating; on update, "
    "give it only to change the schedule.";

// Only "mode" is required and every other property is a plain string; what each mode needs is
// checked by RunAutomationTool, not by the schema.
json Schema() {
    auto text = [](const std::string& description) {
        return json{{"type", "string"}, {"description", description}};
    };
    json mode = text(
        "Operation mode: \"list\" lists all automations (summary), \"view\" fetches one by id, \"create\" adds a "
        "new automation, \"update\" modifies an existing one, \"delete\" removes an automation by id");
    mode["enum"] = {"list", "view", "create", "update", "delete"};
    return {
        {"type", "object"},
        {"properties",
         {{"mode", mode},
          {"id", text("Automation ID (required for view, update, and delete; not needed for list and create)")},
          {"name", text("Human-readable name for the automation")},
          {"prompt", text("The prompt/instruction to execute when the automation runs. Describe only the task "
                          "itself; do not include schedule or workspace details here.")},
          {"model", text("Model id to use when this automation runs")},
          {"schedule", text(kScheduleDescription)},
          {"status", text("\"ACTIVE\" or \"INACTIVE\"")}}},
        {"required", {"mode"}},
    };
}

// A present member must be a string (the JSON library's type error otherwise).
std::optional<std::string> text_param(const json& params, const char* name) {
    // A missing member, or params that are not an object, give nullopt, so the callers' value_or
    // defaults apply; a present non-string member throws from get instead of defaulting.
    if (!params.is_object() || !params.contains(name)) return std::nullopt;
    return params.at(name).get<std::string>();
}

// A present but empty id counts as missing. The message names the mode, e.g. "id is required for
// automation view".
std::string required_id(const json& params, const std::string& mode) {
    std::string id = text_param(params, "id").value_or("");
    if (id.empty()) throw std::runtime_error("id is required for automation " + mode);
    return id;
}

// Milliseconds since the clock's epoch; view reports last_run_at and next_run_at this way.
int64_t millis(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A workspace the model names must lie inside the base directory or the
// session's workspace: runs act there with the user's rights.
std::string checked_workspace(const std::string& text, const std::filesystem::path& base_dir,
                              const ToolContext& context) {
    const std::filesystem::path session_workspace = context.workspace_dir;
    // The text is resolved once, with the session workspace given to resolve_tool_target_path, and
    // each root is resolved the same way before the containment test.
    const std::filesystem::path target = resolve_tool_target_path(text, session_workspace);
    for (const std::filesystem::path& root : {base_dir, session_workspace}) {
        // An empty text skips both roots and so always throws. An empty base_dir leaves only the
        // session workspace as an allowed root.
        if (text.empty() || root.empty()) continue;
        // The resolved target is returned, not the model's text, so the job stores the resolved
        // path.
        if (path_within_root(target, resolve_tool_target_path(root.string()))) return target.string();
    }
    throw std::runtime_error("workspace_dir must lie inside the base directory or the session workspace: " + text);
}

}  // namespace

// Only all-lowercase or all-uppercase spellings are accepted; "Active" throws.
bool parse_automation_status(const std::string& text) {
    if (text == "active" || text == "ACTIVE") return true;
    if (text == "inactive" || text == "INACTIVE") return false;
    throw std::runtime_error("Invalid status value: " + text);
}

std::string RunAutomationTool(AutomationScheduler* scheduler, const std::filesystem::path& base_dir,
                              const ToolContext& context, const json& params) {
    if (!scheduler) throw std::runtime_error("Automation scheduler not available");
    // A call without "mode" is treated as "list".
    const std::string mode = text_param(params, "mode").value_or("list");

    if (mode == "list") {
        json jobs = json::array();
        for (const AutomationJob& job : scheduler->ListJobs()) {
            jobs.push_back({{"id", job.id}, {"name", job.name}, {"schedule", job.schedule}, {"status", job.status}});
        }
        // The count is taken before jobs is moved into the result object.
        const size_t count = jobs.size();
        return DumpJson({{"count", count}, {"jobs", std::move(jobs)}});
    }
    if (mode == "view") {
        const std::string id = required_id(params, mode);
        const auto job = scheduler->GetJob(id);
        // A missing job throws here, while update and delete report a missing job through their
        // "ok" value.
        if (!job) throw std::runtime_error("Automation not found: " + id);
        // The job's cwd is reported as workspace_dir. The run times go through millis, while
        // created_at and updated_at are passed on as stored.
        return DumpJson({{"automation",
                          {{"created_at", job->created_at},
                           {"id", job->id},
                           {"last_run_at", millis(job->last_run_at)},
                           {"model", job->model},
                           {"name", job->name},
                           {"next_run_at", millis(job->next_run_at)},
                           {"prompt", job->prompt},
                           {"schedule", job->schedule},
                           {"status", job->status},
                           {"updated_at", job->updated_at},
                           {"workspace_dir", job->cwd.string()}}}});
    }
    if (mode == "create") {
        const std::string prompt = text_param(params, "prompt").value_or("");
        const std::string schedule = text_param(params, "schedule").value_or("");
        std::string name = text_param(params, "name").value_or("");
        // Without a "model" parameter the job uses the calling session's model.
        const std::string model = text_param(params, "model").value_or(context.model);
        if (prompt.empty() || schedule.empty()) {
            throw std::runtime_error("prompt and schedule are required for automation create");
        }
        // Checked before anything is created, so a bad status leaves nothing behind.
        const auto status = text_param(params, "status");
        // Parsing here can throw before AddJob runs, so a bad status creates no job.
        const std::optional<bool> enabled = status ? std::optional<bool>(parse_automation_status(*status)) : std::nullopt;
        if (name.empty()) name = DefaultAutomationName(prompt);
        // A created job always runs in the calling session's workspace.
        const std::string id = scheduler->AddJob(name, schedule, prompt, model, context.workspace_dir);
        // The status is applied by a second call after creation. Without one, the job keeps
        // whatever state AddJob gives it.
        if (enabled) {
            AutomationJobChanges changes;
            changes.enabled = enabled;
            scheduler->UpdateJob(id, changes);
        }
        return DumpJson({{"id", id}, {"ok", true}});
    }
    if (mode == "update") {
        const std::string id = required_id(params, mode);
        AutomationJobChanges changes;
        // Each parameter left out stays an empty optional, so that field is not changed. A bad
        // status throws before UpdateJob is called.
        if (const auto status = text_param(params, "status")) changes.enabled = parse_automation_status(*status);
        changes.name = text_param(params, "name");
        changes.schedule = text_param(params, "schedule");
        changes.prompt = text_param(params, "prompt");
        changes.model = text_param(params, "model");
        if (const auto workspace = text_param(params, "workspace_dir")) {
            // A path outside both roots throws here, before UpdateJob, so the whole update is
            // dropped.
            changes.workspace_dir = checked_workspace(*workspace, base_dir, context);
        }
        // "ok" is UpdateJob's own result, e.g. false when it does not apply the change.
        return DumpJson({{"ok", scheduler->UpdateJob(id, changes)}});
    }
    if (mode == "delete") {
        const std::string id = required_id(params, mode);
        return DumpJson({{"ok", scheduler->RemoveJob(id)}});
    }
    // Any other mode throws, including case variants such as "LIST".
    throw std::runtime_error("Unknown automation mode: " + mode);
}

BuiltTool BuildAutomationTool(std::shared_ptr<AutomationScheduler> scheduler, const std::filesystem::path& base_dir) {
    BuiltTool tool;
    tool.name = "Automation";
    tool.description = kDescription;
    tool.parameters = Schema();
    // The lambda holds its own shared_ptr copy, so the scheduler lives at least as long as the
    // registered handler.
    tool.handler = [scheduler = std::move(scheduler), base_dir](const ToolContext& context, const json& params) {
        return RunAutomationTool(scheduler.get(), base_dir, context, params);
    };
    return tool;
}

// shared_from_this needs the scheduler to be owned by a shared_ptr already when this is called.
BuiltTool AutomationScheduler::BuildTool(const ToolRegistry& registry) {
    return BuildAutomationTool(shared_from_this(), registry.base_dir());
}

void RegisterAutomationTools(ToolRegistry& registry, std::shared_ptr<AutomationScheduler> scheduler) {
    // Without a scheduler the tool is not registered at all.
    if (!scheduler) return;
    BuiltTool tool = BuildAutomationTool(std::move(scheduler), registry.base_dir());
    registry.Register(tool.name, tool.description, tool.parameters, std::move(tool.handler), false, false);
}

}  // namespace orvex
