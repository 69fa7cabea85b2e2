// The apps folder of the newer library: apps_list.json names the apps to
// load, each a folder with an APP.md. Built exactly like SkillLoader.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/logging.h"
#include "extensions/resource_loader.h"
#include "tools/tool_source.h"

namespace orvex {

// Appends the entries of apps_list.json to `out`; false when the file cannot
// be opened or parsed.
bool read_apps_list(const std::filesystem::path& path, std::vector<SkillListEntry>& out, const Logger& logger);

// Reads one APP.md (the app form of the front-matter reader). Throws
// std::runtime_error "Failed to open app file: " + path when it cannot be
// opened.
AppEntry parse_app_file(const std::filesystem::path& path, const Logger& logger);

// The part of parse_app_file that reads the file's bytes: front matter and body
// (name, baseDir and sub-folders are left empty).
AppEntry parse_app_text(const std::string& bytes, const Logger& logger);

// The App tool source: BuildTool gives the tool over this loader (the
// handler holds the loader), and the change callbacks refresh it.
class AppLoader : public ToolSource, public std::enable_shared_from_this<AppLoader> {
public:
    // Logs "AppLoader initialized" and, for a non-empty folder path, loads it
    // once (a failure of that load propagates).
    AppLoader(Logger logger, std::filesystem::path apps_dir);

    AppLoader(const AppLoader&) = delete;
    AppLoader& operator=(const AppLoader&) = delete;

    // The apps that apps_list.json names and that pass gating, in list order.
    std::vector<AppEntry> LoadApps() { return loader_.Load(); }
    // The same list shared read-only, for callers that only look entries up.
    SkillList LoadAppsShared() { return loader_.LoadShared(); }

    void AddChangeCallback(std::function<void()> callback) override {
        loader_.AddChangeCallback(std::move(callback));
    }

    // BuildAppTool over this loader; it must be owned by a shared_ptr.
    BuiltTool BuildTool(const ToolRegistry& registry) override;

    // Tear-down: joins the folder watcher; no change callback runs afterwards.
    void StopWatchers() { loader_.StopWatchers(); }

    const std::filesystem::path& apps_dir() const { return loader_.folder(); }

private:
    ResourceLoader loader_;
};

}  // namespace orvex
