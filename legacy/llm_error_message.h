// The older library's record of a failed model call in a session's history:
// an assistant message with stop reason "error", no content, and the API,
// provider, model and error text of the call that failed.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/message.h"

namespace orvex::legacy {

struct LLMErrorMessage : Message {
    std::string api;
    std::string provider;
    std::string model;
    std::string error_message;

    // Role "assistant", stop reason "error", no content: the shape that
    // FromJson fills.
    LLMErrorMessage();
    LLMErrorMessage(std::string model, std::string error_message, std::string provider, std::string api);

    // The base's members ("role", "content", "stop_reason"), then "api",
    // "provider", "model" and "error_message", each only when not empty.
    nlohmann::json ToJson() const override;
    // The base's reading, then the four texts (empty when absent). Anything
    // but an object, or a non-string in one of the four, raises nlohmann's
    // type_error.
    void FromJson(const nlohmann::json& value) override;
};

// Whether a stored message object is one LLMErrorMessage wrote: role
// "assistant", stop reason "error" and at least one of its four keys.
bool IsLLMErrorMessageJson(const nlohmann::json& message);

}  // namespace orvex::legacy
