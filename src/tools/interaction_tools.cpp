/*
 * Registers the user-facing tools AskUserQuestion and ShowCard with a ToolRegistry. Which set is
 * registered depends on the registry's detailed_ask_user_question setting. Both variants of
 * AskUserQuestion share one schema builder, which takes a table of property descriptions
 * (AskUserQuestionTexts). Only the wording differs between the two tables. ShowCard's handler
 * echoes the card fields back as JSON through ShowCardResult.
 */
#include "tools/interaction_tools.h"

#include "core/json_util.h"

namespace orvex {
namespace {

using json = nlohmann::json;

// The shared head of the tool description. The detailed variant appends
// kDetailedAskUserQuestionExample to it, so any edit here changes both variants.
const char kAskUserQuestionDescription[] =
    "Use this tool when you need to ask the user questions during execution. This allows you to:\n"
    "1. Gather user preferences or requirements\n"
    "2. Clarify ambiguous instructions\n"
    "3. Get decisions on implementation choices as you work\n"
    "4. Offer choices to the user about what direction to take.\n"
    "\n"
    "Usage notes:\n"
    "- Users will always be able to select \"Other\" to provide custom text input\n"
    "- Use multiSelect: true to allow multiple answers to be selected for a question\n"
    "- If you recommend a specific option, make that the first option in the list and add "
    "\"(Recommended)\" at the end of the label\n";

// The older library's wording: the same head, then an example call.
const char kDetailedAskUserQuestionExample[] =
    "\n"
    "Example call:\n"
    "{\"questions\":[{\"question\":\"Which database should the service use?\",\"header\":\"Database\","
    "\"options\":[{\"label\":\"PostgreSQL (Recommended)\",\"description\":\"Relational, strong consistency\"},"
    "{\"label\":\"SQLite\",\"description\":\"Single file, no server to run\"}],\"multiSelect\":false}]}\n";

// Only registered in the non-detailed branch of RegisterInteractionTools.
const char kShowCardDescription[] =
    "Display an interactive card in chat. Clicking the card opens a side panel with detailed content.";

// The property descriptions of AskUserQuestion's schema; the shape is the
// same in both libraries.
struct AskUserQuestionTexts {
    // Each field becomes the "description" of one schema property. All seven are read by
    // AskUserQuestionSchema, so a null pointer here would be stored in the JSON.
    const char* questions;
    const char* question;
    const char* header;
    const char* options;
    const char* label;
    const char* option_description;
    const char* multi_select;
};

// Positional initialisation: the strings must stay in the field order of AskUserQuestionTexts,
// from questions down to multi_select.
constexpr AskUserQuestionTexts kAskUserQuestionTexts = {
    "Questions to ask the user (1-4 questions)",
    "The complete question to ask the user.",
    "Very short label displayed as a chip/tag (max 12 chars).",
    "The available choices for this question.",
    "The display text for this option.",
    "Explanation of what this option means.",
    "Set to true to allow selecting multiple options.",
};

// The older library spells out what hosts rely on: the label is the key of
// the user's answer, options are objects, "Other" is added by the host.
constexpr AskUserQuestionTexts kDetailedAskUserQuestionTexts = {
    "Questions to ask the user (1-4 questions). Each question is shown with its options; the user's answers come "
    "back as the tool result.",
    "The complete question to ask the user. Make it clear and specific, and end it with a question mark.",
    "Very short label displayed as a chip/tag (max 12 chars), e.g. \"Auth method\" or \"Library\".",
    "The available choices for this question (2-4). Each option is an object with a label and a description, never "
    "a plain string. Do not add an \"Other\" option: it is added automatically so the user can type their own "
    "answer.",
    "The display text for this option (1-5 words). No leading or trailing spaces: the label is the key under which "
    "the user's answer is looked up.",
    "Explanation of what this option means or what happens if it is chosen.",
    "Set to true to allow selecting multiple options instead of exactly one.",
};

// Builds the schema from the inside out. The option object nests into the question object, which
// nests into the top-level "questions" array. This gives the limits of 1-4 questions, 2-4 options
// per question and a header of at most 12 characters. multiSelect is the only property left out of
// "required", and it defaults to false.
json AskUserQuestionSchema(const AskUserQuestionTexts& texts) {
    json option = {
        {"type", "object"},
        {"properties",
         {{"label", {{"type", "string"}, {"description", texts.label}}},
          {"description", {{"type", "string"}, {"description", texts.option_description}}}}},
        {"required", {"label", "description"}},
    };
    json question = {
        {"type", "object"},
        {"properties",
         {{"question", {{"type", "string"}, {"description", texts.question}}},
          {"header", {{"type", "string"}, {"maxLength", 12}, {"description", texts.header}}},
          {"options",
           {{"type", "array"}, {"minItems", 2}, {"maxItems", 4}, {"items", option}, {"description", texts.options}}},
          {"multiSelect", {{"type", "boolean"}, {"default", false}, {"description", texts.multi_select}}}}},
        {"required", {"question", "header", "options"}},
    };
    return {
        {"type", "object"},
        {"properties",
         {{"questions",
           {{"type", "array"}, {"minItems", 1}, {"maxItems", 4}, {"items", question}, {"description", texts.questions}}}}},
        {"required", {"questions"}},
    };
}

// All four properties are required, and detail is only typed as an object, so its keys are not
// constrained.
json ShowCardSchema() {
    return {
        {"type", "object"},
        {"properties",
         {{"card_type", {{"type", "string"}, {"description", "Card type used by the chat UI renderer."}}},
          {"title", {{"type", "string"}, {"description", "Card title."}}},
          {"summary", {{"type", "string"}, {"description", "Short summary shown in chat."}}},
          {"detail", {{"type", "object"}, {"description", "Structured detail content displayed in side panel."}}}}},
        {"required", {"card_type", "title", "summary", "detail"}},
    };
}

// Returns an empty string when params is not an object or lacks the key. get<std::string> throws a
// nlohmann type error when the value is present but not a string, for example a number.
std::string TextOrEmpty(const json& params, const char* name) {
    if (!params.is_object()) return {};
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->get<std::string>();
}

}  // namespace

// A missing or non-object params gives an empty object for detail, while any present detail value,
// of whatever JSON type, is copied as is. The keys are written in alphabetical order.
std::string ShowCardResult(const json& params) {
    json detail = json::object();
    if (params.is_object()) {
        if (auto it = params.find("detail"); it != params.end()) detail = *it;
    }
    return DumpJson({{"card_type", TextOrEmpty(params, "card_type")},
                     {"detail", std::move(detail)},
                     {"summary", TextOrEmpty(params, "summary")},
                     {"title", TextOrEmpty(params, "title")}});
}

void RegisterInteractionTools(ToolRegistry& registry) {
    // The gate hands AskUserQuestion to the host and never runs this handler.
    const auto unused_handler = [](const ToolRegistry::ToolContext&, const json&) { return std::string(); };
    // The two branches are exclusive. The early return means ShowCard exists only when
    // detailed_ask_user_question is false.
    if (registry.settings().detailed_ask_user_question) {
        // The older library: the longer wording, and no ShowCard.
        registry.Register("AskUserQuestion", std::string(kAskUserQuestionDescription) + kDetailedAskUserQuestionExample,
                          AskUserQuestionSchema(kDetailedAskUserQuestionTexts), unused_handler, true, false);
        return;
    }
    registry.Register("AskUserQuestion", kAskUserQuestionDescription, AskUserQuestionSchema(kAskUserQuestionTexts),
                      unused_handler, true, false);
    // Registered with false where AskUserQuestion passes true as its first trailing flag. Its
    // handler is the only one here that produces output.
    registry.Register("ShowCard", kShowCardDescription, ShowCardSchema(),
                      [](const ToolRegistry::ToolContext&, const json& params) { return ShowCardResult(params); },
                      false, false);
}

}  // namespace orvex
