// The main agent: the one agent of a context, through which the session and
// automation exports work. It adds the subagent templates with their manager
// and the Agent tool, the runtimes the host declared, and a stop that also
// cancels the session's running subagents.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/system_prompt.h"

namespace orvex {

class SubagentManager;

class CliAgent : public Agent {
  public:
    // Builds the agent's own automation scheduler (a scheduler in `services`
    // is not used), then the subagent templates over the same services and
    // that scheduler.
    explicit CliAgent(EngineServices services);
    ~CliAgent() override;

    // The settings of the main agent: "main", every tool allowed.
    static AgentConfig MainConfig();

    // Stops the session, then cancels its running subagents. A running
    // subagent session stopped directly is cancelled as well.
    void StopSession(const std::string& session_id) override;
    // This agent's loop of the session, or the loop a subagent template runs it in.
    std::shared_ptr<AgentLoop> LocateAgentLoop(const std::string& session_id) override;
    // Running sessions of this agent and of its subagent templates.
    std::vector<std::string> RunningSessionIds() override;

    std::string BuildSystemPrompt(const std::filesystem::path& workspace_dir, const std::string& custom_text) override;
    std::string BuildUserMessage(const std::filesystem::path& workspace_dir, const std::string& query,
                                 bool first_turn, bool automation) override;

    // Declare a runtime for later turns' system prompts: one managed and one
    // system entry per kind, a repeated declaration replacing the earlier one.
    void SetPythonBinary(bool managed, const std::string& version, const std::string& path,
                         const std::string& venv_dir);
    void SetNodeBinary(bool managed, const std::string& version, const std::string& path,
                       const std::string& workspace_dir);
    DeclaredRuntimes::Snapshot Runtimes() const { return runtimes_.Get(); }

    static std::string build_runtimes_section(const std::vector<RuntimeEntry>& python_runtimes,
                                              const std::vector<RuntimeEntry>& node_runtimes);
    // base_dir/name as read, or empty.
    std::string read_identity_file(const std::string& name) const;

    std::shared_ptr<AutomationScheduler> GetAutomationScheduler() const { return scheduler(); }
    const std::filesystem::path& base_dir() const { return services_.base_dir; }
    const std::shared_ptr<SubagentManager>& subagents() const { return subagents_; }

  private:
    // The main agent always owns the context's scheduler.
    static EngineServices WithoutScheduler(EngineServices services);

    DeclaredRuntimes runtimes_;
    std::shared_ptr<SubagentManager> subagents_;
};

}  // namespace orvex
