/*
 * Keeps the registered subagent templates and a record of every subagent run, keyed by child
 * session id, with each parent's children listed in spawn order. Spawn creates a child session,
 * records the run as running, drives one turn of the template agent on the calling thread and
 * marks the run completed or failed. CancelSubagent marks a run cancelled and stops its child
 * session. One mutex guards types_, runs_ and children_, and calls into an Agent are made after it
 * is released. Status only ever leaves running, so completed, failed and cancelled are final,
 * which is why every update checks for running first.
 */
#include "agent/subagent_manager.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "agent/agent.h"
#include "agent/agent_loop.h"
#include "core/session_manager.h"
#include "core/text_encoding.h"

namespace orvex {

SubagentManager::SubagentManager(std::shared_ptr<SessionManager> sessions, Logger logger)
    : sessions_(std::move(sessions)), logger_(std::move(logger)) {}

// Registering a name again replaces the earlier template; recorded runs look their template up by
// name later, so they see the replacement.
void SubagentManager::RegisterAgentType(const std::string& name, std::shared_ptr<Agent> agent) {
    std::lock_guard<std::mutex> lock(mutex_);
    types_[name] = std::move(agent);
}

bool SubagentManager::IsAgentTypeRegistered(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return types_.count(name) != 0;
}

std::shared_ptr<Agent> SubagentManager::FindAgentType(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = types_.find(name);
    return it == types_.end() ? nullptr : it->second;
}

// Names are copied under the lock and sorted after it is released.
std::vector<std::string> SubagentManager::ListAgentTypes() const {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [name, agent] : types_) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string SubagentManager::Spawn(const SubagentSpawnRequest& request, const std::string& parent_session_id) {
    // A missing session manager or an unknown type fails before any run is recorded.
    if (!sessions_) throw std::runtime_error("SubagentManager: session_manager is not configured");

    const std::shared_ptr<Agent> agent = FindAgentType(request.subagent_type);
    if (!agent) {
        throw std::runtime_error("SubagentManager: subagent type is not registered: " + request.subagent_type);
    }

    const std::filesystem::path directory = std::filesystem::u8path(request.workspace_dir);
    // The title falls back to the description when no name is given, and it is used both as the
    // session title and as the run's title.
    const std::string title = request.name.empty() ? request.description : request.name;
    const SessionInfo child = sessions_->CreateSubagentSession(parent_session_id, title, directory);
    if (child.id.empty()) {
        throw std::runtime_error("Failed to create subagent session for parent: " + parent_session_id);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The run is recorded as running before the turn starts, so a cancel that arrives during
        // the turn can find it.
        runs_[child.id] = SubagentRun{
            child.id, parent_session_id, title, request.model, request.subagent_type, SubagentRun::kRunning, ""};
        // children_ keeps spawn order and its entries are never removed, so listings include
        // finished runs as well.
        children_[parent_session_id].push_back(child.id);
    }
    if (logger_) {
        // The task is the model's words: its start, cut between characters.
        const std::string_view task(request.prompt);
        logger_->info("Spawning subagent: type={}, child_session={}, task='{}', depth={}, parent={}",
                      EscapedForLog(request.subagent_type, kLoggedNameBytes), child.id,
                      EscapedForLog(task.substr(0, Utf8PrefixLength(task, 80))), 1, parent_session_id);
    }

    // The child's loop and lock are dropped when the run ends: each run is a
    // new session, so the template would otherwise keep them all.
    struct Release {
        // These references to Spawn's agent and child id stay valid because the guard is destroyed
        // before those locals, on both the return and the throw path.
        const std::shared_ptr<Agent>& agent;
        const std::string& session_id;
        std::shared_ptr<AgentLoop> loop;
        ~Release() {
            // The stop check is cleared first, dropping the lambda that captures this manager
            // before the session is released.
            if (loop) loop->SetStopCheck(nullptr);
            agent->ReleaseSession(session_id);
        }
    } release{agent, child.id, nullptr};

    try {
        // A cancel that lands before the child's turn reaches its loop would
        // be cleared with the loop's stop flag; the turn also asks the run.
        release.loop = agent->PrepareAgentLoop(child.id);
        // The loop polls is_cancelled for this child, so a cancel that marks the run before
        // StopSession reaches the loop still stops the turn.
        release.loop->SetStopCheck([this, id = child.id] { return is_cancelled(id); });
        // Runs the child's whole turn on the calling thread; Spawn returns only after it ends.
        const AgentResponse response = agent->ProcessMessageStream(child.id, request.prompt, request.model, "", "");
        // A response without a message counts as an empty answer.
        std::string text = response.message ? response.message->GetTextContent() : std::string();
        bool completed = false;
        {
            // An empty answer still ends the run; left "running" it would be
            // listed as active for good and cancelled by a later stop. A run
            // cancelled meanwhile stays cancelled.
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = runs_.find(child.id);
            if (it != runs_.end() && it->second.status == SubagentRun::kRunning) {
                it->second.status = SubagentRun::kCompleted;
                it->second.result = text;
                completed = true;
            }
        }
        if (completed && logger_) logger_->info("Subagent {} completed", child.id);
        // The text is returned even when the run was cancelled meanwhile and its cancelled status
        // was kept.
        return text;
    } catch (...) {
        // Any exception, including one caused by a cancel, marks the run failed only if it is
        // still running, and is then rethrown to the caller.
        mark_failed(child.id, "Agent runner failed");
        throw;
    }
}

bool SubagentManager::is_cancelled(const std::string& child_session_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = runs_.find(child_session_id);
    return it != runs_.end() && it->second.status == SubagentRun::kCancelled;
}

void SubagentManager::mark_failed(const std::string& child_session_id, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = runs_.find(child_session_id);
    // A cancelled run stays cancelled.
    if (it == runs_.end() || it->second.status != SubagentRun::kRunning) return;
    it->second.status = SubagentRun::kFailed;
    // The stored result gets a prefix, for example "Error: Agent runner failed".
    it->second.result = "Error: " + message;
    if (logger_) logger_->error("Subagent {} failed: {}", child_session_id, EscapedForLog(message));
}

// Only the child id is read from the argument; the status is checked on the stored run, so a stale
// copy returns false for a run that has already finished.
bool SubagentManager::CancelSubagent(const SubagentRun& run) {
    std::shared_ptr<Agent> agent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = runs_.find(run.child_session_id);
        if (it == runs_.end() || it->second.status != SubagentRun::kRunning) return false;
        // The status changes under the lock before the session is stopped, so Spawn's completion
        // step and mark_failed both see cancelled and leave it alone.
        it->second.status = SubagentRun::kCancelled;
        auto type = types_.find(it->second.subagent_type);
        if (type != types_.end()) agent = type->second;
    }
    // If the template was unregistered since the spawn, no session is stopped, but the run stays
    // cancelled and true is returned.
    if (agent) {
        try {
            agent->StopSession(run.child_session_id);
        } catch (const std::exception& e) {
            // A child session deleted meanwhile has nothing left to stop; the
            // parent's other children must still be cancelled.
            if (logger_) logger_->warn("Could not stop subagent session {}: {}", run.child_session_id, e.what());
        }
    }
    if (logger_) logger_->info("Subagent {} cancelled", run.child_session_id);
    return true;
}

