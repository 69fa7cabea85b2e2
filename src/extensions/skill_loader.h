// The skills folder of the newer library: skills_list.json names the skills
// to load, each a folder with a SKILL.md whose front matter describes it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "extensions/resource_loader.h"
#include "tools/tool_source.h"

namespace orvex {

// Appends the entries of skills_list.json to `out`; false when the file cannot
// be opened or parsed (see ReadResourceList).
bool read_skills_list(const std::filesystem::path& path, std::vector<SkillListEntry>& out,
                      const Logger& logger);

// Reads one SKILL.md. Throws std::runtime_error "Failed to open skill file: "
// + path when it cannot be opened; a front-matter error is logged and the
// keys read before it are kept.
SkillEntry parse_skill_file(const std::filesystem::path& path, const Logger& logger);

// The same with the older library's reading of the bytes (see
// ResourceTextDecoding).
SkillEntry parse_skill_file(const std::filesystem::path& path, const Logger& logger, ResourceTextDecoding decoding);

// The part of parse_skill_file that reads the file's bytes: front matter and body
// (name, baseDir and sub-folders are left empty).
SkillEntry parse_skill_text(const std::string& bytes, const Logger& logger);

// Fills bins, env ("envs" wins over "env"), anyBins and config from a
// "requires" object; nothing when `requires_value` is not an object. A value
// that is not an array of texts throws the JSON library's type error.
void parse_skill_requirements(SkillEntry& entry, const nlohmann::json& requires_value);

// The Skill tool source: BuildTool gives the tool over this loader (the
// handler holds the loader), and the change callbacks refresh it.
//
// The two libraries use the loader differently:
// - newer: built over its skills folder; LoadSkills() loads the skills that
//   skills_list.json names, cached and watched.
// - older: built without a folder (no cache, watcher, callbacks or list
//   file); LoadSkills(folder) walks the folder given on each call for every
//   SKILL.md, reading each anew.
class SkillLoader : public ToolSource, public std::enable_shared_from_this<SkillLoader> {
public:
    // Logs "SkillLoader initialized" and, for a non-empty folder path, loads it
    // once (a failure of that load propagates). An empty path makes the older
    // library's loader, which serves only LoadSkills(folder).
    SkillLoader(Logger logger, std::filesystem::path skills_dir);

    SkillLoader(const SkillLoader&) = delete;
    SkillLoader& operator=(const SkillLoader&) = delete;

    // The skills that skills_list.json names and that pass gating, in list
    // order; answered from the cache until the list file changes.
    std::vector<SkillEntry> LoadSkills() { return loader_.Load(); }
    // The same list shared read-only, for callers that only look entries up.
    SkillList LoadSkillsShared() { return loader_.LoadShared(); }

    // The older library's scan: every regular file named SKILL.md in `folder`
    // and its sub-folders at any depth (links to folders are not followed),
    // in the file system's order, read as UTF-8 bytes and kept when it passes
    // gating. No de-duplication and no cache. A missing folder gives an empty
    // list; any other file-system error while testing or walking it throws
    // std::filesystem::filesystem_error. A file that fails to load is logged
    // and passed over.
    std::vector<SkillEntry> LoadSkills(const std::filesystem::path& folder);

    // Runs on the watcher's thread, with no loader lock held, whenever the
    // cached folder's skills_list.json changes. Never removed.
    void AddChangeCallback(std::function<void()> callback) override {
        loader_.AddChangeCallback(std::move(callback));
    }

    // BuildSkillTool over this loader; it must be owned by a shared_ptr.
    BuiltTool BuildTool(const ToolRegistry& registry) override;

    // Tear-down: joins the folder watcher; no change callback runs afterwards.
    void StopWatchers() { loader_.StopWatchers(); }

    const std::filesystem::path& skills_dir() const { return loader_.folder(); }

private:
    ResourceLoader loader_;
    Logger logger_;
};

}  // namespace orvex
