// Discovers plugins and runs them in the Node sidecar.
#pragma once

#include <filesystem>

#include "core/logging.h"
#include "core/runtime_config.h"

namespace orvex {

class PluginManager {
public:
    explicit PluginManager(Logger logger);
    ~PluginManager();
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // Discovers plugins and, when one is enabled, starts the sidecar. Returns
    // whether the sidecar runs.
    bool Initialize(const RuntimeConfig& config, const std::filesystem::path& workspace_dir,
                    const std::filesystem::path& base_dir);
    // Stops the sidecar if it runs; a second call does nothing.
    void Shutdown();

private:
    Logger logger_;
    bool shut_down_ = false;
};

}  // namespace orvex
