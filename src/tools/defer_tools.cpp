/*
 * Provides two registry tools for deferred tools: ToolSearch reports deferred definitions either
 * by exact name or by keyword relevance, and DeferExecuteTool runs one of them by name. The search
 * path scores each deferred definition against every query, using substring, token-prefix and
 * one-edit fuzzy bonuses, then sorts by score and then name. It prints full details for the first
 * top_k results and a one-line entry for each remaining candidate. The execute path checks the
 * call's shape, looks the tool up, requires it to be deferred, validates the parameters
 * recursively against the tool's schema, and only then hands the call to ToolRegistry::Execute.
 * Both handlers capture the registry by reference, so the registry has to outlive them.
 */
#include "tools/defer_tools.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/json_util.h"
#include "core/utils.h"

namespace orvex {
namespace {

using json = nlohmann::json;

// Registered as DeferExecuteTool's description in RegisterDeferTools; it is the only guidance the
// model gets on the ToolSearch-then-execute order.
const char kDeferExecuteDescription[] =
    "Execute a deferred tool by name.\n"
    "\n"
    "Deferred tools are not in your tool list. First discover the tool and its parameter schema with ToolSearch, "
    "then call this tool with the exact tool name and the parameters for it.\n"
    "\n"
    "- The parameters are validated against the tool's schema before execution. A failed validation returns a "
    "detailed error together with the expected schema; fix the parameters and call again.\n"
    "- The target tool's permission checks and hooks apply as usual, so a call may need the user's approval.\n"
    "- You may skip ToolSearch when you already know the tool's name and parameters from a previous turn.\n"
    "\n"
    "Example:\n"
    "{\"toolName\": \"ImageGen\", \"params\": {\"prompt\": \"a lighthouse at dusk, watercolor\"}}\n";

// Both queries and tool_names are optional here. run_tool_search picks the exact-name path only
// when tool_names is a non-empty array. The schema's top_k bounds and default match read_top_k,
// which clamps out-of-range values instead of rejecting them.
json ToolSearchSchema() {
    return {
        {"type", "object"},
        {"properties",
         {{"queries",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description",
             "Keyword search queries, as an array of keyword strings. Combine domain and action words, e.g. "
             "[\"browser click\", \"calendar create event\"]."}}},
          {"tool_names",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description",
             "Exact, fully qualified tool names to look up, e.g. [\"mcp__time__current_time\", \"LSP\", "
             "\"mcp__qvd__qvd_create_pull\"]. Not for partial names or keywords."}}},
          {"top_k",
           {{"type", "integer"},
            {"exclusiveMinimum", 0},
            {"maximum", 20},
            {"default", 3},
            {"description",
             "How many tools to return with full details (queries only); further matches are listed as "
             "additional candidates."}}}}},
        {"additionalProperties", false},
    };
}

// params accepts any object at this level, because the target's own schema is applied later by
// validate_tool_params in run_defer_execute.
json DeferExecuteSchema() {
    return {
        {"type", "object"},
        {"properties",
         {{"toolName",
           {{"type", "string"}, {"description", "The exact name of the deferred tool, as ToolSearch returned it."}}},
          {"params",
           {{"type", "object"},
            {"additionalProperties", true},
            {"description", "The parameters for the target tool, matching its schema."}}}}},
        {"required", {"toolName", "params"}},
        {"additionalProperties", false},
    };
}

// A case-sensitive byte search, so callers lower-case both sides before calling it.
bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The searchable text of a tool: name, description and schema, lower-cased.
std::string tool_text(const ToolDefinition& definition) {
    // Because the schema dump is part of the text, queries can also hit parameter names and their
    // descriptions.
    return AsciiLower(definition.name + " " + definition.description + " " + DumpJson(definition.parameters));
}

// "top_k" as the integer it holds, clamped to [1, 20]. A value of another
// JSON type fails with the JSON library's type error.
int read_top_k(const json& params) {
    // An absent top_k gives the schema default of 3.
    auto it = params.find("top_k");
    if (it == params.end()) return 3;
    long long value;
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // Doubles are clamped to ±1e9 before the cast so the conversion stays within long long,
        // and NaN becomes 0. For example, 2.9 truncates to 2, and -5.0 ends as 1 after the final
        // clamp.
        value = std::isnan(d) ? 0 : static_cast<long long>(std::clamp(d, -1e9, 1e9));
    } else if (it->is_number_unsigned()) {
        // Unsigned values are capped at 1e9 first, so a huge uint64 cannot wrap negative when cast
        // to long long.
        value = static_cast<long long>(std::min<uint64_t>(it->get<uint64_t>(), 1000000000ULL));
    } else if (it->is_number_integer()) {
        value = it->get<long long>();
    } else {
        value = it->get<int>();  // booleans convert; anything else throws type_error
    }
    // Final range is 1 to 20: 0 becomes 1, and 50 becomes 20.
    return static_cast<int>(std::clamp<long long>(value, 1, 20));
}

