#include "agent/cli_agent.h"

#include <stdexcept>

#include "agent/agent_tool.h"
#include "agent/explore_agent.h"
#include "agent/general_agent.h"
#include "agent/subagent_manager.h"
#include "automation/automation_scheduler.h"
#include "tools/tool_registry.h"

namespace orvex {

AgentConfig CliAgent::MainConfig() {
    AgentConfig config;
    config.name = "main";
    config.is_subagent = false;
    config.auto_compact = false;
    config.compact_max_messages = 100;
    config.compact_keep_messages = 20;
    config.reserved_limit = 100000;
    config.allowed_tools = {"*"};
    return config;
}

EngineServices CliAgent::WithoutScheduler(EngineServices services) {
    services.scheduler.reset();
    services.automation_sessions.reset();
    return services;
}

CliAgent::CliAgent(EngineServices services) : Agent(MainConfig(), WithoutScheduler(std::move(services))) {
    // One scheduler per context: services() now carries this agent's, and
    // the templates' Automation tools use it.
    auto explore = std::make_shared<ExploreAgent>(this->services());
    auto general = std::make_shared<GeneralAgent>(this->services());
    subagents_ = std::make_shared<SubagentManager>(sessions_, logger_);
    subagents_->RegisterAgentType("Explore", explore);
    subagents_->RegisterAgentType("explore", explore);
    subagents_->RegisterAgentType("General-Purpose", general);
    subagents_->RegisterAgentType("general-purpose", general);
    // Only the main agent can start subagents.
    RegisterAgentTools(*tools_, subagents_);
}

CliAgent::~CliAgent() {
    // A run still in flight calls this agent's prompt building; stop the
    // scheduler while the whole CliAgent is alive, not from ~Agent.
    if (auto scheduler = GetAutomationScheduler()) scheduler->Stop();
}

void CliAgent::StopSession(const std::string& session_id) {
    // A running subagent session stopped by the host ends its run cancelled.
    // The run is marked before its loop is stopped, so the turn cannot
    // finish in between and record the run as completed.
    if (subagents_) {
        auto run = subagents_->FindRun(session_id);
        if (run && run->status == SubagentRun::kRunning && subagents_->CancelSubagent(*run)) return;
    }
    Agent::StopSession(session_id);
    if (!subagents_) return;
    for (const SubagentRun& run : subagents_->ListActiveSubagents(session_id)) subagents_->CancelSubagent(run);
}

std::shared_ptr<AgentLoop> CliAgent::LocateAgentLoop(const std::string& session_id) {
    if (auto loop = FindAgentLoop(session_id)) return loop;
    return subagents_ ? subagents_->FindChildLoop(session_id) : nullptr;
}

std::vector<std::string> CliAgent::RunningSessionIds() {
    std::vector<std::string> ids = Agent::RunningSessionIds();
    if (!subagents_) return ids;
    for (const auto& agent : subagents_->Templates()) {
        for (std::string& id : agent->RunningSessionIds()) ids.push_back(std::move(id));
    }
    return ids;
}

std::string CliAgent::BuildSystemPrompt(const std::filesystem::path& workspace_dir, const std::string& custom_text) {
    // One snapshot: a declaration made meanwhile shows in the next turn.
    const DeclaredRuntimes::Snapshot runtimes = runtimes_.Get();
    return build_main_system_prompt(base_dir(), workspace_dir, custom_text,
                                    build_runtimes_section(runtimes.python, runtimes.node));
}

std::string CliAgent::BuildUserMessage(const std::filesystem::path& workspace_dir, const std::string& query,
                                       bool first_turn, bool automation) {
    return build_main_user_message(base_dir(), workspace_dir, query, first_turn, automation);
}

void CliAgent::SetPythonBinary(bool managed, const std::string& version, const std::string& path,
                               const std::string& venv_dir) {
    runtimes_.SetPython(managed, version, path, venv_dir);
}

void CliAgent::SetNodeBinary(bool managed, const std::string& version, const std::string& path,
                             const std::string& workspace_dir) {
    runtimes_.SetNode(managed, version, path, workspace_dir);
}

std::string CliAgent::build_runtimes_section(const std::vector<RuntimeEntry>& python_runtimes,
                                             const std::vector<RuntimeEntry>& node_runtimes) {
    return orvex::build_runtimes_section(python_runtimes, node_runtimes);
}

std::string CliAgent::read_identity_file(const std::string& name) const {
    return orvex::read_identity_file(base_dir(), name);
}

}  // namespace orvex
