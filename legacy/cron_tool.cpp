/*
 * Turns the model's Cron tool calls into calls on one CronScheduler and answers with compact JSON
 * text. Schema describes the input that the registry advertises, and cron_tool_handler switches on
 * "action". RegisterCronTools captures the shared scheduler in the registered lambda, so the
 * scheduler lives as long as that registration. Every refusal is a thrown std::runtime_error.
 */
#include "legacy/cron_tool.h"

#include <stdexcept>

#include "automation/automation_scheduler.h"
#include "legacy/cron_scheduler.h"

namespace orvex::legacy {
namespace {

using json = nlohmann::json;

// Only "action" is required. Which of the other string properties an action needs is checked by
// the handler, not by the schema.
json Schema() {
    auto text = [](const char* description) { return json{{"type", "string"}, {"description", description}}; };
    json action = text("Action");
    action["enum"] = {"list", "status", "add", "remove", "run"};
    return {
        {"type", "object"},
        {"properties",
         {{"action", action},
          {"id", text("Job ID (for remove/run)")},
          {"name", text("Job name")},
          {"schedule", text("Cron expression (e.g. '*/5 * * * *')")},
          {"message", text("Message to send to agent")},
          {"model", text("Model override for this job")}}},
        {"required", {"action"}},
    };
}

}  // namespace

std::string cron_tool_handler(const std::shared_ptr<CronScheduler>& scheduler, const ToolContext& context,
                              const json& input) {
    if (!scheduler) throw std::runtime_error("Cron scheduler not available");
    // Input without "action" lists the jobs, and "status" gives the same list. An "action" that is
    // present but not a string throws the JSON library's type error.
    const std::string action = input.value("action", std::string("list"));
    if (action == "list" || action == "status") {
        json jobs = json::array();
        for (const CronJob& job : scheduler->ListJobs()) {
            jobs.push_back({{"enabled", job.enabled},
                            {"id", job.id},
                            {"message", job.message},
                            {"model", job.model},
                            {"name", job.name},
                            {"schedule", job.schedule}});
        }
        // For example, two jobs give {"count":2,"jobs":[...]}, with each job's members in key
        // order.
        return json{{"count", jobs.size()}, {"jobs", jobs}}.dump();
    }
    if (action == "add") {
        std::string name = input.value("name", std::string());
        const std::string schedule = input.value("schedule", std::string());
        const std::string message = input.value("message", std::string());
        // Without "model", the job keeps the model of the turn that added it.
        const std::string model = input.value("model", context.model);
        // Only emptiness is checked here; a schedule that does not parse is left to AddJob, which
        // throws its parse error and adds nothing.
        if (schedule.empty() || message.empty()) {
            throw std::runtime_error("schedule and message are required for cron add");
        }
        // Cut at a character boundary: a name that is not UTF-8 cannot be saved.
        if (name.empty()) name = DefaultAutomationName(message);
        // The job runs under the calling turn's agent and workspace. The returned id comes from
        // the scheduler, not from the input.
        const std::string id =
            scheduler->AddJob(name, schedule, message, context.agent_id, model, utf8_to_path(context.workspace_dir));
        return json{{"id", id}, {"ok", true}}.dump();
    }
    if (action == "remove") {
        const std::string id = input.value("id", std::string());
        if (id.empty()) throw std::runtime_error("id is required for cron remove");
        // "ok" is false when no job matches the id or a unique prefix of it; that outcome is not
        // an error.
        return json{{"ok", scheduler->RemoveJob(id)}}.dump();
    }
    if (action == "run") {
        const std::string id = input.value("id", std::string());
        if (id.empty()) throw std::runtime_error("id is required for cron run");
        // The run joins the scheduler's sequence on its thread rather than
        // running a second turn beside the one that asked for it.
        if (!scheduler->TriggerJob(id)) throw std::runtime_error("Cron job not found: " + id);
        return json{{"id", id}, {"ok", true}, {"status", "triggered"}}.dump();
    }
    throw std::runtime_error("Unknown cron action: " + action);
}

void RegisterCronTools(ToolRegistry& registry, std::shared_ptr<CronScheduler> scheduler) {
    // Without a scheduler the tool is never registered, so the handler's null check only matters
    // for direct calls.
    if (!scheduler) return;
    registry.Register("Cron", "Manage gateway cron jobs: list, add, remove, run.", Schema(),
                      [scheduler](const ToolContext& context, const json& input) {
                          return cron_tool_handler(scheduler, context, input);
                      });
}

}  // namespace orvex::legacy
