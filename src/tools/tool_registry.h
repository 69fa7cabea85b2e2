// Every tool an agent may call, and the single gate through which each call
// of the model runs (lookup, deferred refusal, risk check, approval,
// user-response hand-over, handler).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/approval_decision.h"
#include "core/logging.h"
#include "core/mutex.h"
#include "gate/risk_classifier.h"
#include "tools/tool_settings.h"

namespace orvex {

class SessionConfinement;
class SessionKeyHistory;
class SessionManager;
class ToolSource;
struct ConfinedCommand;

// One registered tool as the model sees it.
struct ToolDefinition {
    std::string name;  // as registered (case kept)
    std::string description;
    nlohmann::json parameters;  // JSON-Schema object
    // The result is the host's answer (request_user_input); the handler is not run.
    bool user_response = false;
    // Left out of the model's tool list; reached through ToolSearch/DeferExecuteTool.
    bool deferred = false;
};

// What the gate puts to the host before a high-risk call runs.
struct ApprovalRequest {
    // What to approve: a shell call's command, or the file tool and its paths.
    std::string text;
    std::string tool_call_id;
    // The call asked to run without the session's confinement ("unconfined"),
    // so approving it lifts the kernel's limits from a command whose text may
    // look harmless; the host is told so.
    bool unconfined = false;
};

// Tools that a subagent is never offered (and the gate refuses for one).
extern const std::set<std::string> kSubagentExcludedTools;

class ToolRegistry {
public:
    // Per-call context that the turn loop fills for every call.
    struct ToolContext {
        std::string agent_id;
        std::string session_id;
        std::string workspace_dir;  // the session's working directory, UTF-8
        std::function<bool()> is_cancelled;  // may be empty
        std::string model;
        std::string tool_call_id;
        // The host's decision on a request; may be empty.
        std::function<ApprovalDecision(const ApprovalRequest&)> request_approval;
        // (tool name, tool call id) -> the host's answer; may be empty.
        std::function<std::string(const std::string&, const std::string&)> request_user_input;
        std::shared_ptr<SessionManager> session_manager;
        // The calling agent's own session-key store, in the older library
        // (which has no session_manager): ConversationSearch then searches
        // it by session key.
        std::shared_ptr<SessionKeyHistory> session_key_history;
        // The calling agent's tool limits, enforced by the gate for direct calls
        // and for DeferExecuteTool's target alike: empty or exactly {"*"} allows
        // every tool, otherwise only the exact names listed.
        std::vector<std::string> allowed_tools;
        // A subagent may not call kSubagentExcludedTools.
        bool is_subagent = false;
        // The session's part of the confinement: whether its commands run
        // confined (Confines(); not without a usable Landlock), its
        // temporary folder, and what its calls left running. Null for a
        // caller that sets none: commands then run unconfined.
        std::shared_ptr<SessionConfinement> confinement;
        // Set by the gate for the Bash or PowerShell call it hands to the
        // handler: the rules the command runs under, or null when it runs
        // unconfined (the host approved it, or there is no confinement).
        std::shared_ptr<const ConfinedCommand> confined_command;
        // Set by the gate for the Write or Patch call it hands to the
        // handler: for each path text of the call ("path", and each target
        // of a patch), the target the gate resolved once and judged (with
        // the dangling links it followed to get there). The handler acts on
        // exactly these and resolves no text again (see
        // file_access::judged_tool_target); null for a call that did not
        // come through the gate.
        std::shared_ptr<const std::map<std::string, ResolvedToolTarget>> judged_paths;
    };

    // Takes the context and the call's JSON parameters; returns the result text.
    // Failure: throw an exception whose message is what the model will see.
    using ToolHandler = std::function<std::string(const ToolContext&, const nlohmann::json&)>;

    // Registers no tool. `app_tool` and `skill_tool` (the apps and skills
    // loaders) build the App and Skill tools; when present, their change
    // callbacks refresh those tools for as long as this registry lives.
    // `settings` are the library's; see ToolSettings.
    ToolRegistry(Logger logger, std::filesystem::path base_dir, std::shared_ptr<ToolSource> app_tool = nullptr,
                 std::shared_ptr<ToolSource> skill_tool = nullptr, ToolSettings settings = {});
    ~ToolRegistry();

