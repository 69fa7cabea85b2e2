#include "tools/tool_registry.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/json_util.h"
#include "core/text_encoding.h"
#include "core/utils.h"
#include "providers/http_transport.h"
#include "tools/process_runner.h"
#include "gate/risk_classifier.h"
#include "confinement/session_confinement.h"
#include "tools/tool_source.h"

namespace orvex {

const std::set<std::string> kSubagentExcludedTools = {"Agent", "AskUserQuestion"};

// Loader change callbacks hold this weakly: once the registry is gone (self
// cleared under the mutex) a late callback finds nothing to refresh.
struct ToolRegistry::Anchor {
    Mutex mutex;
    ToolRegistry* self GUARDED_BY(mutex) = nullptr;
};

namespace {

// Every file named by the operation headers of a V4A patch text. The Patch
// tool parses the text strictly; here we only need the targets to judge them,
// spelled as the tool reads them (every carriage return dropped, trimmed):
// the tool acts only on paths judged here under that very text.
std::vector<std::string> patch_target_paths(const std::string& patch) {
    static const char* const kHeaders[] = {"*** Update File:", "*** Add File:", "*** Delete File:", "*** Move to:"};
    std::vector<std::string> paths;
    size_t pos = 0;
    while (pos <= patch.size()) {
        size_t end = patch.find('\n', pos);
        if (end == std::string::npos) end = patch.size();
        std::string line = patch.substr(pos, end - pos);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        line = TrimWhitespace(line);
        for (const char* header : kHeaders) {
            const std::string h = header;
            if (line.compare(0, h.size(), h) == 0) {
                paths.push_back(TrimWhitespace(line.substr(h.size())));
                break;
            }
        }
        pos = end + 1;
    }
    return paths;
}

// A control character in a path (a NUL above all) makes the text the host
// approves differ from the place the file call reaches: "a.txt\0/../x" is
// shown as "a.txt". Tabs are ordinary characters of a name.
bool has_control_character(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 && byte != '\t';
    });
}

void refuse_control_paths(const std::string& tool, const nlohmann::json& params) {
    if (!params.is_object()) return;
    for (const char* key : {"path", "workdir"}) {
        const auto it = params.find(key);
        if (it != params.end() && it->is_string() && has_control_character(it->get_ref<const std::string&>())) {
            throw std::runtime_error("Invalid path: contains control characters");
        }
    }
    if (tool != "Patch") return;
    const auto patch = params.find("patch");
    if (patch == params.end() || !patch->is_string()) return;
    for (const auto& target : patch_target_paths(patch->get_ref<const std::string&>())) {
        if (has_control_character(target)) throw std::runtime_error("Invalid path: contains control characters");
    }
}

// Parameters for the debug log with every web address in them cut to its
// scheme, host and path (no user information, query or fragment), as every
// other log line shows addresses.
nlohmann::json redacted_for_log(const nlohmann::json& value) {
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        size_t from = 0;
        while ((from = text.find("://", from)) != std::string::npos) {
            size_t start = from;
            while (start > 0 && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                                 text[start - 1] == '-' || text[start - 1] == '.')) {
                --start;
            }
            size_t end = text.find_first_of(" \t\r\n\"'<>", from);
            if (end == std::string::npos) end = text.size();
            const std::string shown = RedactUrl(text.substr(start, end - start));
            text.replace(start, end - start, shown);
            from = start + shown.size();
            if (shown.find("://") == std::string::npos) ++from;
        }
        return text;
    }
    if (value.is_object() || value.is_array()) {
        nlohmann::json out = value;
        for (auto& item : out) item = redacted_for_log(item);
        return out;
    }
    return value;
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// Where a command the gate lets run unasked may write: the session's
// workspace, and the call's workdir where the gate accepted it, unless that
// lies in the engine's state (the base directory outside the workspace).
std::vector<std::string> confined_write_roots(const std::filesystem::path& base_dir, const std::string& workspace_dir,
                                              const std::optional<std::filesystem::path>& accepted_workdir) {
    std::vector<std::string> roots;
    if (!workspace_dir.empty()) roots.push_back(workspace_dir);
    if (accepted_workdir && !accepted_workdir->empty()) {
        const bool in_workspace =
            !workspace_dir.empty() && path_within_root(*accepted_workdir, resolve_tool_target_path(workspace_dir));
        const bool in_base =
            !base_dir.empty() && path_within_root(*accepted_workdir, resolve_tool_target_path(path_to_utf8(base_dir)));
        if (!in_workspace && !in_base) roots.push_back(accepted_workdir->string());
    }
    return roots;
}

