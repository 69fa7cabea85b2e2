// Compact JSON output shared by every component that writes JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvex {

using json = nlohmann::json;

// Compact text with members in byte order of their names (nlohmann's default
// object is an ordered std::map) and non-ASCII written as UTF-8. Text that is
// not valid UTF-8 throws nlohmann::json::type_error (316).
inline std::string DumpJson(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

}  // namespace orvex
