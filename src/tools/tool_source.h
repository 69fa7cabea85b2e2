// The seam through which components above the tools folder (the skills and
// apps loaders, the automation scheduler) hand the registry a tool of their
// own, so the registry can build and rebuild that tool without knowing what
// the component is.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.h"

namespace orvex {

// A tool ready to register: what ToolRegistry::Register takes (both flags
// false).
struct BuiltTool {
    std::string name;
    std::string description;
    nlohmann::json parameters;
    ToolRegistry::ToolHandler handler;
};

class ToolSource {
public:
    virtual ~ToolSource() = default;

    // The tool as it should be offered now. The registry calls this under its
    // own lock, so an implementation must not call back into the registry
    // (reading its immutable base_dir() is fine). The handler must keep
    // whatever it needs alive on its own: a copy of it may outlive the registry.
    virtual BuiltTool BuildTool(const ToolRegistry& registry) = 0;

    // Calls `callback` after each change of what BuildTool returns, on any
    // thread and with no lock of the source held. Sources whose tool never
    // changes keep the default, which drops the callback.
    virtual void AddChangeCallback(std::function<void()> callback) {}
};

}  // namespace orvex
