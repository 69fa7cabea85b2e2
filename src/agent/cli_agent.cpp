#include "agent/cli_agent.h"

#include <stdexcept>

#include "automation/automation_scheduler.h"
#include "core/turn_hooks.h"
#include "core/utils.h"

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

CliAgent::CliAgent(std::filesystem::path base_dir, std::shared_ptr<Database> db, std::shared_ptr<SkillLoader> skills,
                   std::shared_ptr<AppLoader> apps, std::shared_ptr<ProviderRegistry> providers,
                   std::shared_ptr<FailoverResolver> failover, std::shared_ptr<SessionManager> sessions,
                   AgentEventCallback on_event, Logger logger)
    : Agent(MainConfig(), base_dir, std::move(db), std::move(skills), std::move(apps), std::move(providers),
            std::move(failover), std::move(sessions), std::move(on_event), std::move(logger)),
      base_dir_(std::move(base_dir)) {
    // Subagent templates, their manager and the Agent tool join here.
}

CliAgent::~CliAgent() = default;

// A short prompt until the full main-agent prompt with memory, skills and
// safety sections is in place.
std::string CliAgent::BuildSystemPrompt(const std::filesystem::path& workspace_dir, const std::string& custom_text) {
    std::string prompt;
    if (!custom_text.empty()) {
        prompt += custom_text + ".\n\n";
    } else {
        prompt +=
            "You are Orvex, an assistant that gets real work done on the user's computer with the tools you are "
            "given: reading and writing files, running commands and fetching web pages.\n\n";
    }
    prompt += "Your main goal is to follow the USER's instructions at each message, denoted by the <user_query> tag.\n\n";
    prompt += "**IMPORTANT**: \"" + base_dir_.string() +
              "/\" folder stores project-related data and is NOT a temporary cache. Please do NOT delete this "
              "folder!\n\n";
    prompt += "# Tool Use\n";
    prompt += "Finish all tool calls first, then give the final text summary.\n";
    return prompt;
}

std::string CliAgent::BuildUserMessage(const std::filesystem::path& workspace_dir, const std::string& query,
                                       bool first_turn, bool automation) {
    const std::string ws = workspace_dir.string();
    std::string text = "<system-reminder data-role=\"user-context\">\n";
    if (first_turn) {
        text += "<user_info>\n";
        text += "Workspace Folder: " + ws + "\n";
        text += "Note: Prefer using absolute paths over relative paths as tool call args when possible.\n";
        text += "</user_info>\n";
    }
    text += "<additional_data>\n<current_time>\n" + FormatCurrentDateTime() + "\n</current_time>\n</additional_data>\n";
    if (automation) {
        text += "<automation_system_reminder>\n";
        text += "This is a scheduled automation task. The task instructions are provided in user_query.\n";
        text += "</automation_system_reminder>\n";
    }
    text += "</system-reminder>\n";
    text += "<user_query>" + query + "</user_query>";
    return text;
}

std::shared_ptr<TurnHooks> MakeTurnHooks(const std::shared_ptr<Agent>& agent) {
    const std::weak_ptr<Agent> weak = agent;
    const auto lock = [weak] {
        std::shared_ptr<Agent> held = weak.lock();
        if (!held) throw std::runtime_error("Agent not initialized");
        return held;
    };
    auto hooks = std::make_shared<TurnHooks>();
    hooks->process_message = [lock](const std::string& session_id, const std::string& message,
                                    const std::string& model, const std::string& expert_id,
                                    const std::string& system_text) {
        return lock()->ProcessMessageStream(session_id, message, model, expert_id, system_text).message;
    };
    hooks->stop_session = [lock](const std::string& session_id) { lock()->StopSession(session_id); };
    hooks->running_sessions = [lock] { return lock()->RunningSessionIds(); };
    hooks->set_approval = [lock](const std::string& session_id, const std::string& tool_call_id,
                                 ApprovalDecision decision) {
        return lock()->SetApprovalResponse(session_id, tool_call_id, decision);
    };
    hooks->set_tool_user_response = [lock](const std::string& session_id, const std::string& tool_call_id,
                                           const std::string& response) {
        return lock()->SetToolUserResponse(session_id, tool_call_id, response);
    };
    hooks->list_sessions = [lock] { return lock()->ListSessions(); };
    return hooks;
}

}  // namespace orvex
