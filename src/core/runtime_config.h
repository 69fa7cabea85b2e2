// In-memory runtime settings owned by the context.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvex {

struct RuntimeConfig {
    std::string app_name = "Orvex";
    std::string log_level = "info";
    nlohmann::json settings;  // null; the plugin system reads enablement from it
};

}  // namespace orvex
