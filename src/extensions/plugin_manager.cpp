// Start-up and tear-down of the plugin system.
#include "extensions/plugin_manager.h"

#include <chrono>

#include "core/text_encoding.h"
#include "core/utils.h"
#include "extensions/sidecar_manager.h"

namespace orvex {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Upper bound, in milliseconds, for the sidecar's "plugin.list" reply.
constexpr int32_t kPluginListTimeoutMs = 30000;

json TimestampEvent() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return {{"timestamp", std::chrono::duration_cast<std::chrono::seconds>(now).count()}};
}

}  // namespace

// Returns the first existing path in a fixed order, home-directory locations before system ones.
// An empty result means none was found, which Initialize treats as manifest-only mode.
std::string find_sidecar_script() {
    const std::string home = GetHomeDirectory();
    const std::string candidates[] = {home + "/.sidecar/index.js", home + "/.sidecar/dist/index.js",
                                      "/usr/lib/sidecar/index.js", "/usr/local/lib/sidecar/index.js"};
    for (const std::string& candidate : candidates) {
        if (fs::exists(fs::path(candidate))) return candidate;
    }
    return {};
}

PluginManager::PluginManager(Logger logger) : logger_(logger), registry_(logger), hooks_(logger) {}

// Shutdown failures are caught and logged here because an exception leaving a destructor would end
// the program.
PluginManager::~PluginManager() {
    try {
        Shutdown();
    } catch (const std::exception& e) {
        logger_->error("Plugin system shutdown failed: {}", e.what());
    } catch (...) {
        logger_->error("Plugin system shutdown failed");
    }
}

// Returns false only when the sidecar fails to start; having no enabled plugins or no script still
// counts as success. The hook manager gets the sidecar before Start. gateway_start fires only
// after the plugin list was applied or its failure logged.
bool PluginManager::Initialize(const json& plugin_settings, const fs::path& workspace_dir, const fs::path& base_dir) {
    registry_.Discover(plugin_settings, workspace_dir, base_dir);
    const std::vector<std::string> enabled = registry_.GetEnabledPluginIds();
    if (enabled.empty()) {
        logger_->info("No enabled plugins found, skipping sidecar");
        return true;
    }
    const std::string script = find_sidecar_script();
    if (script.empty()) {
        logger_->info("No sidecar script found, plugins will run in manifest-only mode");
        return true;
    }

    sidecar_ = std::make_shared<SidecarManager>(logger_);
    hooks_.SetSidecar(sidecar_);

    SidecarConfig config;
    config.script_path = script;
    config.plugin_config = {{"enabled_plugins", enabled},
                            {"plugins", plugin_settings},
                            {"workspace_dir", workspace_dir.string()}};
    if (!sidecar_->Start(config)) {
        logger_->error("Failed to start sidecar, plugins will be unavailable");
        sidecar_.reset();  // the hook manager keeps its reference to the stopped manager
        return false;
    }

    const SidecarResponse list = sidecar_->Call("plugin.list", nullptr, kPluginListTimeoutMs);
    if (list.ok) {
        registry_.ApplySidecarPluginList(list.result);
    } else {
        // The sidecar runs the plugins' code: its words are theirs.
        logger_->warn("Failed to get plugin list from sidecar: {}", EscapedForLog(list.error));
    }
    (void)hooks_.Fire("gateway_start", TimestampEvent());
    logger_->info("Plugin system initialized ({} plugins, sidecar running)", enabled.size());
    return true;
}

void PluginManager::Shutdown() {
    // Taking the sidecar out of the member first means a second Shutdown, such as the
    // destructor's, finds nothing to do. gateway_stop fires only while the process still runs, and
    // before Stop.
    std::shared_ptr<SidecarManager> sidecar = std::move(sidecar_);
    sidecar_.reset();
    if (sidecar && sidecar->IsProcessAlive()) {
        (void)hooks_.Fire("gateway_stop", TimestampEvent());
        sidecar->Stop();
    }
}

}  // namespace orvex