// The shell tools' "unconfined" flag: true or false, also spelled as text;
// absent or null is false.
bool read_unconfined_flag(const nlohmann::json& params) {
    const auto it = params.find("unconfined");
    if (it == params.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string()) {
        const std::string text = AsciiLower(TrimWhitespace(it->get<std::string>()));
        if (text == "true") return true;
        if (text == "false") return false;
    }
    throw std::runtime_error("Parameter 'unconfined' must be a boolean");
}

const char kDeferredListingHead[] =
    "Load tool schemas before invoking deferred tools.\n"
    "\n"
    "Deferred tools are NOT directly callable -- use ToolSearch to load their schema, then DeferExecuteTool to "
    "invoke.\n"
    "\n"
    "## Lookup modes\n"
    "\n"
    "1. Exact (preferred): `tool_names: [\"ImageGen\"]` -- use when you know the tool name.\n"
    "2. Search: `queries: [\"image generation\"]` -- use when unsure which tool fits.\n"
    "\n"
    "## Rules\n"
    "- Known tool name -> use `tool_names`, never guess parameters without loading schema.\n"
    "- Found tools are invoked via DeferExecuteTool with validated parameters.\n"
    "\n"
    "The following deferred tools are available via ToolSearch. Their schemas are NOT loaded -- calling them "
    "directly will fail with InputValidationError. Use ToolSearch with `tool_names` to load schemas before calling "
    "them:\n"
    "\n"
    "<available_deferred_tools>\n";

}  // namespace

std::string build_deferred_tool_listing(const std::vector<ToolDefinition>& deferred_definitions) {
    std::string text = kDeferredListingHead;
    bool any = false;
    for (const auto& def : deferred_definitions) {
        if (!def.deferred) continue;
        text += def.name + ": " + def.description + "\n";
        any = true;
    }
    if (!any) text += "(none)\n";
    text += "</available_deferred_tools>\n";
    return text;
}

std::string build_deferred_tool_listing(const ToolRegistry& registry) {
    return build_deferred_tool_listing(registry.GetDeferredToolDefinitions());
}

ToolRegistry::ToolRegistry(Logger logger, std::filesystem::path base_dir, std::shared_ptr<ToolSource> app_tool,
                           std::shared_ptr<ToolSource> skill_tool, ToolSettings settings)
    : logger_(std::move(logger)),
      base_dir_(std::move(base_dir)),
      settings_(settings),
      app_tool_(std::move(app_tool)),
      skill_tool_(std::move(skill_tool)),
      anchor_(std::make_shared<Anchor>()) {
    anchor_->self = this;
    // The loaders' change callbacks reach this registry only through the
    // anchor, so a change reported after the registry is gone does nothing.
    auto refresh_through = [weak = std::weak_ptr<Anchor>(anchor_)](void (ToolRegistry::*refresh)()) {
        return [weak, refresh] {
            if (auto anchor = weak.lock()) {
                MutexLock lock(anchor->mutex);
                if (anchor->self) (anchor->self->*refresh)();
            }
        };
    };
    if (app_tool_) app_tool_->AddChangeCallback(refresh_through(&ToolRegistry::refresh_app_tool));
    if (skill_tool_) skill_tool_->AddChangeCallback(refresh_through(&ToolRegistry::refresh_skill_tool));
    if (logger_) logger_->info("ToolRegistry initialized");
}

ToolRegistry::~ToolRegistry() {
    MutexLock lock(anchor_->mutex);
    anchor_->self = nullptr;
}