// The first `max_bytes` bytes of text, shortened to end on a whole UTF-8 character.
std::string utf8_prefix(const std::string& text, size_t max_bytes) {
    size_t end = std::min(max_bytes, text.size());
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Scores from all string queries are summed per definition, and definitions totalling 0 are left
// out. Missing or non-array queries therefore produce "Found 0 tool(s) ...". Candidate pointers
// point into `deferred`, which lives for the whole call.
std::string search_report(const std::vector<ToolDefinition>& deferred, const json& params) {
    const int top_k = read_top_k(params);
    struct Candidate {
        const ToolDefinition* definition;
        long long score;
    };
    std::vector<Candidate> candidates;
    auto queries = params.find("queries");
    if (queries != params.end() && queries->is_array()) {
        for (const ToolDefinition& definition : deferred) {
            long long score = 0;
            for (const json& query : *queries) {
                if (query.is_string()) score += score_tool_match(definition, query.get<std::string>());
            }
            if (score > 0) candidates.push_back({&definition, score});
        }
    }
    // Higher score first; equal scores are ordered by name ascending, so the listing is
    // deterministic for a given registry.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.definition->name < b.definition->name;
    });

    // For example, top_k 3 with 5 candidates shows 3 in full and lists 2 as additional.
    const size_t shown = std::min(static_cast<size_t>(top_k), candidates.size());
    std::string out = "Found " + std::to_string(shown) + " tool(s) with full details and " +
                      std::to_string(candidates.size() - shown) + " additional candidate(s).\n";
    for (size_t i = 0; i < shown; ++i) out += format_tool_details(*candidates[i].definition);
    if (shown < candidates.size()) {
        out += "\nAdditional candidates (use ToolSearch with \"tool_names\" to get full details):\n";
        for (size_t i = shown; i < candidates.size(); ++i) {
            const ToolDefinition& definition = *candidates[i].definition;
            out += "- " + definition.name;
            if (!definition.description.empty()) {
                out += ": ";
                // Descriptions over 96 bytes are cut to at most 93 bytes at a character boundary,
                // then "..." is added, so an entry never carries more than 96 bytes of
                // description.
                out += definition.description.size() > 96 ? utf8_prefix(definition.description, 93) + "..."
                                                          : definition.description;
            }
            out += "\n";
        }
    }
    return out;
}

// Names are matched exactly and case-sensitively against deferred definitions only, and non-string
// entries are skipped silently. A name given twice is printed twice. Missing names are listed
// before the found details.
std::string exact_report(const std::vector<ToolDefinition>& deferred, const json& names) {
    std::vector<const ToolDefinition*> found;
    std::vector<std::string> missing;
    for (const json& name : names) {
        if (!name.is_string()) continue;
        const std::string wanted = name.get<std::string>();
        auto it =
            std::find_if(deferred.begin(), deferred.end(), [&](const ToolDefinition& d) { return d.name == wanted; });
        if (it != deferred.end()) {
            found.push_back(&*it);
        } else {
            missing.push_back(wanted);
        }
    }
    // No newline is needed after this header, because format_tool_details starts with one.
    std::string out = "Found " + std::to_string(found.size()) + " tool(s) with full details.";
    if (!missing.empty()) {
        out += "\nNot found:\n";
        for (const std::string& name : missing) out += "- " + name + "\n";
    }
    for (const ToolDefinition* definition : found) out += format_tool_details(*definition);
    return out;
}

}  // namespace

