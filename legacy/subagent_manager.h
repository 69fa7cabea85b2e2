// The older library's subagents: a turn hands a subtask to a child session of
// the same agent, which runs one whole non-streaming turn on it and returns
// its final answer. One manager per context checks the limits (depth, running
// children per parent, agents allowed to spawn), keeps a record of every run
// and runs the child at once, on the calling thread, through the runner that
// start-up installs. Stopping a session cancels its running children.
//
// Threads: Spawn runs on the parent turn's thread and the child's whole turn
// runs inside it, nested in the parent's tool call; the manager's mutex is
// held only to count, register and complete runs, never while the runner
// runs. Listing and cancelling come from the host thread that stops a session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace orvex::legacy {

struct SubagentConfig {
    int32_t max_depth = 5;     // "maxDepth": the deepest allowed spawn depth
    int32_t max_children = 5;  // "maxChildren": running children per parent session
    // "allowedAgents": agent ids that may spawn (exact); empty allows every agent.
    std::vector<std::string> allowed_agents;
};

// One spawn request, as the SpawnSubagent tool fills it.
struct SpawnParams {
    std::string task;      // becomes the child's user message
    std::string label;     // empty: the first 50 bytes of the task
    std::string agent_id;  // the spawning agent, which also runs the child; empty: "default"
    std::string model;     // the child turn's model
    std::string thinking;  // carried, not used
    int32_t mode = 0;      // 0 run, 1 session
    bool cleanup = true;   // recorded, no effect
};

enum SpawnStatus : int32_t { kSpawnAccepted = 0, kSpawnForbidden = 1, kSpawnError = 2 };

struct SpawnResult {
    int32_t status = kSpawnError;
    std::string child_session_key;  // accepted only
    std::string run_id;             // accepted only
    int32_t mode = 0;               // the request's mode when accepted, else 0
    std::string note;               // "Subagent spawned successfully" when accepted
    std::string error;              // why it was refused or failed
};

enum SubagentRunStatus : int32_t {
    kSubagentRunning = 0,
    kSubagentCompleted = 1,
    kSubagentFailed = 2,
    kSubagentCancelled = 3,
};

struct SubagentRun {
    std::string run_id;             // "sub_<hex>"
    std::string child_session_key;  // "agent:<agent>:subagent:<16 hex>"
    std::string parent_session_key;
    std::string label;
    std::string model;
    int32_t mode = 0;
    bool cleanup = true;
    int32_t status = kSubagentRunning;
    std::string result;  // the answer, or "Error: " + the failure
    // 1 for a child of an ordinary session, its parent run's depth + 1 for
    // a child of a subagent's session.
    int32_t depth = 1;
};

// Runs one child turn: (child session key, task, model, system prompt,
// parent session key) -> the child's answer text. May throw; the text of a
// standard exception becomes the run's failure.
using SubagentRunner = std::function<std::string(const std::string& child_session_key, const std::string& task,
                                                 const std::string& model, const std::string& system_prompt,
                                                 const std::string& parent_session_key)>;

class SubagentManager {
  public:
    explicit SubagentManager(Logger logger);
    SubagentManager(const SubagentManager&) = delete;
    SubagentManager& operator=(const SubagentManager&) = delete;

    // Reads the settings from the configuration's "subagents" object and
    // makes them the manager's; returns them. A value that is not an object
    // raises nlohmann's type_error 306, a "maxDepth" or "maxChildren" that is
    // not a number its type_error 302; the manager then keeps its settings.
    SubagentConfig Configure(const nlohmann::json& value);
    SubagentConfig config() const;

    // Installed once by start-up, before the first spawn. Without a runner a
    // spawn is accepted and its run stays running.
    void SetRunner(SubagentRunner runner);

    // Checks the limits, records the run and runs the child's whole turn on
    // this thread; returns when it has ended. Refusals come back as
    // kSpawnForbidden, a failure of the runner as kSpawnError: nothing
    // escapes.
    SpawnResult Spawn(const SpawnParams& params, const std::string& parent_session_key);

    // Marks a known run failed with "Error: " + message and logs it.
    void mark_failed(const std::string& run_id, const std::string& message);

    // Copies of the parent's running runs, in spawn order.
    std::vector<SubagentRun> ListActiveSubagents(const std::string& parent_session_key) const;
    // Marks a known running run cancelled; anything else is left alone.
    void CancelSubagent(const std::string& run_id);
    // What stopping a session does here: cancels each of its running runs and
    // returns their child session keys, in spawn order, so that the caller
    // stops those sessions the same way (and their children with them).
    std::vector<std::string> CancelActiveSubagents(const std::string& parent_session_key);

    // A copy of the run, or an empty run id when it is unknown.
    SubagentRun FindRun(const std::string& run_id) const;

  private:
    // The depth a child of this session would have: its own run's depth + 1
    // when the session is a subagent's, else 1.
    int32_t child_depth_locked(const std::string& parent_session_key) const REQUIRES(mutex_);
    // A run id that no run of this manager has.
    std::string new_run_id_locked() const REQUIRES(mutex_);

    const Logger logger_;
    mutable Mutex mutex_;
    SubagentConfig config_ GUARDED_BY(mutex_);
    SubagentRunner runner_ GUARDED_BY(mutex_);
    std::unordered_map<std::string, SubagentRun> runs_ GUARDED_BY(mutex_);
    // Parent session key -> its run ids in spawn order.
    std::unordered_map<std::string, std::vector<std::string>> children_ GUARDED_BY(mutex_);
    // Child session key -> the run that made it, for the depth of its own spawns.
    std::unordered_map<std::string, std::string> run_of_child_ GUARDED_BY(mutex_);
};

// Start-up's manager: the defaults, replaced by the configuration's
// "subagents" value when that is not null (its errors propagate).
std::shared_ptr<SubagentManager> MakeSubagentManager(Logger logger, const nlohmann::json& subagents);

// The canceller an older agent calls when one of its sessions is stopped.
// Holds the manager weakly: the manager's runner reaches the agents, so a
// strong share would keep both alive in a cycle.
std::function<std::vector<std::string>(const std::string&)> MakeSubagentCanceller(
    std::weak_ptr<SubagentManager> manager);

}  // namespace orvex::legacy
