/*
 * Keeps one AgentLoop per session, found under the lower-cased key LoopKey makes, in loops_, which
 * mutex_ guards. A loop is built on a session's first turn from the services the setters installed
 * and from the session's workspace; the setters, the session manager above all, must run before
 * that turn, or it throws "Session not found". Turns run through the loop. Stop requests,
 * approvals and user answers look the loop up by key, and reach its SessionWaits, without creating
 * one. After every turn, a loop whose session is gone from the store is dropped.
 */
#include "legacy/agent.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "agent/engine_services.h"
#include "core/at_exit.h"
#include "core/text_encoding.h"
#include "legacy/approvals.h"
#include "legacy/session_key_store.h"

namespace orvex::legacy {

namespace {

// The form the store keeps a key in (agent id and rest lower-cased), so
// that every spelling of one session finds one loop.
std::string LoopKey(const std::string& session_key) { return make_session_key(session_key, "main"); }

}  // namespace

// Only the policy is required: the constructor throws std::invalid_argument without it. The other
// services may be null or installed later by the setters.
Agent::Agent(AgentConfig config, std::shared_ptr<SkillLoader> skills, std::shared_ptr<ToolRegistry> tools,
             Logger logger, std::shared_ptr<const EnginePolicy> policy)
    : config_(std::move(config)),
      skills_(std::move(skills)),
      tools_(std::move(tools)),
      logger_(std::move(logger)),
      policy_(std::move(policy)) {
    if (!policy_) throw std::invalid_argument("Agent requires an EnginePolicy");
}

Agent::~Agent() = default;

void Agent::SetProviderRegistry(std::shared_ptr<ProviderRegistry> providers) {
    MutexLock lock(mutex_);
    providers_ = std::move(providers);
}

void Agent::SetFailoverResolver(std::shared_ptr<FailoverResolver> failover) {
    MutexLock lock(mutex_);
    failover_ = std::move(failover);
}

void Agent::SetSessionManager(std::shared_ptr<SessionManager> sessions) {
    MutexLock lock(mutex_);
    sessions_ = std::move(sessions);
}

void Agent::SetSubagentCanceller(SubagentCanceller canceller) {
    MutexLock lock(mutex_);
    cancel_subagents_ = std::move(canceller);
}

void Agent::SetConfinement(std::shared_ptr<ConfinementRegistry> confinement) {
    MutexLock lock(mutex_);
    confinement_ = std::move(confinement);
}

std::shared_ptr<ProviderRegistry> Agent::providers() {
    MutexLock lock(mutex_);
    return providers_;
}

std::shared_ptr<FailoverResolver> Agent::failover() {
    MutexLock lock(mutex_);
    return failover_;
}

std::shared_ptr<SessionManager> Agent::sessions() {
    MutexLock lock(mutex_);
    return sessions_;
}

size_t Agent::AgentLoopCount() {
    MutexLock lock(mutex_);
    return loops_.size();
}

// The store is read while mutex_ is held, so two first turns of one session build a single loop.
std::shared_ptr<AgentLoop> Agent::get_or_create_agent_loop(const std::string& session_key) {
    const std::string key = LoopKey(session_key);
    MutexLock lock(mutex_);
    // operator[] inserts an empty slot. Both failure paths below erase it, so a missing session or
    // an unreadable store leaves no entry behind for AgentLoopCount or find_loop.
    SessionLoop& slot = loops_[key];
    if (slot.loop) return slot.loop;

    std::optional<SessionHandle> session;
    try {
        if (sessions_) session = sessions_->GetSession(key);
    } catch (...) {
        loops_.erase(key);  // the store could not be read: no loop yet
        throw;
    }
    // A null sessions_ leaves session empty, so without a session manager every first turn ends
    // here.
    if (!session) {
        loops_.erase(key);
        throw std::runtime_error("Session not found for key: " + session_key +
                                 ". Call orvex_new_session() before processing messages.");
    }

    EngineServices services;
    services.logger = logger_;
    services.providers = providers_;
    services.failover = failover_;
    services.skills = skills_;
    services.policy = policy_;
    services.confinement = confinement_;

    AgentLoopBindings bindings;
    // A failed append becomes a TranscriptWriteError. It leaves the loop's turn and is caught in
    // ProcessMessageStream below.
    bindings.append_transcript = [store = sessions_, key](const MessagePtr& message, const std::string&) {
        TranscriptEntry entry;
        entry.message = message;
        std::string error;
        if (!store->AppendMessage(key, entry, &error)) {
            throw TranscriptWriteError(error);
        }
    };
    // The slot and the loop hold the same SessionWaits, so SetApprovalResponse and
    // SetToolUserInput answer the very waits the turn blocks on.
    auto waits = std::make_shared<SessionWaits>(logger_, config_.name, key);
    bindings.host_waits = waits;
    bindings.session_key_history = sessions_;

    slot.loop = std::make_shared<AgentLoop>(config_.name, key, session->workspaceDir.string(), config_, tools_,
                                            services, std::move(bindings));
    slot.waits = std::move(waits);
    return slot.loop;
}

// Returns a copy of the slot, so the caller keeps the loop and the waits alive after the lock is
// let go. An unknown key gives an empty slot.
Agent::SessionLoop Agent::find_loop(const std::string& session_key) {
    const std::string key = LoopKey(session_key);
    MutexLock lock(mutex_);
    auto it = loops_.find(key);
    return it == loops_.end() ? SessionLoop{} : it->second;
}

void Agent::ProcessMessageStream(const std::string& session_key, const std::string& user_text,
                                 const std::vector<MessagePtr>& history, const std::string& system_prompt,
                                 const std::string& model, const AgentEventCallback& on_event) {
    // Declared first, so it runs once the turn no longer holds the loop.
    const AtExit release([&] { ReleaseIfDeleted(session_key); });
    const std::shared_ptr<AgentLoop> loop = get_or_create_agent_loop(session_key);
    try {
        // Only a transcript failure gets its agent.message_end here; any other exception passes
        // through untouched. After the event, the error is rethrown, so the caller still fails.
        loop->ProcessMessageStream(user_text, history, system_prompt, model, on_event);
    } catch (const TranscriptWriteError& e) {
        // The turn ends as a failed one does, with why as its last word.
        // The error may quote the endpoint's answer.
        if (logger_) logger_->error("Turn of session {} ended: {}", session_key, EscapedForLog(e.what()));
        if (on_event) on_event(AgentEvent{"agent.message_end", {{"error", e.what()}}});
        throw;
    }
}

void Agent::ProcessMessage(const std::string& session_key, const std::string& user_text,
                           const std::vector<MessagePtr>& history, const std::string& system_prompt,
                           const std::string& model) {
    const AtExit release([&] { ReleaseIfDeleted(session_key); });
    get_or_create_agent_loop(session_key)->ProcessMessage(user_text, history, system_prompt, model);
}

// Does nothing while the session still exists, or when the store cannot be read (logged). Either
// way the loop is kept.
void Agent::ReleaseIfDeleted(const std::string& session_key) {
    const std::string key = LoopKey(session_key);
    std::shared_ptr<SessionManager> store = sessions();
    if (!store) return;
    try {
        if (store->GetSession(key)) return;
    } catch (const std::exception& e) {
        if (logger_)
            logger_->warn("Could not tell whether session {} was deleted: {}", session_key, EscapedForLog(e.what()));
        return;
    }
    std::shared_ptr<AgentLoop> released;  // ends after the lock is let go
    MutexLock lock(mutex_);
    auto it = loops_.find(key);
    // A turn still running on this loop keeps it; that turn's own release call checks again when
    // it ends.
    if (it == loops_.end() || (it->second.loop && it->second.loop->IsTurnRunning())) return;
    released = std::move(it->second.loop);
    loops_.erase(it);
}

// The canceller is copied under the lock and called after it is let go. Each recursive call for a
// child key takes mutex_ again for itself.
void Agent::StopSession(const std::string& session_key) {
    SubagentCanceller cancel;
    {
        MutexLock lock(mutex_);
        auto it = loops_.find(LoopKey(session_key));
        if (it != loops_.end() && it->second.loop) it->second.loop->RequestStop();
        cancel = cancel_subagents_;
    }
    if (logger_) logger_->info("Agent stop requested for session: {}", session_key);
    // Children run on the parent's thread, inside its tool call; each is
    // stopped like its parent, so its own children go too.
    if (!cancel) return;
    // Example: if the parent "s" has child "a", and "a" has child "b", cancel("s") yields "a",
    // whose own call yields "b", so all three are stopped.
    for (const std::string& child_key : cancel(session_key)) StopSession(child_key);
}

// Unlike StopSession, this calls no subagent canceller. It asks every loop in the map to stop,
// idle ones included.
void Agent::StopAllSessions() {
    {
        MutexLock lock(mutex_);
        for (auto& [key, slot] : loops_) {
            if (slot.loop) slot.loop->RequestStop();
        }
    }
    if (logger_) logger_->info("Agent stop requested for all sessions");
}

void Agent::StopRunningTurn(const std::string& session_key) {
    const SessionLoop slot = find_loop(session_key);
    // Skips idle loops and loops already asked to stop, so no second stop request, subagent cancel
    // or log line is made for them.
    if (slot.loop && slot.loop->IsTurnRunning() && !slot.loop->IsStopRequested()) StopSession(session_key);
}

// False when this key never got a loop here, or when its waits reject the decision.
bool Agent::SetApprovalResponse(const std::string& session_key, ApprovalDecision decision) {
    const SessionLoop slot = find_loop(session_key);
    return slot.waits && slot.waits->approvals().SetApprovalResponse(decision);
}

bool Agent::SetToolUserInput(const std::string& session_key, const std::string& input) {
    const SessionLoop slot = find_loop(session_key);
    return slot.waits && slot.waits->user_input().SetToolResponse(input);
}

}  // namespace orvex::legacy
