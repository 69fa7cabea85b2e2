// One tool call of a model reply, as the response parser hands it to the turn
// loop.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvex {

struct ToolCall {
    std::string id;                      // the call's id as the model sent it
    std::string name;                    // the tool name as the model sent it
    nlohmann::json arguments = nlohmann::json::object();  // the parsed arguments
    bool arguments_invalid = false;      // the argument text could not be used;
                                         // such a call is never run
    std::string parse_error;             // why, when arguments_invalid
    std::string raw_arguments_preview;   // a preview of the raw argument text
};

}  // namespace orvex
