/*
 * Runs one cron job as a single streamed agent turn and reports it to the host as enveloped
 * events. execute_cron_run looks up the agent and its session store under the context mutex and
 * creates a new session there. It then releases the lock, builds the prompts and streams the turn
 * through a CronRunForwarder. The forwarder wraps every event and keeps the final message_end's
 * content, stop reason or error, and those decide between a completed and a failed finish.
 * run_scheduled_cron_job wraps all of this as the scheduler's callback and turns a failure into a
 * log line.
 */
#include "legacy/cron_run.h"

#include <memory>
#include <stdexcept>

#include "core/text_encoding.h"
#include "core/utils.h"
#include "legacy/agent.h"
#include "legacy/context.h"
#include "legacy/event_envelope.h"
#include "legacy/prefixed_id.h"
#include "legacy/prompt_builder.h"
#include "legacy/session_key_store.h"

namespace orvex::legacy {
namespace {

using json = nlohmann::json;

// The turn's event sink for one run: envelopes each event with the run's
// values and keeps what the last "agent.message_end" said.
class CronRunForwarder {
public:
    CronRunForwarder(Context* ctx, std::string agent_id, std::string session_key, std::string trigger,
                     std::string run_id, std::string job_id)
        : ctx_(ctx),
          agent_id_(std::move(agent_id)),
          session_key_(std::move(session_key)),
          trigger_(std::move(trigger)),
          run_id_(std::move(run_id)),
          job_id_(std::move(job_id)) {}

    // Every event of one run is wrapped with the same agent, session, trigger, run and job values;
    // only the type and the payload differ from one event to the next.
    void Emit(const std::string& type, const json& data) {
        EmitEvent(ctx_, type,
                  build_event_envelope(&ctx_->event_sequence, data, "cron", agent_id_, session_key_, trigger_,
                                       run_id_, job_id_));
    }

    // Each event is forwarded before it is inspected. A later message_end that carries content
    // clears an earlier error, so the last answer wins.
    void forward_cron_run_event(const AgentEvent& event) {
        Emit(event.type, event.data);
        if (event.type != "agent.message_end" || !event.data.is_object()) return;
        if (event.data.contains("content")) {
            // The content must be a JSON string; get throws otherwise.
            content_ = event.data["content"].get<std::string>();
            turn_error_.clear();
        }
        if (event.data.contains("stop_reason")) stop_reason_ = event.data["stop_reason"].get<std::string>();
        // The older loop ends a stopped or failed turn with "error" in place of content.
        if (event.data.contains("error") && !event.data.contains("content")) {
            const json& text = event.data["error"];
            // A non-string error is kept as its JSON text.
            turn_error_ = text.is_string() ? text.get<std::string>() : text.dump();
        }
    }

    const std::string& content() const { return content_; }
    const std::string& stop_reason() const { return stop_reason_; }
    const std::string& turn_error() const { return turn_error_; }

private:
    Context* ctx_;
    std::string agent_id_;
    std::string session_key_;
    std::string trigger_;
    std::string run_id_;
    std::string job_id_;
    std::string content_;
    std::string stop_reason_;
    std::string turn_error_;
};

void set_error(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

}  // namespace

bool execute_cron_run(Context* ctx, const CronJob& job, const std::string& trigger, std::string* error) {
    // With no context there is nowhere to emit to, so the function returns false without any event
    // and without setting *error.
    if (ctx == nullptr) return false;
    try {
        const std::filesystem::path workspace = job.workspaceDir.empty() ? ctx->workspace_dir : job.workspaceDir;
        std::shared_ptr<Agent> agent;
        std::shared_ptr<PromptBuilder> prompt_builder;
        Logger logger;
        std::string run_id;
        std::string session_key;
        {
            // The lock covers id creation, both lookups and session creation. The agent, prompt
            // builder and logger are copied out, so the long turn runs without holding the context
            // mutex.
            MutexLock lock(ctx->mutex);
            run_id = GeneratePrefixedId("run");
            // The random suffix gives each run of the same job a session key of its own.
            session_key = "agent:" + job.agentId + ":cron:" + RandomHexString(16);
            const std::string lookup = AgentIdLookupKey(job.agentId);
            const auto found_agent = ctx->agents.find(lookup);
            if (found_agent == ctx->agents.end() || !found_agent->second) {
                // Failures returned from inside the lock come before any event, so the host sees
                // neither a start nor a finish for them.
                set_error(error, "Agent not found: " + job.agentId);
                return false;
            }
            const auto found_store = ctx->session_stores.find(lookup);
            if (found_store == ctx->session_stores.end() || !found_store->second) {
                set_error(error, "Session manager not found for agent: " + job.agentId);
                return false;
            }
            agent = found_agent->second;
            found_store->second->CreateSession(session_key, job.name, workspace, "");
            prompt_builder = ctx->prompt_builder;
            logger = ctx->logger;
        }

        // The host may stop the run by its session key as soon as it hears
        // of it, before the turn has begun.
        agent->get_or_create_agent_loop(session_key)->ExpectTurn();
        CronRunForwarder forwarder(ctx, job.agentId, session_key, trigger, run_id, job.id);
        forwarder.Emit("cron.run_started", {{"status", "running"},
                                            {"name", job.name},
                                            {"schedule", job.schedule},
                                            {"message", job.message},
                                            {"model", job.model}});
        // An exception thrown here comes after "cron.run_started", so the catch below still pairs
        // that start with a failed finish.
        if (!prompt_builder) throw std::runtime_error("Prompt builder not available");
        const std::string system_prompt = prompt_builder->BuildSystemPrompt(workspace);
        const std::string user_text = prompt_builder->BuildUserContext(workspace, job.message);
        agent->ProcessMessageStream(session_key, user_text, {}, system_prompt, job.model,
                                    [&forwarder](const AgentEvent& event) { forwarder.forward_cron_run_event(event); });
        // Empty content with no error still counts as completed, and the host receives an empty
        // "content".
        if (forwarder.content().empty() && !forwarder.turn_error().empty()) {
            // A turn that only ended with an error is no completed run.
            throw std::runtime_error(forwarder.turn_error());
        }
        forwarder.Emit("cron.run_finished", {{"status", "completed"},
                                             {"stopReason", forwarder.stop_reason()},
                                             {"content", forwarder.content()}});
        if (logger) logger->info("Cron run completed: job={}, run={}, session={}", job.id, run_id, session_key);
        return true;
    } catch (const std::exception& e) {
        set_error(error, e.what());
        // The failure envelope carries only the trigger and the job id. The agent, session and run
        // fields are empty even when they were already known, and an exception thrown before the
        // start event yields a finish with no start.
        EmitEvent(ctx, "cron.run_finished",
                  build_event_envelope(&ctx->event_sequence, {{"status", "failed"}, {"error", e.what()}}, "cron", "",
                                       "", trigger, "", job.id));
        return false;
    }
}

// The callback holds ctx by pointer only, so the context has to outlive the scheduler's use of
// this callback.
CronJobCallback run_scheduled_cron_job(Context* ctx) {
    return [ctx](const CronJob& job) {
        std::string error;
        // On success nothing is logged here; execute_cron_run has already logged the completion
        // when a logger was set.
        if (execute_cron_run(ctx, job, "scheduled", &error)) return;
        if (ctx != nullptr && ctx->logger) {
            // The job's name may be the model's (the Cron tool), the error the
            // endpoint's answer.
            ctx->logger->error("Error processing scheduled cron job '{}': {}", EscapedForLog(job.name),
                               error.empty() ? "unknown error" : EscapedForLog(error));
        }
    };
}

}  // namespace orvex::legacy
