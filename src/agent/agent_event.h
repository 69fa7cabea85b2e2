// One event on its way from a component to the context's hand-over.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvex {

struct AgentEvent {
    std::string type;
    nlohmann::json data;
};

using AgentEventCallback = std::function<void(const AgentEvent&)>;

}  // namespace orvex
