#include "extensions/plugin_manager.h"

namespace orvex {

PluginManager::PluginManager(Logger logger) : logger_(std::move(logger)) {}

PluginManager::~PluginManager() { Shutdown(); }

bool PluginManager::Initialize(const RuntimeConfig&, const std::filesystem::path&,
                               const std::filesystem::path&) {
    if (logger_) logger_->info("No plugins enabled; running without the plugin sidecar");
    return false;
}

void PluginManager::Shutdown() { shut_down_ = true; }

}  // namespace orvex
