// The engine policy of the older library orvex: its provider kinds and
// reading of answers, its tool registry without deferred tools, its built-in
// tool sets in the order the model sees them, and its MCP layer without
// cancellation.
#pragma once

#include <memory>

#include "agent/engine_policy.h"

namespace orvex::legacy {

// A new policy each call; start-up makes one per context and shares it.
// The context's one ToolRegistry is built with its `tools` settings and
// filled once through RegisterBuiltinToolSets.
std::shared_ptr<const EnginePolicy> MakeOrvexPolicy();

}  // namespace orvex::legacy
