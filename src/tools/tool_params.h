// Integer parameters of tool calls, shared by every tool that pages or limits.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvex {

// Reads an integer tool parameter. Not an object, or no such member: the
// default. A JSON number is truncated toward zero; a string is parsed as a
// base-10 integer (surrounding white space and a sign allowed). Null,
// booleans, other types, malformed strings and values outside the 32-bit
// range fail with "Parameter '<name>' must be a number or numeric string".
int read_int_param(const nlohmann::json& params, const std::string& name, int default_value);

}  // namespace orvex
