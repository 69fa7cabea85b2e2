/*
 * Runs an agent's turns, one at a time per session. Each session gets a turn mutex in turn_locks_
 * and a cached AgentLoop in loops_, both guarded by loops_lock_. run_turn marks the session
 * working, appends the user message, runs the loop and stores how the turn ended. After each turn,
 * cached state is released if the session was deleted meanwhile. The constructor either adopts a
 * shared automation scheduler or builds its own, whose jobs run as fresh sessions through
 * RunAutomationJob.
 */
#include "agent/agent.h"

#include <exception>
#include <optional>
#include <stdexcept>

#include "automation/automation_job.h"
#include "automation/automation_scheduler.h"
#include "automation/automation_session_manager.h"
#include "core/at_exit.h"
#include "core/storage_error.h"
#include "core/text_encoding.h"
#include "extensions/app_loader.h"
#include "extensions/skill_loader.h"
#include "tools/tool_registry.h"

namespace orvex {

namespace {

std::string PathText(const std::filesystem::path& path) { return path.string(); }

// The answer of a turn whose session could not store what it did.
AgentResponse StorageFailureAnswer(const StorageError& error) {
    // Turns the storage error into an assistant answer with status "error", so the caller gets a
    // reply instead of an exception.
    return AgentResponse{std::make_shared<AssistantMessage>(std::string("[Error: ") + error.what() + "]", "error")};
}

}  // namespace

namespace {

// Checked before any member is built from the record.
EngineServices Validated(EngineServices services) {
    // Only the session store and the policy are required; the logger, event callback and scheduler
    // are tested for null wherever they are used.
    if (!services.sessions) throw std::invalid_argument("Agent requires a shared SessionManager");
    if (!services.policy) throw std::invalid_argument("Agent requires an EnginePolicy");
    return services;
}

}  // namespace

Agent::Agent(AgentConfig config, EngineServices services)
    : config_(std::move(config)),
      services_(Validated(std::move(services))),
      logger_(services_.logger),
      sessions_(services_.sessions),
      on_event_(services_.on_event) {
    // The registry takes the policy's tool settings, and the built-in tools are registered before
    // any scheduler is attached.
    tools_ = std::make_shared<ToolRegistry>(logger_, services_.base_dir, services_.apps, services_.skills,
                                            services_.policy->tools);
    register_builtin_tools();

    // Both shared parts must be given to be adopted. With only one, a new pair is built and the
    // given one is replaced.
    if (services_.scheduler && services_.automation_sessions) {
        // Runs go through the scheduler's owner, whose stopper covers them.
        tools_->SetAutomationScheduler(services_.scheduler);
        return;
    }
    services_.automation_sessions =
        std::make_shared<AutomationSessionManager>(logger_, services_.database, sessions_);
    services_.scheduler = std::make_shared<AutomationScheduler>(
        logger_, services_.database, [this](const AutomationJob& job) { RunAutomationJob(job); });
    // Stopping the scheduler stops the turns of its runs in flight, which
    // may be waiting for the user. A run whose turn has just ended keeps the
    // status it ended with.
    services_.scheduler->SetRunStopper([this](const std::string& session_id) {
        const auto loop = FindAgentLoop(session_id);
        if (loop && loop->IsTurnRunning()) StopSession(session_id);
    });
    tools_->SetAutomationScheduler(services_.scheduler);
}

Agent::~Agent() {
    // The scheduler's callback reaches this agent; no run may start or be in
    // flight once it is gone.
    if (services_.scheduler) services_.scheduler->Stop();
}

// The order of registration is the order of the model's tool list.
void Agent::register_builtin_tools() { RegisterBuiltinToolSets(*tools_, services_); }

void RegisterBuiltinToolSets(ToolRegistry& registry, const EngineServices& services) {
    // Registrars run in the policy's order, and null ones are skipped.
    for (const ToolRegistrar& registrar : services.policy->tool_registrars) {
        if (registrar) registrar(registry, services);
    }
    // The count covers both immediate and deferred tool definitions.
    if (const Logger& log = registry.logger()) {
        log->info("Registered {} built-in tools",
                  registry.GetToolDefinitions().size() + registry.GetDeferredToolDefinitions().size());
    }
}

SessionInfo Agent::GetSessionOrThrow(const std::string& session_id) {
    auto info = sessions_->GetSession(session_id);
    // Used both as an existence check and to read a fresh copy of the row.
    if (!info) throw std::invalid_argument("Session not found: " + session_id);
    return *info;
}

// The mutex is created on first use, and a share is handed to each caller. That share count is
// what ReleaseSession reads to tell whether any turn holds or awaits the mutex.
std::shared_ptr<std::mutex> Agent::turn_lock(const std::string& session_id) {
    std::lock_guard<std::mutex> lock(loops_lock_);
    auto& slot = turn_locks_[session_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

AgentResponse Agent::ProcessMessageStream(const std::string& session_id, const std::string& message,
                                          const std::string& model, const std::string& expert_id,
                                          const std::string& system_text) {
    // Rejects an unknown session before the cleanup guard or the turn lock is set up.
    GetSessionOrThrow(session_id);
    // Declared first, so it runs after the turn lock is let go.
    const AtExit release([&] { release_if_deleted(session_id); });
    const auto serial = turn_lock(session_id);
    // Turns of one session queue here, while turns of different sessions run in parallel.
    std::lock_guard<std::mutex> turn(*serial);
    // Read after the wait: a turn that ran meanwhile may have changed it.
    SessionInfo info = GetSessionOrThrow(session_id);

    // Saved with the turn's "working" status: one write of the row.
    SessionChanges start;
    // Only changed values are set, so an unchanged model or expert is left out of the write.
    if (!model.empty() && model != info.model) start.model = model;
    if (!expert_id.empty() && expert_id != info.expert_id) start.expert_id = expert_id;
    const std::filesystem::path workspace = info.cwd;

    std::vector<MessagePtr> history;
    std::string system_prompt;
    std::string user_message;
    // If loading the history or building either prompt throws, the turn never starts and the
    // status stays as it was.
    try {
        for (TranscriptEntry& entry : sessions_->LoadHistory(session_id, 0)) {
            if (entry.message) history.push_back(std::move(entry.message));
        }
        system_prompt = BuildSystemPrompt(workspace, system_text);
        // history.empty() marks the first message of a session; false here against true for
        // automation runs.
        user_message = BuildUserMessage(workspace, message, history.empty(), false);
    } catch (...) {
        // The session still takes the model and expert it was asked for.
        try {
            if (start.model || start.expert_id) sessions_->UpdateSession(session_id, start);
        } catch (const StorageError& e) {
            if (logger_) logger_->warn("{}", e.what());
        }
        throw;
    }
    // start is moved in, so the model, expert and "working" status reach the store in a single
    // update.
    return run_turn(session_id, user_message, history, system_prompt, model, std::move(start));
}

// For callers that bring their own history and prompts. There is no existence check or model
// change here, so only the "working" status is written at the start; an unknown session fails in
// run_turn.
AgentResponse Agent::ProcessMessageStream(const std::string& session_id, const std::string& user_message,
                                          const std::vector<MessagePtr>& history, const std::string& system_prompt,
                                          const std::string& model) {
    const AtExit release([&] { release_if_deleted(session_id); });
    const auto serial = turn_lock(session_id);
    std::lock_guard<std::mutex> turn(*serial);
    return run_turn(session_id, user_message, history, system_prompt, model);
}

AgentResponse Agent::run_turn(const std::string& session_id, const std::string& user_message,
                              const std::vector<MessagePtr>& history, const std::string& system_prompt,
                              const std::string& model, SessionChanges start) {
    const auto mark_failed = [&] {
        try {
            sessions_->UpdateSessionStatus(session_id, "failed");
        } catch (...) {
            // The first failure is the one to report.
        }
    };
    // Nothing is stored before the session takes the turn: one deleted
    // elsewhere stays deleted, and a refused write leaves the turn unrun.
    start.status = "working";
    if (!sessions_->UpdateSession(session_id, start)) throw std::invalid_argument("Session not found: " + session_id);
    try {
        // A failed append ends the turn with an error answer and a "failed" status, not with an
        // exception.
        sessions_->AppendTextMessage(session_id, "user", user_message);
    } catch (const StorageError& e) {
        if (logger_) logger_->error("{}", e.what());
        mark_failed();
        return StorageFailureAnswer(e);
    }
    try {
        std::shared_ptr<AgentLoop> loop = get_or_create_agent_loop(session_id);
        AgentResponse response =
            loop->ProcessMessageStream(user_message, history, system_prompt, model, session_event_callback(session_id));
        // No message, or any status other than "complete", records the session as "failed".
        const bool complete = response.message && response.message->status == "complete";
        try {
            sessions_->UpdateSessionStatus(session_id, complete ? "completed" : "failed");
        } catch (const StorageError& e) {
            // The answer is in the transcript, but the session does not say
            // how the turn ended.
            if (logger_) logger_->error("{}", e.what());
            // An answer already carrying status "error" is returned as is; any other answer is
            // replaced by the storage error.
            if (!response.message || response.message->status != "error") return StorageFailureAnswer(e);
        }
        return response;
    } catch (...) {
        // The session is marked failed, and the loop's exception propagates unchanged.
        mark_failed();
        throw;
    }
}

AgentEventCallback Agent::session_event_callback(const std::string& session_id) const {
    // With no host listener, the loop gets an empty callback and emits nothing.
    if (!on_event_) return {};
    return [on_event = on_event_, key = services_.policy->event_keys.session_id, session_id](const AgentEvent& event) {
        // A payload that is not an object is wrapped so the session id can be added. For example,
        // a payload "x" is sent as {"data":"x", <key>: id}, where key is the policy's session-id
        // key.
        AgentEvent copy{event.type, event.data.is_object() ? event.data : nlohmann::json{{"data", event.data}}};
        copy.data[key] = session_id;
        on_event(copy);
    };
}

std::shared_ptr<AgentLoop> Agent::get_or_create_agent_loop(const std::string& session_id) {
    // Creation happens under loops_lock_, so concurrent callers for one session get the same loop.
    // The session's cwd is read only when the loop is built.
    std::lock_guard<std::mutex> lock(loops_lock_);
    std::shared_ptr<AgentLoop>& slot = loops_[session_id];
    if (!slot) {
        auto info = sessions_->GetSession(session_id);
        if (!info) {
            const EngineTexts& texts = services_.policy->texts;
            throw std::runtime_error(texts.missing_session + session_id + texts.missing_session_hint);
        }
        slot = std::make_shared<AgentLoop>(config_.name, session_id, PathText(info->cwd), config_, tools_, services_);
    }
    return slot;
}

std::shared_ptr<AgentLoop> Agent::FindAgentLoop(const std::string& session_id) {
    std::lock_guard<std::mutex> lock(loops_lock_);
    auto it = loops_.find(session_id);
    return it == loops_.end() ? nullptr : it->second;
}

// LocateAgentLoop never creates a loop, while PrepareAgentLoop creates one when it is missing.
std::shared_ptr<AgentLoop> Agent::LocateAgentLoop(const std::string& session_id) { return FindAgentLoop(session_id); }

std::shared_ptr<AgentLoop> Agent::PrepareAgentLoop(const std::string& session_id) {
    return get_or_create_agent_loop(session_id);
}

// Drops a session's cached loop and turn mutex, but only when no turn holds, awaits or is running
// on them; otherwise nothing changes.
void Agent::ReleaseSession(const std::string& session_id) {
    std::shared_ptr<AgentLoop> released;  // ends after the lock is let go
    std::lock_guard<std::mutex> lock(loops_lock_);
    auto serial = turn_locks_.find(session_id);
    // A turn holding or waiting for the lock keeps a copy of it.
    if (serial != turn_locks_.end() && serial->second.use_count() > 1) return;
    auto loop = loops_.find(session_id);
    if (loop != loops_.end() && loop->second && loop->second->IsTurnRunning()) return;
    if (serial != turn_locks_.end()) turn_locks_.erase(serial);
    if (loop != loops_.end()) {
        released = std::move(loop->second);
        loops_.erase(loop);
    }
}

// Runs from each turn's AtExit guard. When the lookup throws, the cache is kept, since it cannot
// tell whether the session is gone.
void Agent::release_if_deleted(const std::string& session_id) {
    std::optional<SessionInfo> info;
    try {
        info = sessions_->GetSession(session_id);
    } catch (const std::exception& e) {
        if (logger_)
            logger_->warn("Could not tell whether session {} was deleted: {}", session_id, EscapedForLog(e.what()));
        return;
    }
    if (!info) ReleaseSession(session_id);
}

size_t Agent::AgentLoopCount() {
    std::lock_guard<std::mutex> lock(loops_lock_);
    return loops_.size();
}

// A snapshot taken under loops_lock_. Callers such as StopAllSessions then call StopSession, which
// takes that lock again, after it has been released.
std::vector<std::string> Agent::RunningSessionIds() {
    std::vector<std::string> ids;
    std::lock_guard<std::mutex> lock(loops_lock_);
    for (const auto& [id, loop] : loops_) {
        if (loop && loop->IsTurnRunning()) ids.push_back(id);
    }
    return ids;
}

void Agent::StopSession(const std::string& session_id) {
    // An unknown session throws before anything is written.
    GetSessionOrThrow(session_id);
    // The status goes first: once the flag is set the turn may end at any
    // moment, and its own "failed" must not be overwritten afterwards. A
    // status that cannot be stored still stops the turn, and is reported.
    std::exception_ptr unsaved;
    try {
        sessions_->UpdateSessionStatus(session_id, "terminated");
    } catch (const StorageError&) {
        unsaved = std::current_exception();
    }
    // A session without a cached loop gets only the status change.
    if (auto loop = LocateAgentLoop(session_id)) loop->RequestStop();
    if (logger_) logger_->info("Agent stop requested for session: {}", session_id);
    if (unsaved) std::rethrow_exception(unsaved);
}

// Each session is stopped on its own, and a failure is logged without stopping the rest.
void Agent::StopAllSessions() {
    for (const std::string& id : RunningSessionIds()) {
        try {
            StopSession(id);
        } catch (const std::exception& e) {
            if (logger_) logger_->warn("Could not stop session {}: {}", id, e.what());
        }
    }
    if (logger_) logger_->info("Agent stop requested for all sessions");
}

void Agent::StopRunningTurns() {
    for (const std::string& id : RunningSessionIds()) {
        const auto loop = LocateAgentLoop(id);
        // Unlike StopAllSessions, loops already asked to stop are skipped, so a repeated call does
        // not rewrite their status.
        if (loop && loop->IsStopRequested()) continue;
        try {
            StopSession(id);
        } catch (const std::exception& e) {
            if (logger_) logger_->warn("Could not stop session {}: {}", id, e.what());
        }
    }
}

bool Agent::SetApprovalResponse(const std::string& session_id, const std::string& tool_call_id,
                                ApprovalDecision decision) {
    // An unknown session throws. A session without a cached loop, or a loop that does not take the
    // decision, gives false.
    GetSessionOrThrow(session_id);
    auto loop = LocateAgentLoop(session_id);
    return loop && loop->SetApprovalResponse(tool_call_id, decision);
}

bool Agent::SetToolUserResponse(const std::string& session_id, const std::string& tool_call_id,
                                const std::string& response) {
    // Same outcome rules as SetApprovalResponse.
    GetSessionOrThrow(session_id);
    auto loop = LocateAgentLoop(session_id);
    return loop && loop->SetToolUserResponse(tool_call_id, response);
}

std::vector<SessionInfo> Agent::ListSessions() {
    // The automation records are refreshed first, so sessions made by recent runs are hidden from
    // the list.
    if (services_.automation_sessions) services_.automation_sessions->Refresh();
    std::vector<SessionInfo> listed;
    for (SessionInfo& info : sessions_->ListSessions()) {
        const auto& runs = services_.automation_sessions;
        if (runs && runs->IsAutomationSession(info.id)) continue;
        listed.push_back(std::move(info));
    }
    return listed;
}

std::vector<AutomationJob> Agent::ListAutomations() {
    if (!services_.scheduler) return {};
    return services_.scheduler->ListJobs();
}

// Scheduler callback. Each run gets a new session, recorded as an automation run, with prompts
// built from the job's cwd. Errors are logged here; a std::exception is also reported as a failed
// "automation.run_finished" event.
void Agent::RunAutomationJob(const AutomationJob& job) {
    try {
        AutomationSessionManager& runs = *services_.automation_sessions;
        SessionManager& sessions = *runs.session_manager();
        const SessionInfo session = sessions.CreateSession(job.name, job.cwd);
        try {
            runs.RecordAutomationRun(session.id, job.id);
        } catch (const std::exception&) {
            // Without its run row the session would pass for an ordinary one.
            try {
                sessions.DeleteSession(session.id);
            } catch (const std::exception& e) {
                if (logger_) logger_->warn("{}", e.what());
            }
            // Rethrown to the outer handler, which logs the job as failed.
            throw;
        }
        if (const Logger& log = runs.logger()) {
            log->info("Created automation session: session={}, automation={}", session.id, job.id);
        }
        const std::string system_prompt = BuildSystemPrompt(job.cwd, "");
        // Both flags are true: the message counts as the first of its session and as an automation
        // run.
        const std::string user_message = BuildUserMessage(job.cwd, job.prompt, true, true);
        run_automation_stream(job, session.id, user_message, system_prompt);
        if (logger_) logger_->info("Automation run completed: job={}, session={}", job.id, session.id);
    } catch (const std::exception& e) {
        // The job's name may be the model's (the Automation tool), the error a
        // model's or a peer's.
        if (logger_) {
            logger_->error("Error processing scheduled automation job '{}': {}", EscapedForLog(job.name),
                           EscapedForLog(e.what()));
        }
        if (on_event_) {
            try {
                on_event_(AgentEvent{"automation.run_finished", {{"status", "failed"}, {"error", e.what()}}});
            } catch (const std::exception&) {
                // Nothing may reach the scheduler.
            }
        }
    } catch (...) {
        if (logger_) {
            logger_->error("Error processing scheduled automation job '{}': {}", EscapedForLog(job.name),
                           "unknown error");
        }
    }
}

// Tells the host when the run starts and ends. A std::exception from the turn marks the session
// failed and is reported as a "failed" finish carrying the error text.
void Agent::run_automation_stream(const AutomationJob& job, const std::string& session_id,
                                  const std::string& user_message, const std::string& system_prompt) {
    const std::string workspace = PathText(job.cwd);
    const auto finished = [&](const std::string& status, const std::string& content) {
        if (!on_event_) return;
        on_event_(AgentEvent{"automation.run_finished", {{"status", status},
                                                         {"content", content},
                                                         {"sessionId", session_id},
                                                         {"name", job.name},
                                                         {"workspaceDir", workspace}}});
    };
    try {
        // The host may stop the run by its session id as soon as it hears of it.
        get_or_create_agent_loop(session_id)->ExpectTurn();
        if (on_event_) {
            on_event_(AgentEvent{"automation.run_started", {{"status", "running"},
                                                            {"name", job.name},
                                                            {"schedule", job.schedule},
                                                            {"prompt", job.prompt},
                                                            {"model", job.model},
                                                            {"sessionId", session_id},
                                                            {"workspaceDir", workspace}}});
        }
        // Uses the overload without an existence check or stored model change, and passes the
        // job's model for this turn only.
        AgentResponse response = ProcessMessageStream(session_id, user_message, std::vector<MessagePtr>{}, system_prompt, job.model);
        const bool complete = response.message && response.message->status == "complete";
        // The content is the answer's text, or empty when there is no message.
        finished(complete ? "completed" : "failed", response.message ? response.message->GetTextContent() : "");
    } catch (const std::exception& e) {
        try {
            sessions_->UpdateSessionStatus(session_id, "failed");
        } catch (const std::exception& unsaved) {
            if (logger_) logger_->warn("{}", unsaved.what());
        }
        finished("failed", e.what());
    }
}

}  // namespace orvex
