#include "tools/interaction_tools.h"

#include "core/json_util.h"

namespace orvex {
namespace {

using json = nlohmann::json;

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

const char kShowCardDescription[] =
    "Display an interactive card in chat. Clicking the card opens a side panel with detailed content.";

json AskUserQuestionSchema() {
    json option = {
        {"type", "object"},
        {"properties",
         {{"label", {{"type", "string"}, {"description", "The display text for this option."}}},
          {"description", {{"type", "string"}, {"description", "Explanation of what this option means."}}}}},
        {"required", {"label", "description"}},
    };
    json question = {
        {"type", "object"},
        {"properties",
         {{"question", {{"type", "string"}, {"description", "The complete question to ask the user."}}},
          {"header",
           {{"type", "string"},
            {"maxLength", 12},
            {"description", "Very short label displayed as a chip/tag (max 12 chars)."}}},
          {"options",
           {{"type", "array"},
            {"minItems", 2},
            {"maxItems", 4},
            {"items", option},
            {"description", "The available choices for this question."}}},
          {"multiSelect",
           {{"type", "boolean"},
            {"default", false},
            {"description", "Set to true to allow selecting multiple options."}}}}},
        {"required", {"question", "header", "options"}},
    };
    return {
        {"type", "object"},
        {"properties",
         {{"questions",
           {{"type", "array"},
            {"minItems", 1},
            {"maxItems", 4},
            {"items", question},
            {"description", "Questions to ask the user (1-4 questions)"}}}}},
        {"required", {"questions"}},
    };
}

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

std::string TextOrEmpty(const json& params, const char* name) {
    if (!params.is_object()) return {};
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->get<std::string>();
}

}  // namespace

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
    registry.Register("AskUserQuestion", kAskUserQuestionDescription, AskUserQuestionSchema(),
                      [](const ToolRegistry::ToolContext&, const json&) { return std::string(); }, true, false);
    registry.Register("ShowCard", kShowCardDescription, ShowCardSchema(),
                      [](const ToolRegistry::ToolContext&, const json& params) { return ShowCardResult(params); },
                      false, false);
}

}  // namespace orvex