void ToolRegistry::register_locked(const std::string& name, const std::string& description,
                                   const nlohmann::json& parameters, ToolHandler handler, bool user_response,
                                   bool deferred) {
    handlers_[name] = std::move(handler);
    definitions_.erase(std::remove_if(definitions_.begin(), definitions_.end(),
                                      [&](const ToolDefinition& d) { return d.name == name; }),
                       definitions_.end());
    definitions_.push_back(
        ToolDefinition{name, description, parameters, user_response, deferred && settings_.deferred_tools});
}

void ToolRegistry::Register(const std::string& name, const std::string& description,
                            const nlohmann::json& parameters, ToolHandler handler, bool user_response,
                            bool deferred) {
    MutexLock lock(mutex_);
    register_locked(name, description, parameters, std::move(handler), user_response, deferred);
}

void ToolRegistry::RegisterExternal(const std::string& name, const std::string& description,
                                    const nlohmann::json& parameters, ToolHandler handler, bool deferred) {
    {
        MutexLock lock(mutex_);
        register_locked(name, description, parameters, std::move(handler), false, deferred);
    }
    if (!logger_) return;
    // An external tool's name comes from its server or plugin.
    const std::string shown = EscapedForLog(name, kLoggedNameBytes);
    if (settings_.deferred_tools) {
        logger_->info("Registered external tool: {} (user_response={}, deferred={})", shown, false, deferred);
    } else {
        // The older library knows no deferred tools and names the flag after user input.
        logger_->info("Registered external tool: {} (user_input={})", shown, false);
    }
}

void ToolRegistry::SetAutomationScheduler(std::shared_ptr<ToolSource> scheduler) {
    {
        MutexLock lock(mutex_);
        automation_scheduler_ = scheduler;
    }
    if (!scheduler) return;
    BuiltTool tool = scheduler->BuildTool(*this);
    Register(tool.name, tool.description, tool.parameters, std::move(tool.handler), false, false);
    if (logger_) logger_->info("Automation scheduler set, automation tool registered");
}

void ToolRegistry::refresh_app_tool() {
    MutexLock lock(mutex_);
    if (!app_tool_) return;
    BuiltTool tool = app_tool_->BuildTool(*this);
    register_locked(tool.name, tool.description, tool.parameters, std::move(tool.handler), false, false);
}

void ToolRegistry::refresh_skill_tool() {
    MutexLock lock(mutex_);
    if (!skill_tool_) return;
    BuiltTool tool = skill_tool_->BuildTool(*this);
    register_locked(tool.name, tool.description, tool.parameters, std::move(tool.handler), false, false);
}

std::vector<ToolDefinition> ToolRegistry::GetToolDefinitions() const {
    MutexLock lock(mutex_);
    std::vector<ToolDefinition> visible;
    std::vector<ToolDefinition> deferred;
    for (const auto& def : definitions_) {
        (def.deferred ? deferred : visible).push_back(def);
    }
    for (auto& def : visible) {
        if (def.name == "ToolSearch") def.description = build_deferred_tool_listing(deferred);
    }
    return visible;
}

std::vector<ToolDefinition> ToolRegistry::GetDeferredToolDefinitions() const {
    MutexLock lock(mutex_);
    std::vector<ToolDefinition> deferred;
    for (const auto& def : definitions_) {
        if (def.deferred) deferred.push_back(def);
    }
    return deferred;
}

bool ToolRegistry::tool_name_equals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

std::pair<ToolRegistry::ToolHandler, std::optional<ToolDefinition>> ToolRegistry::FindTool(
    const std::string& name) const {
    MutexLock lock(mutex_);
    for (const auto& def : definitions_) {
        if (!tool_name_equals(def.name, name)) continue;
        auto it = handlers_.find(def.name);
        if (it == handlers_.end() || !it->second) return {};
        return {it->second, def};
    }
    return {};
}

