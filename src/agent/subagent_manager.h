// Runs subagent tasks: maps type names to subagent templates, creates the
// child session under the parent, runs its turn on the caller's thread and
// keeps a record of every run so that stopping the parent can cancel it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/logging.h"

namespace orvex {

class Agent;
class AgentLoop;
class SessionManager;

// What the Agent tool asks the manager to run (UTF-8 texts).
struct SubagentSpawnRequest {
    std::string description;
    std::string prompt;
    std::string subagent_type;
    std::string name;
    std::string model;
    std::string workspace_dir;
};

// The record of one subagent run.
struct SubagentRun {
    enum Status : int32_t { kRunning = 0, kCompleted = 1, kFailed = 2, kCancelled = 3 };

    std::string child_session_id;
    std::string parent_session_id;
    std::string name;           // the child session's title
    std::string model;          // the model reference given for the run
    std::string subagent_type;  // as requested
    int32_t status = kRunning;
    std::string result;  // the answer, or "Error: " + message; empty while running
};

class SubagentManager {
  public:
    SubagentManager(std::shared_ptr<SessionManager> sessions, Logger logger);

    // Makes `name` (exact spelling) run on `agent`.
    void RegisterAgentType(const std::string& name, std::shared_ptr<Agent> agent);
    bool IsAgentTypeRegistered(const std::string& name) const;
    // The template registered under exactly `name`, or null.
    std::shared_ptr<Agent> FindAgentType(const std::string& name) const;
    // All type names in byte order.
    std::vector<std::string> ListAgentTypes() const;

    // Runs one subagent task and returns its final answer text; throws on
    // failure (the run is then recorded as failed).
    std::string Spawn(const SubagentSpawnRequest& request, const std::string& parent_session_id);

    // Cancels a running run: marks it cancelled and stops its child session.
    // False when the run is unknown or no longer running.
    bool CancelSubagent(const SubagentRun& run);

    // The parent's runs that are still running, in spawn order.
    std::vector<SubagentRun> ListActiveSubagents(const std::string& parent_session_id) const;
    // Every run of the parent, in spawn order.
    std::vector<SubagentRun> ListSubagents(const std::string& parent_session_id) const;
    std::optional<SubagentRun> FindRun(const std::string& child_session_id) const;

    // The loop of a child session in the template that runs it, or null.
    std::shared_ptr<AgentLoop> FindChildLoop(const std::string& child_session_id) const;
    // The distinct templates, in no particular order.
    std::vector<std::shared_ptr<Agent>> Templates() const;

  private:
    void mark_failed(const std::string& child_session_id, const std::string& message);
    bool is_cancelled(const std::string& child_session_id) const;

    std::shared_ptr<SessionManager> sessions_;
    Logger logger_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, SubagentRun> runs_;
    std::unordered_map<std::string, std::vector<std::string>> children_;
    std::unordered_map<std::string, std::shared_ptr<Agent>> types_;
};

}  // namespace orvex
