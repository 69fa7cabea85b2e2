#include "extensions/mcp_tool_manager.h"

namespace orvex {

MCPToolManager::MCPToolManager(Logger logger) : logger_(std::move(logger)) {
    if (logger_) logger_->info("MCPToolManager initialized");
}

}  // namespace orvex
