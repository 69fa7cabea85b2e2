// Which plugins exist on disk, which of them are enabled, and what the
// sidecar reports they can do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/logging.h"
#include "extensions/plugin_manifest.h"

namespace orvex {

// Where a plugin folder was found; decides the default enablement.
enum class PluginOrigin : int32_t { Preinstalled = 0, Global = 1, Workspace = 2, Config = 3 };

// Ids enabled by default when they are found only among the preinstalled
// plugins.
inline constexpr const char* kDefaultEnabledPlugins[] = {"device-pair", "phone-control", "talk-voice"};

// One known plugin: from its manifest, or reported only by the sidecar.
struct PluginRecord {
    std::string id;
    std::string name;
    std::string version;
    std::string description;
    std::string kind;
    std::filesystem::path manifest_path;
    std::filesystem::path folder;
    PluginOrigin origin = PluginOrigin::Config;
    bool enabled = true;
    std::vector<std::string> tools;
    std::vector<std::string> channels;
    std::vector<std::string> providers;
    std::vector<std::string> services;
    std::vector<std::string> skills;
    std::vector<std::string> gateway_methods;
    std::vector<std::string> cli_entries;
    std::vector<std::string> commands;
    std::vector<std::string> hooks;
    int32_t http_handlers = 0;
    nlohmann::json config_schema;
    nlohmann::json config;  // the settings' "entries".<id>."config"; null when absent
};

// Discovery runs on the thread that starts the context; no lock.
//
// The plugin settings document (`settings`) is the JSON value the context
// hands in: null for orvex_c, the "plugins" section of its configuration for
// the older library. It is read only when it is an object; members of the
// wrong type count as absent:
//   "load": {"paths": [root, ...]}      extra roots
//   "installs": {name: {"installPath"}} each an extra root
//   "enabled": false                    disables everything
//   "deny" / "allow": [id, ...]         "allow" non-empty: only these
//   "slots": {"memory": id}             that plugin is enabled
//   "entries": {id: {"enabled": bool, "config": any}}
class PluginRegistry {
public:
    explicit PluginRegistry(Logger logger) : logger_(std::move(logger)) {}

    // Rebuilds the records from the plugin roots, in order: "load"."paths",
    // "installs" (by name), <workspace>/.tessivar/plugins (skipped when the
    // workspace is empty), <base>/plugins, <base>/extensions,
    // <base>/bundled-plugins. The first folder of an id wins; records are in
    // ascending byte order of id. A folder whose manifest fails is skipped
    // with a warning. File-system errors other than "not found" throw
    // std::filesystem::filesystem_error.
    void Discover(const nlohmann::json& settings, const std::filesystem::path& workspace_dir,
                  const std::filesystem::path& base_dir);

    // The ids of the enabled records, in registry order.
    std::vector<std::string> GetEnabledPluginIds() const;

    // Merges the result of the sidecar's "plugin.list": capabilities of known
    // plugins are added (no duplicates), unknown ids are appended as enabled
    // records of origin Config. Never changes a folder plugin's enablement.
    // Entries of the wrong shape are skipped with a warning.
    void ApplySidecarPluginList(const nlohmann::json& result);

    // The enablement rule; the first that applies decides:
    //   1 "enabled" false: off        2 in "deny": off
    //   3 "allow" non-empty without the id: off
    //   Workspace origin: on only when allowed by id ("allow" holds it, or
    //     "entries".<id>."enabled" is true): what a model or a downloaded
    //     project put into the workspace must not run unasked
    //   4 "slots"."memory" is the id: on
    //   5 "entries".<id>."enabled" is a boolean: that
    //   6 origin other than Preinstalled: on
    //   7 on exactly for kDefaultEnabledPlugins
    static bool IsPluginEnabled(const std::string& id, PluginOrigin origin, const nlohmann::json& settings);

    const std::vector<PluginRecord>& Records() const { return records_; }
    // Null when the id is unknown.
    const PluginRecord* Find(const std::string& id) const;

private:
    struct Candidate {
        std::string id;
        std::filesystem::path manifest_path;
        std::filesystem::path folder;
        PluginOrigin origin;
        PluginManifest manifest;
    };

    std::vector<Candidate> collect_plugin_roots(const nlohmann::json& settings,
                                                const std::filesystem::path& workspace_dir,
                                                const std::filesystem::path& base_dir);
    void scan_plugin_root(const std::filesystem::path& root, PluginOrigin origin, std::vector<Candidate>* out);
    void apply_sidecar_entry(const nlohmann::json& entry);

    Logger logger_;
    std::vector<PluginRecord> records_;
    std::map<std::string, size_t> index_;
};

}  // namespace orvex