bool ToolRegistry::IsToolAllowed(const std::string& name, const std::vector<std::string>& allowed_tools,
                                 bool is_subagent) {
    if (is_subagent && kSubagentExcludedTools.count(name)) return false;
    if (allowed_tools.empty() || (allowed_tools.size() == 1 && allowed_tools[0] == "*")) return true;
    return std::find(allowed_tools.begin(), allowed_tools.end(), name) != allowed_tools.end();
}

std::string ToolRegistry::Execute(const ToolContext& context, const std::string& name, const nlohmann::json& params,
                                  bool via_defer) {
    auto [handler, found] = FindTool(name);
    // A tool the agent may not call is as unknown to it as a missing one.
    if (!handler || !found || !IsToolAllowed(found->name, context.allowed_tools, context.is_subagent)) {
        throw std::runtime_error("Tool not found: " + name);
    }
    const ToolDefinition& def = *found;
    const std::string& tool = def.name;
    if (def.deferred && !via_defer) {
        throw std::runtime_error("InputValidationError: Tool is deferred and must be invoked via DeferExecuteTool: " +
                                 tool);
    }

    refuse_control_paths(tool, params);

    const std::string base_root = path_to_utf8(base_dir_);
    int verdict = kRiskAllowed;
    std::string approval_text;
    // A shell call whose approval lifts the session's confinement.
    bool unconfined_request = false;
    const bool shell = tool == "Bash" || tool == "PowerShell";
    std::shared_ptr<const ConfinedCommand> confined;
    // Write and Patch: the call's context with the paths the gate judged.
    std::optional<ToolContext> file_context;
    if (shell) {
        if (!params.is_object() || !params.contains("command") || !params["command"].is_string()) {
            throw std::runtime_error("Missing required parameter: command");
        }
        const std::string command = params["command"].get<std::string>();
        std::optional<std::string> workdir;
        if (params.contains("workdir")) workdir = params["workdir"].get<std::string>();
        // The shell runs in the session's working directory; the roots are
        // fixed by the agent and the session, never widened by the call.
        const std::vector<std::string> roots = {base_root, context.workspace_dir};
        const std::filesystem::path shell_dir = context.workspace_dir.empty()
                                                    ? std::filesystem::path()
                                                    : resolve_tool_target_path(context.workspace_dir);
        std::optional<std::filesystem::path> accepted_workdir;
        bool workdir_outside = false;
        if (workdir) {
            const auto where = resolve_tool_target_path(*workdir, shell_dir);
            workdir_outside = true;
            for (const auto& root : roots) {
                if (!root.empty() && !where.empty() && path_within_root(where, resolve_tool_target_path(root))) {
                    workdir_outside = false;
                    break;
                }
            }
            if (!workdir_outside) accepted_workdir = where;
        }
        // A call that asks to run without the confinement the session has
        // always puts the command to the host; without one it changes nothing.
        const bool confining = context.confinement && context.confinement->Confines();
        const bool unconfined = confining && read_unconfined_flag(params);
        // What the kernel will contain of the command decides how much its
        // text has to be read for.
        if (confining && !unconfined) {
            confined = context.confinement->Prepare(
                confined_write_roots(base_dir_, context.workspace_dir, accepted_workdir), base_root);
        }
        verdict = classify_command_risk(command, roots, shell_dir,
                                        confined ? CommandConfinement::Writes : CommandConfinement::None);
        if (workdir_outside || unconfined) verdict = std::max(verdict, static_cast<int>(kRiskHigh));
        approval_text = command;
        unconfined_request = unconfined;
    } else if (tool == "Write" || tool == "Patch") {
        if (!params.is_object() || !params.contains("path") || !params["path"].is_string()) {
            throw std::runtime_error("Missing required parameter: path");
        }
        const std::string path = params["path"].get<std::string>();
        const std::vector<std::string> roots = {base_root, context.workspace_dir};
        // Each path text is resolved once; the verdict is on that path, and
        // the handler gets it to act on, so a link that appears afterwards
        // cannot move the call elsewhere. File tools take relative paths
        // against the process's current directory; so does the resolution.
        // A dangling link is followed to the place it leads to, which is
        // judged and made; links that lead round in a loop reach no place,
        // and the call fails before anyone is asked.
        auto judged = std::make_shared<std::map<std::string, ResolvedToolTarget>>();
        const auto judge = [&](const std::string& text) {
            ResolvedToolTarget target = resolve_tool_target(text);
            if (const std::string error = link_walk_error(target, text); !error.empty()) {
                throw std::runtime_error(error);
            }
            const int target_verdict = classify_resolved_target_risk(target, roots);
            judged->emplace(text, std::move(target));
            return target_verdict;
        };
        verdict = judge(path);
        approval_text = "tool:" + tool + " path:" + path;
        if (tool == "Patch" && params.contains("mode") && params["mode"] == "patch" && params.contains("patch") &&
            params["patch"].is_string()) {
            const auto targets = patch_target_paths(params["patch"].get<std::string>());
            std::string listed;
            for (const auto& target : targets) {
                // A text met before keeps the path it was judged at.
                if (!judged->count(target)) verdict = std::max(verdict, judge(target));
                if (!listed.empty()) listed += ", ";
                listed += target;
            }
            if (!targets.empty()) approval_text += " files:" + listed;
        }
        file_context = context;
        file_context->judged_paths = std::move(judged);
    }

    if (verdict >= kRiskForbidden) throw std::runtime_error("Tool execution denied: forbidden operation");
    if (verdict == kRiskHigh) {
        if (!context.request_approval) {
            throw std::runtime_error("Tool execution denied: high-risk operation requires approval");
        }
        const ApprovalDecision decision =
            context.request_approval(ApprovalRequest{approval_text, context.tool_call_id, unconfined_request});
        if (decision == ApprovalDecision::Timeout) throw std::runtime_error("Approval timed out: high-risk operation");
        // Only an explicit approval lets the call run.
        if (decision != ApprovalDecision::Approved) throw std::runtime_error("Tool execution denied: approval denied");
        // What the host approved runs as it would without the engine.
        confined.reset();
    }
    // The handler learns from the gate alone whether its command is confined.
    std::optional<ToolContext> shell_context;
    if (shell && (confined || context.confined_command)) {
        shell_context = context;
        shell_context->confined_command = std::move(confined);
    }
    const ToolContext& call_context = shell_context ? *shell_context : file_context ? *file_context : context;

    // The tool's name may be a peer's, the parameters are the model's, the
    // call's id too, and an error may quote a command's output.
    const std::string shown_tool = logger_ ? EscapedForLog(tool, kLoggedNameBytes) : std::string();
    if (logger_ && logger_->should_log(spdlog::level::debug)) {
        logger_->debug(
            "Executing tool: {} params: {}", shown_tool,
            EscapedForLog(redacted_for_log(params).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
    try {
        if (def.user_response) {
            if (!context.request_user_input) {
                throw std::runtime_error("Tool execution failed: user input callback not configured");
            }
            if (context.tool_call_id.empty()) {
                throw std::runtime_error("Tool execution failed: missing tool_call_id for user input tool");
            }
            if (logger_) {
                logger_->debug("Tool {} waiting for user input response (id={})", shown_tool,
                               EscapedForLog(context.tool_call_id, kLoggedNameBytes));
            }
            std::string answer = context.request_user_input(tool, context.tool_call_id);
            if (logger_) {
                logger_->debug("Tool {} received user input response (id={})", shown_tool,
                               EscapedForLog(context.tool_call_id, kLoggedNameBytes));
            }
            return answer;
        }
        std::string result = handler(call_context, params);
        if (logger_) logger_->debug("Tool {} succeeded", shown_tool);
        return result;
    } catch (const std::exception& e) {
        if (logger_) logger_->error("Tool {} failed: {}", shown_tool, EscapedForLog(e.what()));
        throw;
    } catch (...) {
        if (logger_) logger_->error("Tool {} failed: {}", shown_tool, "unknown exception");
        throw;
    }
}

}  // namespace orvex
