// How the libraries built from this engine differ in their MCP layer. The
// defaults are orvex_c's; `OlderMCPSettings` gives the older library's.
#pragma once

namespace orvex {

struct MCPSettings {
    // Whether a server's tools may be registered as deferred. False: the
    // service document's "deferred" and "defer_tools" are not read, the tools
    // are always offered directly, and the registration log line carries no
    // deferred flag.
    bool deferred_tools = true;
    // Whether a stop of the turn ends a running MCP call (the turn's
    // cancellation check reaches the client); false lets the call run out.
    bool cancellable_calls = true;
};

inline MCPSettings OlderMCPSettings() {
    MCPSettings settings;
    settings.deferred_tools = false;
    settings.cancellable_calls = false;
    return settings;
}

}  // namespace orvex