// Bytes of 128 and above count as word bytes, so multi-byte UTF-8 characters stay inside tokens,
// and only ASCII capitals are folded. For example, "Browser-Click v2" gives "browser", "click" and
// "v2", and "a_b" stays one token.
std::vector<std::string> tokenize_search_text(const std::string& text) {
    std::vector<std::string> tokens;
    std::string current;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool word = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == '_' || byte >= 128;
        if (word) {
            current += (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte - 'A' + 'a') : c;
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

int bounded_edit_distance(const std::string& a, const std::string& b) {
    const size_t n = a.size();
    const size_t m = b.size();
    // A length difference over 1 already means a distance of at least 2, so no table is built.
    if ((n > m ? n - m : m - n) > 1) return 2;
    // Two rolling rows of the Levenshtein table, so memory is O(m) instead of O(n·m).
    std::vector<int> previous(m + 1);
    std::vector<int> row(m + 1);
    for (size_t j = 0; j <= m; ++j) previous[j] = static_cast<int>(j);
    for (size_t i = 1; i <= n; ++i) {
        row[0] = static_cast<int>(i);
        int smallest = row[0];
        for (size_t j = 1; j <= m; ++j) {
            const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({previous[j] + 1, row[j - 1] + 1, substitution});
            smallest = std::min(smallest, row[j]);
        }
        // A row's minimum never decreases in later rows, so once every entry exceeds 1 the final
        // distance must too.
        if (smallest > 1) return 2;
        std::swap(previous, row);
    }
    // After the last swap, previous holds row n. For "clok" and "clock" this is 1: one insertion.
    return previous[m];
}

// The whole trimmed query earns 100 for appearing anywhere in the tool text and 150 more for
// appearing in the name. Each of its tokens adds 60 for a name hit, 25 for a text hit, 10 if some
// text token starts with it, and 8 for a name token within one edit. Only tokens of four or more
// bytes get the fuzzy bonus. For example, the query "clok" against a tool named "Clock" misses
// every substring check. It still earns 8 from the edit distance of 1, plus 10 only if some text
// token starts with "clok".
int score_tool_match(const ToolDefinition& definition, const std::string& query) {
    const std::string q = AsciiLower(TrimWhitespace(query));
    if (q.empty()) return 0;
    const std::string text = tool_text(definition);
    // The name is also inside text, so a name hit collects both the text bonus and the larger name
    // bonus.
    const std::string name = AsciiLower(definition.name);

    int score = 0;
    if (contains(text, q)) score += 100;
    if (contains(name, q)) score += 150;

    const std::vector<std::string> text_tokens = tokenize_search_text(text);
    const std::vector<std::string> name_tokens = tokenize_search_text(name);
    for (const std::string& token : tokenize_search_text(q)) {
        if (contains(name, token)) score += 60;
        if (contains(text, token)) score += 25;
        if (std::any_of(text_tokens.begin(), text_tokens.end(),
                        [&](const std::string& t) { return t.compare(0, token.size(), token) == 0; })) {
            score += 10;
        }
        if (token.size() >= 4 && std::any_of(name_tokens.begin(), name_tokens.end(), [&](const std::string& t) {
                return bounded_edit_distance(token, t) <= 1;
            })) {
            score += 8;
        }
    }
    return score;
}

std::string format_tool_details(const ToolDefinition& definition) {
    // The strict error handler makes dump throw the library's type_error if a schema string holds
    // invalid UTF-8, rather than replacing or skipping the bytes.
    return "\n## " + definition.name + "\n" + definition.description + "\n\nParameters:\n```json\n" +
           definition.parameters.dump(2, ' ', false, json::error_handler_t::strict) + "\n```\n";
}

// Signed and unsigned integers both report "integer" and floats report "number", matching the JSON
// Schema words that json_matches_type accepts. Binary and discarded values fall to "unknown".
std::string json_type_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::object:
            return "object";
        case json::value_t::array:
            return "array";
        case json::value_t::string:
            return "string";
        case json::value_t::boolean:
            return "boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "integer";
        case json::value_t::number_float:
            return "number";
        default:
            return "unknown";
    }
}

bool json_matches_type(const json& value, const std::string& type) {
    if (type == "string") return value.is_string();
    if (type == "boolean") return value.is_boolean();
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    if (type == "null") return value.is_null();
    // Only integer-typed values pass, so 3.0 parsed as a float fails "integer". "number" below
    // accepts both kinds.
    if (type == "integer") return value.is_number_integer();
    if (type == "number") return value.is_number();
    return true;
}

