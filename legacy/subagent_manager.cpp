/*
 * Enforces the subagent limits and keeps the record of every run. Spawn checks depth, running
 * siblings and the allowed list under the mutex, and registers the run in runs_, children_ and
 * run_of_child_ in that same locked step. It then calls a copy of the runner with the lock
 * released, and completes or fails the record under a fresh lock. Configure and SetRunner replace
 * the settings and runner that later spawns copy. Cancelling only rewrites the status of a running
 * record, and the canceller factory reaches CancelActiveSubagents through a weak pointer.
 */
#include "legacy/subagent_manager.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "core/text_encoding.h"
#include "core/utils.h"
#include "legacy/prefixed_id.h"
#include "tools/file_access.h"

namespace orvex::legacy {

namespace {

// Labels and log lines show the start of the task; the cut never splits a
// character, so a label made from a message is always valid UTF-8.
std::string TextStart(const std::string& text, size_t max_bytes) {
    // substr clamps to the text's size, so a text shorter than max_bytes comes back whole.
    return text.substr(0, file_access::utf8_prefix_length(text, max_bytes));
}

// Used only when SpawnParams::label is empty.
constexpr size_t kLabelBytes = 50;
// Cut applied to the task in the "Spawning subagent" log line.
constexpr size_t kLoggedTaskBytes = 80;

}  // namespace

SubagentManager::SubagentManager(Logger logger) : logger_(std::move(logger)) {}

// Starts from a default SubagentConfig, not from config_, so a key missing from the JSON falls
// back to 5, 5 or an empty list rather than to the current setting. Items of "allowedAgents" that
// are not strings are dropped silently.
SubagentConfig SubagentManager::Configure(const nlohmann::json& value) {
    SubagentConfig config;
    config.max_depth = value.value("maxDepth", config.max_depth);
    config.max_children = value.value("maxChildren", config.max_children);
    auto allowed = value.find("allowedAgents");
    if (allowed != value.end() && allowed->is_array()) {
        for (const auto& item : *allowed) {
            if (item.is_string()) config.allowed_agents.push_back(item.get<std::string>());
        }
    }
    MutexLock lock(mutex_);
    config_ = config;
    return config;
}

SubagentConfig SubagentManager::config() const {
    MutexLock lock(mutex_);
    return config_;
}

void SubagentManager::SetRunner(SubagentRunner runner) {
    MutexLock lock(mutex_);
    runner_ = std::move(runner);
}

// A parent key found in run_of_child_ is a subagent's own session. For example, a child of a
// session whose run has depth 2 gets depth 3. A key whose run record is gone counts as a top-level
// session and gives 1.
int32_t SubagentManager::child_depth_locked(const std::string& parent_session_key) const {
    auto child = run_of_child_.find(parent_session_key);
    if (child == run_of_child_.end()) return 1;
    auto run = runs_.find(child->second);
    return run == runs_.end() ? 1 : run->second.depth + 1;
}

std::string SubagentManager::new_run_id_locked() const {
    // Ids are one 32-bit draw: a repeat would overwrite another run's record.
    std::string id = GeneratePrefixedId("sub");
    while (runs_.count(id) != 0) id = GeneratePrefixedId("sub");
    return id;
}

SpawnResult SubagentManager::Spawn(const SpawnParams& params, const std::string& parent_session_key) {
    SpawnResult result;
    // The resolved name is used both for the allowed-list match and inside the child session key.
    const std::string agent = params.agent_id.empty() ? std::string("default") : params.agent_id;

    SubagentRun run;
    int32_t max_depth = 0;
    SubagentRunner runner;
    std::optional<std::string> refusal;
    {
        MutexLock lock(mutex_);
        max_depth = config_.max_depth;
        const int32_t depth = child_depth_locked(parent_session_key);
        // With max_depth 5, a parent run at depth 5 would give depth 6 and is refused; a depth
        // equal to max_depth still passes.
        if (depth > config_.max_depth) {
            refusal = "Max spawn depth (" + std::to_string(config_.max_depth) + ") exceeded";
        }
        auto siblings = children_.find(parent_session_key);
        // A parent with no entry in children_ skips the count entirely, so its first spawn passes
        // even when max_children is 0.
        if (!refusal && siblings != children_.end()) {
            // Only records still running count, so finished, failed and cancelled runs stay listed
            // under the parent but free their place. AssertHeld tells the thread-safety analysis
            // that the lambda's read of runs_ happens under the lock.
            const auto running = std::count_if(siblings->second.begin(), siblings->second.end(), [&](const auto& id) {
                mutex_.AssertHeld();
                auto it = runs_.find(id);
                return it != runs_.end() && it->second.status == kSubagentRunning;
            });
            // With max_children 5 and five siblings running, the sixth spawn is refused.
            if (running >= config_.max_children) {
                refusal = "Max active children (" + std::to_string(config_.max_children) + ") exceeded";
            }
        }
        const auto& allowed = config_.allowed_agents;
        // The match is exact and uses the resolved name, so an empty agent id must appear as
        // "default".
        if (!refusal && !allowed.empty() && std::find(allowed.begin(), allowed.end(), agent) == allowed.end()) {
            refusal = "Agent '" + agent + "' not in allowed list";
        }

        if (!refusal) {
            // Checked and registered in one step, so that two spawns of one
            // parent cannot both take the last free place.
            run.run_id = new_run_id_locked();
            // The agent is placed in the key so the runner can parse it back out to find that
            // agent's store and agent.
            run.child_session_key = "agent:" + agent + ":subagent:" + RandomHexString(16);
            run.parent_session_key = parent_session_key;
            run.label = params.label.empty() ? TextStart(params.task, kLabelBytes) : params.label;
            run.model = params.model;
            run.mode = params.mode;
            run.cleanup = params.cleanup;
            run.depth = depth;
            // The local run is kept as this thread's copy, because runs_ may change once the lock
            // is let go.
            runs_[run.run_id] = run;
            children_[parent_session_key].push_back(run.run_id);
            run_of_child_[run.child_session_key] = run.run_id;
            // Copied under the lock so it can be called unlocked; a later SetRunner does not
            // affect a spawn already past this point.
            runner = runner_;
        }
    }
    if (refusal) {
        // The refusal may name the agent the model asked for.
        if (logger_) logger_->warn("Spawn rejected: {}", EscapedForLog(*refusal));
        // No record was registered for a refusal, so FindRun and the listings never see it.
        result.status = kSpawnForbidden;
        result.error = std::move(*refusal);
        return result;
    }

    if (logger_) {
        // The task is the model's words.
        logger_->info("Spawning subagent: id={}, task='{}', depth={}, parent={}", run.run_id,
                      EscapedForLog(TextStart(params.task, kLoggedTaskBytes)), run.depth,
                      EscapedForLog(parent_session_key, kLoggedNameBytes));
    }
    // For example, depth 2 with max_depth 5 gives "You are a subagent (depth 2/5). Your task:
    // ...". max_depth is the value read under the lock above.
    const std::string child_prompt = "You are a subagent (depth " + std::to_string(run.depth) + "/" +
                                     std::to_string(max_depth) + "). " + "Your task: " + params.task;

    // The mutex is not held here, so the child's turn can re-enter Spawn on this thread for its
    // own subagents. Without a runner, the run stays kSubagentRunning and keeps counting against
    // max_children until it is cancelled.
    if (runner) {
        std::string answer;
        try {
            answer = runner(run.child_session_key, params.task, params.model, child_prompt, parent_session_key);
        } catch (const std::exception& e) {
            mark_failed(run.run_id, e.what());
            result.status = kSpawnError;
            result.error = e.what();
            return result;
        }
        // An empty answer leaves the record running, so it still counts as an active child.
        if (!answer.empty()) {
            bool known = false;
            {
                MutexLock lock(mutex_);
                auto it = runs_.find(run.run_id);
                // Looked up again because the lock was released while the runner ran. The status
                // becomes completed whatever it was set to meanwhile, including cancelled.
                if (it != runs_.end()) {
                    known = true;
                    it->second.status = kSubagentCompleted;
                    it->second.result = std::move(answer);
                }
            }
            if (known && logger_) logger_->info("Subagent {} completed", run.run_id);
        }
    }

    // Accepted covers a completed run, an empty answer and a spawn with no runner alike.
    result.status = kSpawnAccepted;
    result.child_session_key = run.child_session_key;
    result.run_id = run.run_id;
    result.mode = params.mode;
    result.note = "Subagent spawned successfully";
    return result;
}

void SubagentManager::mark_failed(const std::string& run_id, const std::string& message) {
    {
        MutexLock lock(mutex_);
        auto it = runs_.find(run_id);
        // An unknown id is ignored and nothing is logged.
        if (it == runs_.end()) return;
        it->second.status = kSubagentFailed;
        it->second.result = "Error: " + message;
    }
    if (logger_) logger_->error("Subagent {} failed: {}", run_id, EscapedForLog(message));
}

// Records are copied under the lock, so the caller gets a snapshot in the order of children_,
// which is spawn order.
std::vector<SubagentRun> SubagentManager::ListActiveSubagents(const std::string& parent_session_key) const {
    std::vector<SubagentRun> active;
    MutexLock lock(mutex_);
    auto siblings = children_.find(parent_session_key);
    if (siblings == children_.end()) return active;
    for (const std::string& id : siblings->second) {
        auto it = runs_.find(id);
        if (it != runs_.end() && it->second.status == kSubagentRunning) active.push_back(it->second);
    }
    return active;
}

void SubagentManager::CancelSubagent(const std::string& run_id) {
    {
        MutexLock lock(mutex_);
        auto it = runs_.find(run_id);
        // Only the status changes; a child turn in progress is not signalled from here.
        if (it == runs_.end() || it->second.status != kSubagentRunning) return;
        it->second.status = kSubagentCancelled;
    }
    if (logger_) logger_->info("Subagent {} cancelled", run_id);
}

// Listing and each cancel take the lock separately. A run that finishes in between is left alone
// by CancelSubagent, but its child key is still returned.
std::vector<std::string> SubagentManager::CancelActiveSubagents(const std::string& parent_session_key) {
    std::vector<std::string> child_keys;
    for (const SubagentRun& run : ListActiveSubagents(parent_session_key)) {
        CancelSubagent(run.run_id);
        child_keys.push_back(run.child_session_key);
    }
    return child_keys;
}

SubagentRun SubagentManager::FindRun(const std::string& run_id) const {
    MutexLock lock(mutex_);
    auto it = runs_.find(run_id);
    // A default SubagentRun has an empty run_id, which is the only not-found signal.
    if (it == runs_.end()) return SubagentRun{};
    return it->second;
}

std::shared_ptr<SubagentManager> MakeSubagentManager(Logger logger, const nlohmann::json& subagents) {
    auto manager = std::make_shared<SubagentManager>(std::move(logger));
    // A null value keeps the defaults; any other value goes through Configure and may throw.
    if (!subagents.is_null()) manager->Configure(subagents);
    return manager;
}

std::function<std::vector<std::string>(const std::string&)> MakeSubagentCanceller(
    std::weak_ptr<SubagentManager> manager) {
    // The weak pointer is locked on each call; once the manager is destroyed, the canceller
    // returns an empty list.
    return [manager = std::move(manager)](const std::string& parent_session_key) {
        auto shared = manager.lock();
        return shared ? shared->CancelActiveSubagents(parent_session_key) : std::vector<std::string>{};
    };
}

}  // namespace orvex::legacy
