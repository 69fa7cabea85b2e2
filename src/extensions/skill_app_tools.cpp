/*
 * Builds the Skill and App tools from one shared template: an EntryToolKind holds every text that
 * differs between the two, and Build pairs it with a callback that loads the entries. The tool
 * description is the kind's prose followed by an XML-like listing from one load made at build
 * time. The handler loads again on every call and hands the parameters to Resolve. Resolve returns
 * the matching entry's header, base directory and body, or a JSON text with the choices when
 * nothing matches. The Register functions register nothing for a null loader, and the scanned
 * variant walks a folder on every load instead of using the loader's cache.
 */
#include "extensions/skill_app_tools.h"

#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/json_util.h"
#include "extensions/app_loader.h"
#include "extensions/skill_loader.h"

namespace orvex {
namespace {

using json = nlohmann::json;
using LoadEntries = std::function<SkillList()>;

// What tells the Skill tool from its App twin.
struct EntryToolKind {
    const char* tool;            // "Skill"
    const char* param;           // "skill"
    const char* param_text;      // schema description of the name parameter
    const char* args_text;       // schema description of "args"
    const char* list_tag;        // "available_skills"
    const char* item_tag;        // "skill"
    const char* key_member;      // "skill_key"
    const char* required_error;  // "skill is required"
    const char* not_found;       // "Skill not found"
    const char* base_dir_line;   // "Base directory for this skill: "
    const char* prose;           // description before the listing
};

// The prose is written into the tool description ahead of the listing of loaded skills.
const EntryToolKind kSkillTool = {
    "Skill",
    "skill",
    "The skill name to resolve",
    "Optional raw arguments for downstream skill handling",
    "available_skills",
    "skill",
    "skill_key",
    "skill is required",
    "Skill not found",
    "Base directory for this skill: ",
    "Execute a skill within the main conversation.\n"
    "\n"
    "When the user asks you to perform a task, check whether one of the available skills below "
    "matches it. Skills provide specialized instructions and domain knowledge.\n"
    "\n"
    "When the user types a \"slash command\" such as \"/commit\" or \"/review-pr\", they are referring "
    "to a skill: invoke it with this tool.\n"
    "\n"
    "How to invoke:\n"
    "- Call this tool with the skill's name, for example skill: \"pdf\".\n"
    "- Pass optional arguments in args, for example skill: \"commit\", args: \"-m 'Fix bug'\".\n"
    "\n"
    "Important:\n"
    "- When a skill matches the user's request, invoking it is a BLOCKING REQUIREMENT: call this tool "
    "before generating any other response about the task.\n"
    "- Never mention a skill without actually calling this tool.\n"
    "- Do not invoke a skill that is already running.\n"
    "- Do not use this tool for built-in commands such as /help or /clear.\n"
    "- If a <command-name> tag is present in the current conversation turn, the skill has already "
    "been loaded: follow its instructions directly instead of calling this tool again.\n",
};

// Same layout as kSkillTool; both kinds are namespace-scope objects, which matters because each
// handler keeps a reference to its kind for as long as the tool lives.
const EntryToolKind kAppTool = {
    "App",
    "app",
    "The app name to resolve",
    "Optional raw arguments for downstream app handling",
    "available_apps",
    "app",
    "app_key",
    "app is required",
    "App not found",
    "Base directory for this app: ",
    "Execute an application within the main conversation.\n"
    "\n"
    "When the user asks you to perform a task, check whether one of the available applications below "
    "matches it. Applications provide specialized instructions and workflows.\n"
    "\n"
    "When the user types a \"slash command\" that names an application, they are referring to it: "
    "invoke it with this tool.\n"
    "\n"
    "How to invoke:\n"
    "- Call this tool with the application's name, for example app: \"slides\".\n"
    "- Pass optional arguments in args.\n"
    "\n"
    "Important:\n"
    "- When an application matches the user's request, invoking it is a BLOCKING REQUIREMENT: call "
    "this tool before generating any other response about the task.\n"
    "- Never mention an application without actually calling this tool.\n"
    "- Do not invoke an application that is already running.\n"
    "- Do not use this tool for built-in commands such as /help or /clear.\n"
    "- If a <command-name> tag is present in the current conversation turn, the application has "
    "already been loaded: follow its instructions directly instead of calling this tool again.\n",
};

// Writes one block per entry in load order, with names and descriptions copied verbatim; an entry
// named "pdf" becomes "  <skill>\n    <name>pdf</name>\n    <description>...</description>\n
// </skill>\n". An empty list gives only the opening and closing list tags.
std::string Listing(const EntryToolKind& kind, const std::vector<SkillEntry>& entries) {
    std::string out = std::string("<") + kind.list_tag + ">\n";
    for (const auto& entry : entries) {
        out += std::string("  <") + kind.item_tag + ">\n";
        out += "    <name>" + entry.name + "</name>\n";
        out += "    <description>" + entry.description + "</description>\n";
        out += std::string("  </") + kind.item_tag + ">\n";
    }
    out += std::string("</") + kind.list_tag + ">\n";
    return out;
}

// A string parameter, empty when absent; another type is the JSON library's
// type error.
std::string TextParam(const json& params, const char* name) {
    // Params that are null or an array read as absent, so a call without params reaches the
    // required-name error rather than a type error.
    if (!params.is_object()) return {};
    auto it = params.find(name);
    // A present value that is not a string, such as the number 5, throws here.
    return it == params.end() ? std::string() : it->get<std::string>();
}

std::string Resolve(const EntryToolKind& kind, const LoadEntries& load, const json& params) {
    const std::string wanted = TextParam(params, kind.param);
    // Read for its type check; what reaches an entry from it is still open.
    (void)TextParam(params, "args");
    // This check comes after both reads, so a wrongly typed "args" throws its type error even when
    // the name is missing.
    if (wanted.empty()) throw std::runtime_error(kind.required_error);

    const SkillList list = load();
    // The local SkillList keeps the shared vector alive while the loop holds references into it.
    const std::vector<SkillEntry>& entries = *list;
    // The first entry in load order whose name or non-empty skillKey equals the wanted text wins.
    for (const auto& entry : entries) {
        if (entry.name == wanted || (!entry.skillKey.empty() && entry.skillKey == wanted)) {
            // The skillKey is preferred for display: name "pdf" with skillKey "pdf-tools" puts
            // "pdf-tools" in both tags.
            const std::string& shown = entry.skillKey.empty() ? entry.name : entry.skillKey;
            return "<command-message>" + shown + "</command-message> <command-name>" + shown +
                   "</command-name>\n" + kind.base_dir_line + entry.baseDir.string() + "\n" + entry.body;
        }
    }
    // A missing entry is returned as text rather than thrown, so the model receives the available
    // names along with the error.
    json available = json::array();
    for (const auto& entry : entries) {
        available.push_back(
            {{"description", entry.description}, {"name", entry.name}, {kind.key_member, entry.skillKey}});
    }
    // Gives, for example,
    // {"available_skills":[{"description":"...","name":"pdf","skill_key":""}],"error":"Skill not
    // found"}.
    return DumpJson({{kind.list_tag, std::move(available)}, {"error", kind.not_found}});
}

BuiltTool Build(const EntryToolKind& kind, LoadEntries load) {
    BuiltTool tool;
    tool.name = kind.tool;
    // load() runs here once, so the listing shows the entries at build time and any exception from
    // the load propagates out of Build.
    tool.description = std::string(kind.prose) + "\n" + Listing(kind, *load());
    // Only the name parameter is required; "args" is optional in the schema.
    tool.parameters = {
        {"type", "object"},
        {"properties",
         {{kind.param, {{"type", "string"}, {"description", kind.param_text}}},
          {"args", {{"type", "string"}, {"description", kind.args_text}}}}},
        {"required", json::array({kind.param})},
    };
    // The load callback is moved into the closure, so the tool owns the loader pointer it
    // captured; the tool context is ignored.
    tool.handler = [&kind, load = std::move(load)](const ToolRegistry::ToolContext&, const json& params) {
        return Resolve(kind, load, params);
    };
    return tool;
}

void RegisterBuilt(ToolRegistry& registry, BuiltTool tool) {
    registry.Register(tool.name, tool.description, tool.parameters, std::move(tool.handler), false, false);
}

}  // namespace

BuiltTool BuildSkillTool(const std::shared_ptr<SkillLoader>& loader) {
    // The lambda copies the shared_ptr, so the loader lives at least as long as the tool built
    // over it.
    return Build(kSkillTool, [loader] { return loader->LoadSkillsShared(); });
}

BuiltTool BuildAppTool(const std::shared_ptr<AppLoader>& loader) {
    return Build(kAppTool, [loader] { return loader->LoadAppsShared(); });
}

// shared_from_this throws std::bad_weak_ptr when this loader is not owned by a shared_ptr.
BuiltTool SkillLoader::BuildTool(const ToolRegistry&) { return BuildSkillTool(shared_from_this()); }

BuiltTool AppLoader::BuildTool(const ToolRegistry&) { return BuildAppTool(shared_from_this()); }

void RegisterSkillTool(ToolRegistry& registry, const std::shared_ptr<SkillLoader>& loader) {
    // A null loader leaves the registry unchanged.
    if (loader) RegisterBuilt(registry, BuildSkillTool(loader));
}

void RegisterAppTool(ToolRegistry& registry, const std::shared_ptr<AppLoader>& loader) {
    if (loader) RegisterBuilt(registry, BuildAppTool(loader));
}

BuiltTool BuildScannedSkillTool(const std::shared_ptr<SkillLoader>& loader, const std::filesystem::path& path) {
    // The folder is joined once at build time; each load scans it anew and wraps the result in a
    // fresh shared vector, so the listing and every call walk the tree again.
    return Build(kSkillTool, [loader, folder = path / "skills"]() -> SkillList {
        return std::make_shared<const std::vector<SkillEntry>>(loader->LoadSkills(folder));
    });
}

void RegisterSkillTool(ToolRegistry& registry, const std::shared_ptr<SkillLoader>& loader,
                       const std::filesystem::path& path) {
    if (loader) RegisterBuilt(registry, BuildScannedSkillTool(loader, path));
}

}  // namespace orvex
