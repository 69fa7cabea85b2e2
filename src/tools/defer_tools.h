// ToolSearch and DeferExecuteTool: how the model finds deferred tools (by
// exact name or by keywords) and runs them with their parameters checked
// against the tool's schema.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool_registry.h"

namespace orvex {

// Registers ToolSearch and then DeferExecuteTool (neither deferred).
void RegisterDeferTools(ToolRegistry& registry);

// Handlers.
std::string run_tool_search(const ToolRegistry& registry, const nlohmann::json& params);
std::string run_defer_execute(ToolRegistry& registry, const ToolContext& context, const nlohmann::json& params);

// Relevance of one deferred tool to one query (0 when unrelated).
int score_tool_match(const ToolDefinition& definition, const std::string& query);
// Lower-cased runs of ASCII letters, digits, '_' and bytes >= 128.
std::vector<std::string> tokenize_search_text(const std::string& text);
// Levenshtein distance of two byte strings, or 2 as soon as it exceeds 1.
int bounded_edit_distance(const std::string& a, const std::string& b);
// "\n## name\n" + description, then the schema in a fenced json block.
std::string format_tool_details(const ToolDefinition& definition);

// Throws "InputValidationError: <what>. Expected schema: <schema>".
void validate_tool_params(const ToolDefinition& definition, const nlohmann::json& params);
// The recursive check behind it (enum, type, required, properties,
// additionalProperties false, items); throws with the path of the mismatch.
void validate_against_schema(const nlohmann::json& schema, const nlohmann::json& value, const std::string& path);

// "null", "object", "array", "string", "boolean", "integer", "number" or "unknown".
std::string json_type_name(const nlohmann::json& value);
// Whether the value is of the schema type word; unknown words match anything.
bool json_matches_type(const nlohmann::json& value, const std::string& type);

}  // namespace orvex
