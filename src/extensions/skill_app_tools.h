// The Skill and App tools: their descriptions list the loaded skills or apps,
// and a call with a name returns that entry's instructions for the model.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.h"
#include "tools/tool_source.h"

namespace orvex {

class SkillLoader;
class AppLoader;

// Building a tool loads the entries, so the registry's refresh can build and
// register under its own lock.
// The Skill tool over the loader's current skills; the handler holds the
// loader and loads again on every call. LoadSkills exceptions propagate.
BuiltTool BuildSkillTool(const std::shared_ptr<SkillLoader>& loader);
// The App tool, the same over an AppLoader.
BuiltTool BuildAppTool(const std::shared_ptr<AppLoader>& loader);

// Register (or replace) the Skill / App tool; nothing without a loader.
void RegisterSkillTool(ToolRegistry& registry, const std::shared_ptr<SkillLoader>& loader);
void RegisterAppTool(ToolRegistry& registry, const std::shared_ptr<AppLoader>& loader);

// The older library's Skill tool: the skills are those that
// SkillLoader::LoadSkills(folder) finds under `path` joined with "skills",
// scanned for the listing and again on every call (texts and results as
// above). The tool is registered once and never refreshed; nothing without a
// loader.
BuiltTool BuildScannedSkillTool(const std::shared_ptr<SkillLoader>& loader, const std::filesystem::path& path);
void RegisterSkillTool(ToolRegistry& registry, const std::shared_ptr<SkillLoader>& loader,
                       const std::filesystem::path& path);

}  // namespace orvex
