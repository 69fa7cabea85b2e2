// Holds the MCP servers the host registered and turns their tools into
// agent tools.
#pragma once

#include "core/logging.h"

namespace orvex {

class MCPToolManager {
public:
    explicit MCPToolManager(Logger logger);

private:
    Logger logger_;
};

}  // namespace orvex