// Checks run in the order enum, type, object members, array items, and the first mismatch throws
// with a path such as "params.options[2].name". A schema that is not an object accepts any value.
// Keywords other than those handled here (minimum, pattern, oneOf and the like) are ignored.
void validate_against_schema(const json& schema, const json& value, const std::string& path) {
    if (!schema.is_object()) return;

    auto enumeration = schema.find("enum");
    if (enumeration != schema.end() && enumeration->is_array()) {
        // Uses JSON equality, so the enum value 1 does not match the string "1".
        if (std::find(enumeration->begin(), enumeration->end(), value) == enumeration->end()) {
            throw std::runtime_error(path + " must match one of the enum values");
        }
    }

    auto type = schema.find("type");
    if (type != schema.end() && (type->is_string() || type->is_array())) {
        bool matches = false;
        if (type->is_string()) {
            matches = json_matches_type(value, type->get<std::string>());
        } else {
            for (const json& word : *type) {
                if (word.is_string() && json_matches_type(value, word.get<std::string>())) {
                    matches = true;
                    break;
                }
            }
        }
        if (!matches) {
            throw std::runtime_error(path + " has type " + json_type_name(value) +
                                     ", which does not match schema type " + DumpJson(*type));
        }
    }

    if (value.is_object()) {
        // A static empty object lets `properties` stay a reference when the schema has no
        // "properties" key.
        static const json kNoProperties = json::object();
        auto found = schema.find("properties");
        const json& properties = found != schema.end() ? *found : kNoProperties;
        auto required = schema.find("required");
        if (required != schema.end() && required->is_array()) {
            // Required keys are checked before any member is validated, so a missing key is
            // reported even if other members are also wrong.
            for (const json& name : *required) {
                if (!name.is_string()) continue;
                if (!value.contains(name.get<std::string>())) {
                    throw std::runtime_error(path + "." + name.get<std::string>() + " is required");
                }
            }
        }
        auto additional = schema.find("additionalProperties");
        // Only an explicit false forbids extra keys. A schema-valued additionalProperties allows
        // them, and they are not validated against it.
        const bool additional_allowed = !(additional != schema.end() && additional->is_boolean() && !*additional);
        for (const auto& [key, member] : value.items()) {
            // If "properties" exists but is not an object, every key counts as additional.
            if (properties.is_object() && properties.contains(key)) {
                validate_against_schema(properties.at(key), member, path + "." + key);
            } else if (!additional_allowed) {
                throw std::runtime_error(path + "." + key + " is not allowed by the schema");
            }
        }
    }

    if (value.is_array()) {
        auto items = schema.find("items");
        // Only a single "items" schema is applied. An array-valued "items" reaches the recursive
        // call as a non-object and accepts every element.
        if (items != schema.end()) {
            for (size_t i = 0; i < value.size(); ++i) {
                validate_against_schema(*items, value[i], path + "[" + std::to_string(i) + "]");
            }
        }
    }
}

void validate_tool_params(const ToolDefinition& definition, const json& params) {
    // The root path "params" makes messages read like "params.prompt is required". JSON library
    // exceptions are caught and rewrapped too. The full schema is appended so the model can
    // correct its parameters.
    try {
        validate_against_schema(definition.parameters, params, "params");
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("InputValidationError: ") + e.what() +
                                 ". Expected schema: " + DumpJson(definition.parameters));
    }
}

std::string run_tool_search(const ToolRegistry& registry, const json& params) {
    const std::vector<ToolDefinition> deferred = registry.GetDeferredToolDefinitions();
    // The reply starts with the request's own JSON, followed directly by the report.
    std::string out = DumpJson(params);
    if (params.is_object()) {
        auto names = params.find("tool_names");
        // An empty or unusable tool_names falls through to keyword search instead of returning an
        // empty exact report.
        if (names != params.end() && names->is_array() && !names->empty()) {
            return out + exact_report(deferred, *names);
        }
    } else {
        // Search mode reads members of an object; anything else is the JSON
        // library's type error, as for a wrongly typed top_k.
        (void)params.value("top_k", 3);
    }
    return out + search_report(deferred, params);
}

std::string run_defer_execute(ToolRegistry& registry, const ToolContext& context, const json& params) {
    // Shape checks come first, so a malformed call fails before any registry lookup.
    if (!params.is_object() || !params.contains("toolName") || !params["toolName"].is_string()) {
        throw std::runtime_error("Missing required parameter: toolName");
    }
    if (!params.contains("params") || !params["params"].is_object()) {
        throw std::runtime_error("Missing required object parameter: params");
    }
    const std::string name = params["toolName"].get<std::string>();
    const json& target_params = params["params"];
    // FindTool yields a handler and a definition, and both must be present for the name to count
    // as found.
    auto [handler, definition] = registry.FindTool(name);
    if (!handler || !definition) throw std::runtime_error("Deferred tool not found: " + name);
    // Refuses tools that are already in the model's list, so this path only reaches deferred ones.
    if (!definition->deferred) throw std::runtime_error("Tool is not deferred: " + definition->name);
    // Validation comes before Execute, so parameters that fail the schema never reach it.
    validate_tool_params(*definition, target_params);
    // The definition's name is passed instead of the requested text.
    return registry.Execute(context, definition->name, target_params, true);
}

// The ToolSearch description comes from build_deferred_tool_listing at the moment this runs, so it
// reflects the deferred tools registered before this call.
void RegisterDeferTools(ToolRegistry& registry) {
    // The registry outlives its own tools, so the handlers hold it by reference.
    registry.Register(
        "ToolSearch", build_deferred_tool_listing(registry), ToolSearchSchema(),
        [&registry](const ToolContext&, const json& params) { return run_tool_search(registry, params); });
    registry.Register("DeferExecuteTool", kDeferExecuteDescription, DeferExecuteSchema(),
                      [&registry](const ToolContext& context, const json& params) {
                          return run_defer_execute(registry, context, params);
                      });
}

}  // namespace orvex
