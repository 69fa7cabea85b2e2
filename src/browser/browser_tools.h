// The browser tools and the process-wide browser bridge behind them.
#pragma once

namespace orvex {

class ToolRegistry;

// Registers the browser tools (deferred) and makes sure the bridge runs.
// The browser bridge is not part of this build: nothing is registered.
void RegisterBrowserTools(ToolRegistry& registry);

}  // namespace orvex