    ToolRegistry(const ToolRegistry&) = delete;
    ToolRegistry& operator=(const ToolRegistry&) = delete;

    // Registers a tool or replaces the one of exactly the same name; the
    // definition moves to the end of the list (the model's tool order).
    // `deferred` counts only where the settings allow deferred tools.
    void Register(const std::string& name, const std::string& description, const nlohmann::json& parameters,
                  ToolHandler handler, bool user_response = false, bool deferred = false);
    // Register with user_response false, logged (MCP server tools).
    void RegisterExternal(const std::string& name, const std::string& description,
                          const nlohmann::json& parameters, ToolHandler handler, bool deferred = false);

    // Stores the agent's scheduler and (when present) registers the Automation
    // tool it builds.
    void SetAutomationScheduler(std::shared_ptr<ToolSource> scheduler);

    // Re-register the App or Skill tool from this registry's source so that its
    // description lists what is on disk now (moves it to the end of the list).
    void refresh_app_tool();
    void refresh_skill_tool();

    // Non-deferred definitions in registration order; ToolSearch's description
    // is replaced by the current deferred-tool listing.
    std::vector<ToolDefinition> GetToolDefinitions() const;
    // Deferred definitions in registration order.
    std::vector<ToolDefinition> GetDeferredToolDefinitions() const;

    // (handler, definition) of the first definition whose name equals `name`
    // without regard to ASCII case; {empty, nullopt} when none. Copies, so a
    // call runs without the registry lock.
    std::pair<ToolHandler, std::optional<ToolDefinition>> FindTool(const std::string& name) const;

    // ASCII case-insensitive name comparison used by FindTool.
    static bool tool_name_equals(const std::string& a, const std::string& b);

    // Whether an agent with these limits may be offered / may call the tool
    // registered as `name` (exact names; see ToolContext::allowed_tools).
    static bool IsToolAllowed(const std::string& name, const std::vector<std::string>& allowed_tools,
                              bool is_subagent);

    // The execution gate: runs one call and returns its result text, or throws.
    // via_defer is true only for DeferExecuteTool's call of its target. A
    // shell command the gate lets run unasked runs confined when the context
    // carries a confinement that confines, and is graded knowing that; one the host
    // approved runs unconfined. With a confinement, a shell call with
    // "unconfined" set always asks the host, and runs unconfined only when
    // approved; without one the flag changes nothing.
    std::string Execute(const ToolContext& context, const std::string& name, const nlohmann::json& params,
                        bool via_defer = false);

    const Logger& logger() const { return logger_; }
    const ToolSettings& settings() const { return settings_; }
    // The first allowed root of the risk checks.
    const std::filesystem::path& base_dir() const { return base_dir_; }

private:
    struct Anchor;

    void register_locked(const std::string& name, const std::string& description,
                         const nlohmann::json& parameters, ToolHandler handler, bool user_response,
                         bool deferred) REQUIRES(mutex_);

    Logger logger_;
    std::filesystem::path base_dir_;
    const ToolSettings settings_;
    std::shared_ptr<ToolSource> app_tool_;
    std::shared_ptr<ToolSource> skill_tool_;
    std::shared_ptr<ToolSource> automation_scheduler_ GUARDED_BY(mutex_);
    std::map<std::string, ToolHandler> handlers_ GUARDED_BY(mutex_);
    std::vector<ToolDefinition> definitions_ GUARDED_BY(mutex_);
    // Lets loader callbacks outlive the registry safely.
    std::shared_ptr<Anchor> anchor_;
    mutable Mutex mutex_;
};

using ToolContext = ToolRegistry::ToolContext;
using ToolHandler = ToolRegistry::ToolHandler;

// ToolSearch's description: the fixed head, one "name: description" line per
// deferred tool (or "(none)"), then the closing tag.
std::string build_deferred_tool_listing(const ToolRegistry& registry);
std::string build_deferred_tool_listing(const std::vector<ToolDefinition>& deferred_definitions);

}  // namespace orvex
