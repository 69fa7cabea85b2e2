// The plugin system of one context: discovery, the Node sidecar and hooks.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/logging.h"
#include "extensions/hook_manager.h"
#include "extensions/plugin_registry.h"

namespace orvex {

class SidecarManager;

// The sidecar script: the first existing of GetHomeDirectory() +
// "/.sidecar/index.js", + "/.sidecar/dist/index.js", "/usr/lib/sidecar/index.js",
// "/usr/local/lib/sidecar/index.js"; empty when none exists. Throws
// std::filesystem::filesystem_error when a candidate cannot be tested.
std::string find_sidecar_script();

// Owned by the context, used only on the thread that starts or frees it; no
// lock of its own.
class PluginManager {
public:
    explicit PluginManager(Logger logger);
    // Runs Shutdown; a failure there is logged, never thrown.
    ~PluginManager();
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // Discovers the plugins under the plugin roots (PluginRegistry::Discover)
    // and, when at least one is enabled and a sidecar script exists, starts
    // the sidecar, merges its "plugin.list" and fires "gateway_start".
    // `plugin_settings` is the plugin settings document (null in orvex_c, the
    // configuration's "plugins" section in the older library). Returns false
    // only when the sidecar failed to start; the caller goes on regardless.
    // Throws on file-system errors while scanning and on resource errors.
    bool Initialize(const nlohmann::json& plugin_settings, const std::filesystem::path& workspace_dir,
                    const std::filesystem::path& base_dir);

    // While the sidecar runs: fires "gateway_stop", then stops it. Releases
    // the sidecar either way; a second call does nothing. Throws what
    // SidecarManager::Stop throws.
    void Shutdown();

    const PluginRegistry& registry() const { return registry_; }
    HookManager& hooks() { return hooks_; }
    // Null unless a sidecar was started and not yet shut down.
    const std::shared_ptr<SidecarManager>& sidecar() const { return sidecar_; }

private:
    Logger logger_;
    PluginRegistry registry_;
    HookManager hooks_;
    std::shared_ptr<SidecarManager> sidecar_;
};

}  // namespace orvex
