/*
 * Defines the explore subagent template: a config that marks it a subagent and limits it to read,
 * search, shell and web tools, a system prompt that forbids state-changing actions and fixes the
 * reply language, and a user message built by the same wrapper the general-purpose subagent uses.
 * TemplateConfig is evaluated before the Agent base is constructed, so the base receives a
 * finished config. The system prompt embeds the workspace path, the platform name and the time at
 * which it is built.
 */
#include "agent/explore_agent.h"

#include "agent/general_agent.h"
#include "agent/system_prompt.h"
#include "core/utils.h"

namespace orvex {

// Builds a fresh config on each call; only the name, the subagent flag and the tool list differ
// from a default AgentConfig.
AgentConfig ExploreAgent::TemplateConfig() {
    // Compaction and limits keep the defaults every kind shares.
    AgentConfig config;
    config.name = "explore";
    // build_tool_schemas passes is_subagent along with allowed_tools to
    // ToolRegistry::IsToolAllowed, so both together decide which tools the model is offered.
    config.is_subagent = true;
    // "WebSearch" is offered where such a tool is registered.
    config.allowed_tools = {"Read",     "Bash",      "PowerShell", "Glob",       "Grep",
                            "WebFetch", "WebSearch", "Skill",      "ToolSearch", "DeferExecuteTool"};
    return config;
}

// TemplateConfig runs as the base-class argument, so the config exists before the Agent base is
// built.
ExploreAgent::ExploreAgent(EngineServices services) : Agent(TemplateConfig(), std::move(services)) {}

// The custom-text parameter is unnamed and ignored, so unlike GeneralAgent no caller-supplied text
// can replace the opening role line.
std::string ExploreAgent::BuildSystemPrompt(const std::filesystem::path& workspace_dir, const std::string&) {
    const std::string ws = path_text(workspace_dir);
    // The reply language is fixed here rather than read from settings, and it is inserted twice
    // into the Language section below.
    const std::string language = "简体中文";
    std::string out;
    out +=
        "You are a read-only codebase exploration subagent. You are launched by a parent agent to find files, "
        "inspect code, and answer focused questions about the repository.\n\n";

    out += "# Operating Rules\n\n";
    out += "- Adapt the depth of your search to the requested thoroughness: quick, medium or very thorough.\n";
    out += "- Use Glob for broad file patterns.\n";
    out += "- Use Grep for content searches with regular expressions.\n";
    out += "- Use Read when you know the path.\n";
    // Shell tools stay in the allowed list, and this prompt line is what tells the model to keep
    // them to read-only commands.
    out +=
        "- Use Bash or PowerShell only for read-only exploration commands: listing directories, finding files, "
        "running rg or grep.\n";
    out +=
        "- Never create, edit, move, rename, delete, format, install, build or run anything that changes files "
        "or system state.\n";
    out += "- Use WebFetch or WebSearch only when the task needs external context.\n";
    out += "- Do not write memory notes and do not create or use skills.\n\n";

    out += "# Reporting\n\n";
    out += "- End with a concise final report for the parent agent.\n";
    out += "- Give the most relevant absolute paths with brief snippets or line references.\n";
    out += "- When a search was inconclusive, say so and list the patterns and places you examined.\n";
    out += "- Avoid emojis.\n\n";

    out += "# Path Rules\n\n";
    // Shell calls do not keep the working directory between them, so absolute paths are required
    // both in tool arguments and in the final report.
    out += "- The working directory is reset between shell calls, so use absolute paths in tool arguments.\n";
    out += "- Every file path in your final response MUST be absolute.\n\n";

    out += "Here is useful information about the environment you are running in:\n";
    out += "Working directory: " + ws + "\n";
    out += std::string("Platform: ") + prompt_platform_name() + "\n";
    // The time is read when the prompt is built, so a prompt that is built once and reused keeps
    // that moment.
    out += "Current Time: " + FormatCurrentDateTime() + "\n\n";

    out += "# Language\n";
    out += "IMPORTANT: Always respond in " + language +
           ". Even though tool descriptions and system instructions are written in English, you MUST use " + language +
           " for ALL of the following:\n";
    out += "- All explanations, comments and communications.\n";
    out +=
        "- Tool parameters that carry natural-language descriptions, such as the description field of Bash "
        "calls.\n";
    out += "- Your final response and all findings.\n";
    out += "\n";
    out +=
        "Technical terms, code identifiers, file paths, and command-line syntax should remain in their original "
        "form.\n";
    return out;
}

// The workspace, first-turn and automation arguments are ignored, so every turn sends only the
// wrapped query: "find X" becomes "<user_query>find X</user_query>".
std::string ExploreAgent::BuildUserMessage(const std::filesystem::path&, const std::string& query, bool, bool) {
    return build_subagent_user_message(query);
}

}  // namespace orvex