std::vector<SubagentRun> SubagentManager::ListSubagents(const std::string& parent_session_id) const {
    std::vector<SubagentRun> runs;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = children_.find(parent_session_id);
    if (it == children_.end()) return runs;
    for (const std::string& child : it->second) {
        auto run = runs_.find(child);
        if (run != runs_.end()) runs.push_back(run->second);
    }
    return runs;
}

std::vector<SubagentRun> SubagentManager::ListActiveSubagents(const std::string& parent_session_id) const {
    // Filters a snapshot, so a run can change state right after this returns.
    std::vector<SubagentRun> active = ListSubagents(parent_session_id);
    active.erase(std::remove_if(active.begin(), active.end(),
                                [](const SubagentRun& run) { return run.status != SubagentRun::kRunning; }),
                 active.end());
    return active;
}

std::optional<SubagentRun> SubagentManager::FindRun(const std::string& child_session_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = runs_.find(child_session_id);
    if (it == runs_.end()) return std::nullopt;
    return it->second;
}

// The template is found by the run's type under the lock, then asked for the loop after the lock
// is released.
std::shared_ptr<AgentLoop> SubagentManager::FindChildLoop(const std::string& child_session_id) const {
    std::shared_ptr<Agent> agent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto run = runs_.find(child_session_id);
        if (run == runs_.end()) return nullptr;
        auto type = types_.find(run->second.subagent_type);
        if (type == types_.end()) return nullptr;
        agent = type->second;
    }
    return agent->FindAgentLoop(child_session_id);
}

// A template registered under several names appears only once, and null entries are skipped.
std::vector<std::shared_ptr<Agent>> SubagentManager::Templates() const {
    std::vector<std::shared_ptr<Agent>> agents;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, agent] : types_) {
        if (agent && std::find(agents.begin(), agents.end(), agent) == agents.end()) agents.push_back(agent);
    }
    return agents;
}

}  // namespace orvex
