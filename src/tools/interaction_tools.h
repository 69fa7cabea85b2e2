// Tools that address the user: AskUserQuestion (a user-response tool whose
// result is the host's answer) and ShowCard (echoes a card for the chat view).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.h"

namespace orvex {

// Registers AskUserQuestion (user_response true) and then ShowCard; with the
// registry's detailed_ask_user_question (the older library) AskUserQuestion
// alone, in its longer wording.
void RegisterInteractionTools(ToolRegistry& registry);

// {"card_type", "detail", "summary", "title"} as compact JSON; texts default
// to empty and detail to {}, a present non-string text is a JSON type error.
std::string ShowCardResult(const nlohmann::json& params);

}  // namespace orvex
