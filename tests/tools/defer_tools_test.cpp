// ToolSearch and DeferExecuteTool through the registry's gate: exact and
// keyword lookup, scores and ordering, top_k bounds, parameter validation
// (cross-checked with ajv on the keywords both understand).
#include "tools/defer_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "support/capture_logger.h"
#include "support/child_capture.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Shared by browser_navigate: a string url is required, so a call without url fails validation in
// ExecuteRefusesMalformedCalls and the error message ends with this schema in compact JSON.
const json kUrlSchema = json::parse(R"({"type":"object","properties":{"url":{"type":"string"}},"required":["url"]})");

// Turns a thrown std::exception into its what() text, so EXPECT_EQ shows the whole message when it
// differs; "(no error)" marks a body that returned normally. Anything not derived from
// std::exception passes through.
std::string ErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Each test gets a fresh registry in its own temporary directory, with the defer tools, two
// deferred tools (browser_navigate, Screenshot) and one ordinary tool (Read), so no test sees
// another's registrations.
class DeferToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registry_ = std::make_unique<ToolRegistry>(log_.logger(), tmp_.path());
        // The defer tools go in before the tools they serve;
        // RegistersBothToolsFirstWithTheLiveListing shows that their listing still picks up tools
        // registered afterwards.
        RegisterDeferTools(*registry_);
        Deferred("browser_navigate", "Navigate the browser to a URL", kUrlSchema);
        Deferred("Screenshot", "Capture the page", json::object());
        // Read uses the default flags, so it is not deferred; exact search and DeferExecuteTool
        // are both expected to turn it away.
        registry_->Register("Read", "Reads a file", {{"type", "object"}},
                            [](const ToolContext&, const json&) { return std::string("read"); });
    }

    // The trailing true marks the tool deferred: it is left out of GetToolDefinitions and refused
    // when called directly. Its handler echoes its own name and the compact JSON of what it
    // received, so tests can see exactly which tool ran with which params.
    void Deferred(const std::string& name, const std::string& description, const json& schema) {
        registry_->Register(
            name, description, schema,
            [name](const ToolContext&, const json& params) { return name + " ran with " + DumpJson(params); }, false,
            true);
    }

    // Both helpers go through Execute with context_, so the registry's gate (deferral check,
    // allowed_tools) applies just as for a real call.
    std::string Search(const json& params) { return registry_->Execute(context_, "ToolSearch", params); }
    std::string Run(const json& params) { return registry_->Execute(context_, "DeferExecuteTool", params); }

    // Dereferences the found definition without a check; it is only called for names the test has
    // registered.
    ToolDefinition Definition(const std::string& name) { return *registry_->FindTool(name).second; }

    test::TempDir tmp_;
    test::CaptureLogger log_;
    std::unique_ptr<ToolRegistry> registry_;
    ToolContext context_;
};

// A separate registry with a null logger, so only the two defer tools and one deferred tool exist.
// The deferred tool is hidden from the definitions but must appear in ToolSearch's description,
// although it was registered after RegisterDeferTools.
TEST_F(DeferToolsTest, RegistersBothToolsFirstWithTheLiveListing) {
    ToolRegistry fresh(nullptr, tmp_.path());
    RegisterDeferTools(fresh);
    fresh.Register(
        "later", "Registered after the defer tools", json::object(),
        [](const ToolContext&, const json&) { return std::string(); }, false, true);
    const auto defs = fresh.GetToolDefinitions();
    // Two, not three: the deferred "later" is not listed as a definition of its own.
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_EQ(defs[0].name, "ToolSearch");
    EXPECT_EQ(defs[1].name, "DeferExecuteTool");
    EXPECT_FALSE(defs[0].deferred || defs[1].deferred || defs[0].user_response || defs[1].user_response);
    const std::string& listing = defs[0].description;
    // Each deferred tool takes one "name: description" line inside the block.
    EXPECT_NE(listing.find("<available_deferred_tools>\nlater: Registered after the defer tools\n"
                           "</available_deferred_tools>\n"),
              std::string::npos);
    // rfind with position 0 is a prefix test: the description must start with this sentence.
    EXPECT_EQ(defs[1].description.rfind("Execute a deferred tool by name.", 0), 0u);
    EXPECT_EQ(defs[1].parameters["required"], json({"toolName", "params"}));
    EXPECT_EQ(defs[1].parameters["additionalProperties"], false);
    // The schema caps top_k at 20, the same bound TopKIsHeldWithinOneAndTwenty sees at run time.
    EXPECT_EQ(defs[0].parameters["properties"]["top_k"]["maximum"], 20);
    EXPECT_EQ(defs[0].parameters["additionalProperties"], false);
}

// Exact mode compares names case-sensitively and considers only deferred tools. "Browser_Navigate"
// misses on case, and "Read" misses because it is not deferred. The number 7 is skipped silently
// and does not appear under "Not found". Every result starts with the echoed params.
TEST_F(DeferToolsTest, ExactModeFindsOnlyDeferredToolsByExactName) {
    const json params = {{"tool_names", {"Screenshot", "Browser_Navigate", "Read", 7, "missing"}}};
    EXPECT_EQ(Search(params), DumpJson(params) +
                                  "Found 1 tool(s) with full details.\n"
                                  "Not found:\n- Browser_Navigate\n- Read\n- missing\n" +
                                  format_tool_details(Definition("Screenshot")));

    // When every name is found there is no "Not found" block, and the header runs straight into
    // the first details block, which begins with its own newline.
    const json both = {{"tool_names", {"browser_navigate", "Screenshot"}}};
    EXPECT_EQ(Search(both), DumpJson(both) + "Found 2 tool(s) with full details." +
                                format_tool_details(Definition("browser_navigate")) +
                                format_tool_details(Definition("Screenshot")));
}

// Details are a heading, the description, and the schema printed with two-space indents;
// nlohmann's default object keeps keys sorted, so "properties" comes before "required" and "type".
TEST_F(DeferToolsTest, DetailsShowTheSchemaIndentedInAFence) {
    EXPECT_EQ(format_tool_details(Definition("browser_navigate")),
              "\n## browser_navigate\nNavigate the browser to a URL\n\nParameters:\n```json\n"
              "{\n  \"properties\": {\n    \"url\": {\n      \"type\": \"string\"\n    }\n  },\n"
              "  \"required\": [\n    \"url\"\n  ],\n  \"type\": \"object\"\n}\n```\n");
}

// The expected totals are sums of fixed rule weights. Matching ignores case: "SCREENSHOT" earns
// every rule, while "screenshots" is one edit from the token "screenshot" and earns only 8. Blank
// or unrelated queries score 0.
TEST_F(DeferToolsTest, ScoresFollowTheRules) {
    const ToolDefinition navigate = Definition("browser_navigate");
    const ToolDefinition shot = Definition("Screenshot");
    struct Case {
        const ToolDefinition& def;
        const char* query;
        int score;
    } cases[] = {
        {shot, "shot", 100 + 150 + 60 + 25},                 // substring of the name, no token starts with it
        {shot, "SCREENSHOT", 100 + 150 + 60 + 25 + 10 + 8},  // whole name: every rule
        {shot, "screenshots", 8},                            // one edit away from the name token
        {shot, "page capture", 35 + 35},                     // two tokens found in the text only
        {shot, " \t ", 0},
        {shot, "nothing", 0},
        {navigate, "navigate", 100 + 150 + 60 + 25 + 10},  // browser_navigate is one token: no edit bonus
        {navigate, "Browser  URL ", 95 + 35},
        {navigate, "navigatx", 0},  // four-byte edits count only against whole name tokens
    };
    // The query is streamed after a failure so the failing case can be told apart.
    for (const Case& c : cases) EXPECT_EQ(score_tool_match(c.def, c.query), c.score) << c.query;

    // Tokens are lower-cased and split at spaces and punctuation, but underscores stay inside a
    // token. Bytes above ASCII (é) are kept inside the word, and digits form tokens of their own.
    EXPECT_EQ(tokenize_search_text("Get_URL, héllo-World 42"),
              (std::vector<std::string>{"get_url", "h\xc3\xa9llo", "world", "42"}));
    EXPECT_EQ(bounded_edit_distance("kitten", "sitten"), 1);
    EXPECT_EQ(bounded_edit_distance("abc", "abcde"), 2);
    EXPECT_EQ(bounded_edit_distance("abcd", "abcd"), 0);
    // 2 rather than the plain Levenshtein 3: swapping two adjacent letters (ab→ba, cd→dc) counts
    // as one edit each.
    EXPECT_EQ(bounded_edit_distance("abcd", "badc"), 2);
}

// The two added tools score the same on "shared", and the number 3 among the queries is ignored.
// With top_k 1, alpha_tool wins the tie on name and gets full details; zeta_tool is listed as a
// candidate with its description.
TEST_F(DeferToolsTest, EqualScoresAreOrderedByNameAndTheRestListed) {
    Deferred("zeta_tool", "shared words", json::object());
    Deferred("alpha_tool", "shared words", json::object());
    const json params = {{"queries", {"shared", 3}}, {"top_k", 1}};
    EXPECT_EQ(Search(params), DumpJson(params) + "Found 1 tool(s) with full details and 1 additional candidate(s).\n" +
                                  format_tool_details(Definition("alpha_tool")) +
                                  "\nAdditional candidates (use ToolSearch with \"tool_names\" to get full "
                                  "details):\n- zeta_tool: shared words\n");
}

// The scores from "browser" and "url" add up for browser_navigate. Screenshot scores 0 on both,
// and a zero score does not make a tool a candidate, hence 0 additional.
TEST_F(DeferToolsTest, ScoresAddUpOverQueries) {
    // Only the navigate tool matches either query.
    const json params = {{"queries", {"browser", "url"}}};
    const std::string out = Search(params);
    const auto found = out.find("Found 1 tool(s) with full details and 0 additional candidate(s).\n");
    EXPECT_NE(found, std::string::npos) << out;
    EXPECT_NE(out.find("## browser_navigate"), std::string::npos);
}

// Twenty-five equal matches for "widget". When top_k is absent it defaults to 3. 0 and -4 are
// raised to 1, 2.9 is cut down to 2, and 50 and 1e30 are lowered to 20. Every match not shown in
// full counts as a candidate, so candidates are 25 minus shown.
TEST_F(DeferToolsTest, TopKIsHeldWithinOneAndTwenty) {
    for (int i = 0; i < 25; ++i) Deferred("tool_" + std::to_string(100 + i), "widget maker", json::object());
    struct Case {
        json top_k;
        int shown;
    } cases[] = {{nullptr, 3}, {0, 1}, {-4, 1}, {2.9, 2}, {7, 7}, {20, 20}, {50, 20}, {1e30, 20}};
    for (const Case& c : cases) {
        json params = {{"queries", {"widget"}}};
        if (!c.top_k.is_null()) params["top_k"] = c.top_k;
        const std::string head = "Found " + std::to_string(c.shown) + " tool(s) with full details and " +
                                 std::to_string(25 - c.shown) + " additional candidate(s).\n";
        // substr skips the echoed params and compares only the header line.
        EXPECT_EQ(Search(params).substr(DumpJson(params).size(), head.size()), head) << c.top_k;
    }
    // A string top_k, or params that are not an object, are not coerced: nlohmann's type_error
    // escapes the tool unchanged.
    EXPECT_THROW(Search({{"queries", {"widget"}}, {"top_k", "5"}}), json::type_error);
    EXPECT_THROW(Search(json::array({"widget"})), json::type_error);
}

TEST_F(DeferToolsTest, WithoutNamesOrQueriesNothingIsFound) {
    // No names, an empty name list, and "queries" as a plain string instead of an array all
    // produce the zero header and nothing else.
    for (const json& params : {json::object(), json{{"tool_names", json::array()}}, json{{"queries", "widget"}}}) {
        EXPECT_EQ(Search(params),
                  DumpJson(params) + "Found 0 tool(s) with full details and 0 additional candidate(s).\n");
    }
}

// A candidate description longer than 96 bytes is cut to 93 bytes plus "...". For w2 (97 bytes)
// that keeps 90 c's and " wi". For w1 the 93rd byte is the first byte of é, so the cut backs up to
// 92. w3 (96 bytes) stays whole.
TEST_F(DeferToolsTest, LongCandidateDescriptionsAreCutOnACharacterBoundary) {
    const std::string long_text = std::string(92, 'a') + "\xc3\xa9" + std::string(30, 'b');  // é at bytes 93-94
    const std::string exact_text = std::string(90, 'c') + " widget";                         // 97 bytes
    const std::string short_text = std::string(89, 'd') + " widget";                         // 96 bytes
    Deferred("w1", long_text + " widget", json::object());
    Deferred("w2", exact_text, json::object());
    Deferred("w3", short_text, json::object());
    Deferred("w0", "widget", json::object());  // equal scores: first by name, so shown in full
    const std::string out = Search({{"queries", {"widget"}}, {"top_k", 1}});
    EXPECT_NE(out.find("- w1: " + std::string(92, 'a') + "...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("- w2: " + std::string(90, 'c') + " wi...\n"), std::string::npos);
    EXPECT_NE(out.find("- w3: " + short_text + "\n"), std::string::npos);
    // The output must still serialise as JSON text, which holds only while no multibyte character
    // was split.
    EXPECT_NO_THROW(DumpJson(out));
}

// toolName is matched without regard to case and the target gets params unchanged. A direct call
// to a deferred tool is refused. A target's exception passes through as is. allowed_tools also
// filters the target, which is then reported as not found.
TEST_F(DeferToolsTest, ExecuteRunsTheTargetThroughTheGate) {
    const json call = {{"toolName", "BROWSER_NAVIGATE"}, {"params", {{"url", "https://example.com"}}}};
    EXPECT_EQ(Run(call), R"(browser_navigate ran with {"url":"https://example.com"})");
    // A direct call of the deferred tool is refused by the gate.
    EXPECT_EQ(ErrorOf([&] { registry_->Execute(context_, "browser_navigate", call["params"]); }),
              "InputValidationError: Tool is deferred and must be invoked via DeferExecuteTool: browser_navigate");
    // A failing target's own message comes back unchanged.
    registry_->Register(
        "broken", "fails", json::object(),
        [](const ToolContext&, const json&) -> std::string { throw std::runtime_error("boom"); }, false, true);
    EXPECT_EQ(ErrorOf([&] { Run({{"toolName", "broken"}, {"params", json::object()}}); }), "boom");
    // The calling agent's tool limits apply to the target as well.
    context_.allowed_tools = {"ToolSearch", "DeferExecuteTool"};
    EXPECT_EQ(ErrorOf([&] { Run(call); }), "Tool not found: browser_navigate");
}

// A toolName that is not a string and params that are not an object count as missing, as does a
// call that is an array. "read" finds the ordinary tool, which is named as registered ("Read"). A
// schema failure ends with the compact schema.
TEST_F(DeferToolsTest, ExecuteRefusesMalformedCalls) {
    struct Case {
        json call;
        const char* error;
    } cases[] = {
        {json::object(), "Missing required parameter: toolName"},
        {{{"toolName", 5}, {"params", json::object()}}, "Missing required parameter: toolName"},
        {json::array(), "Missing required parameter: toolName"},
        {{{"toolName", "Screenshot"}}, "Missing required object parameter: params"},
        {{{"toolName", "Screenshot"}, {"params", "{}"}}, "Missing required object parameter: params"},
        {{{"toolName", "nope"}, {"params", json::object()}}, "Deferred tool not found: nope"},
        {{{"toolName", "read"}, {"params", json::object()}}, "Tool is not deferred: Read"},
        {{{"toolName", "browser_navigate"}, {"params", json::object()}},
         "InputValidationError: params.url is required. Expected schema: "
         R"({"properties":{"url":{"type":"string"}},"required":["url"],"type":"object"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { Run(c.call); }), c.error) << c.call;
}

// One validation case: the schema, the parameters, and "" when accepted or
// the validator's message. ajv_agrees is false where this validator knowingly
// differs from JSON Schema (unchecked keywords, 3.0 not an integer, schema
// objects under additionalProperties).
struct ValidationCase {
    const char* schema;
    const char* params;
    // An empty string means the params are accepted; otherwise it is the message without the
    // "InputValidationError: " prefix and the schema suffix, which the test adds.
    const char* error;
    bool ajv_agrees = true;
};

// The order matters: AgreesWithAjvOnTheSupportedKeywords pairs ajv's verdicts with these entries
// by index.
const ValidationCase kValidationCases[] = {
    {R"({"type":"object","required":["url"]})", R"({})", "params.url is required"},
    {R"({"type":"object","required":["url"]})", R"({"url":"x"})", ""},
    {R"({"properties":{"url":{"type":"string"}}})", R"({"url":5})",
     R"(params.url has type integer, which does not match schema type "string")"},
    {R"({"properties":{"options":{"type":"object","properties":{"depth":{"type":"integer"}}}}})",
     R"({"options":{"depth":"deep"}})",
     R"(params.options.depth has type string, which does not match schema type "integer")"},
    {R"({"properties":{"items":{"type":"array","items":{"type":"number"}}}})", R"({"items":[1,2.5,"x"]})",
     R"(params.items[2] has type string, which does not match schema type "number")"},
    {R"({"properties":{"rows":{"items":{"required":["id"]}}}})", R"({"rows":[{"id":1},{}]})",
     "params.rows[1].id is required"},
    {R"({"properties":{"mode":{"enum":["a","b"]}}})", R"({"mode":"c"})",
     "params.mode must match one of the enum values"},
    {R"({"properties":{"mode":{"enum":["a",2,null,{"k":[1]}]}}})", R"({"mode":{"k":[1]}})", ""},
    {R"({"properties":{"n":{"enum":[1,2]}}})", R"({"n":2.0})", ""},
    {R"({"properties":{"n":{"enum":["5"],"type":"integer"}}})", R"({"n":5})",
     "params.n must match one of the enum values"},
    {R"({"properties":{"x":{"type":["string","null"]}}})", R"({"x":null})", ""},
    {R"({"properties":{"x":{"type":["string","null"]}}})", R"({"x":-3})",
     R"(params.x has type integer, which does not match schema type ["string","null"])"},
    {R"({"properties":{"x":{"type":"number"}}})", R"({"x":3})", ""},
    {R"({"properties":{"x":{"type":"boolean"}}})", R"({"x":"true"})",
     R"(params.x has type string, which does not match schema type "boolean")"},
    {R"({"properties":{"x":{"type":"null"}}})", R"({"x":0})",
     R"(params.x has type integer, which does not match schema type "null")"},
    {R"({"type":"object","properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"extra":2})",
     "params.extra is not allowed by the schema"},
    {R"({"type":"object","properties":{"a":{}}})", R"({"a":1,"extra":2})", ""},
    {R"({"type":"object","additionalProperties":true})", R"({"extra":2})", ""},
    // Members are checked in key order, after "required".
    {R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}}})", R"({"b":1,"a":1})",
     R"(params.a has type integer, which does not match schema type "string")"},
    {R"({"required":["z"],"properties":{"a":{"type":"string"}}})", R"({"a":1})", "params.z is required"},
    {R"({"type":"object"})", R"([1])", R"(params has type array, which does not match schema type "object")"},
    // Where the validator is narrower than JSON Schema.
    {R"({"properties":{"x":{"type":"integer"}}})", R"({"x":3.0})",
     R"(params.x has type number, which does not match schema type "integer")", false},
    {R"({"properties":{"x":{"type":"integer","maximum":10}}})", R"({"x":100})", "", false},
    {R"({"properties":{"s":{"type":"string","minLength":3,"pattern":"^a"}}})", R"({"s":"b"})", "", false},
    {R"({"additionalProperties":{"type":"string"}})", R"({"extra":5})", "", false},
};

TEST(DeferValidation, TableOfSchemasAndParameters) {
    for (const ValidationCase& c : kValidationCases) {
        const json schema = json::parse(c.schema);
        // The schema is wrapped in a deferred definition named "t"; validate_tool_params checks
        // the whole params object against it with "params" as the root path in messages.
        ToolDefinition def{"t", "", schema, false, true};
        const std::string got = ErrorOf([&] { validate_tool_params(def, json::parse(c.params)); });
        const std::string want =
            *c.error ? std::string("InputValidationError: ") + c.error + ". Expected schema: " + DumpJson(schema)
                     : "(no error)";
        EXPECT_EQ(got, want) << c.schema << " / " << c.params;
    }
    // A schema that is not an object, and "type" words or values it does not
    // know, check nothing.
    EXPECT_NO_THROW(validate_against_schema(json::array(), 5, "params"));
    EXPECT_NO_THROW(validate_against_schema({{"type", 7}}, "x", "params"));
    EXPECT_NO_THROW(validate_against_schema({{"type", "thing"}}, "x", "params"));
    EXPECT_NO_THROW(validate_against_schema({{"required", {5, "a"}}}, json{{"a", 1}}, "params"));
    // Binary values get "unknown", and unsigned numbers are named "integer" like signed ones, the
    // same word the type messages use.
    EXPECT_EQ(json_type_name(json::binary({1})), "unknown");
    EXPECT_EQ(json_type_name(json(5u)), "integer");
}

TEST(DeferValidation, AgreesWithAjvOnTheSupportedKeywords) {
    // ajv must be available to node for this comparison.
    ORVEX_REQUIRE_NODE_PACKAGE("ajv");
    const fs::path tests_dir = ORVEX_TEST_SOURCE_DIR;

    test::TempDir tmp;
    json cases = json::array();
    for (const ValidationCase& c : kValidationCases) {
        cases.push_back({{"schema", json::parse(c.schema)}, {"value", json::parse(c.params)}});
    }
    const fs::path file = tmp.path() / "cases.json";
    // All cases go into one file, so node starts only once; the script is expected to print a JSON
    // array with one boolean per case, in table order.
    std::ofstream(file) << DumpJson(cases);
    const test::CapturedRun run =
        test::RunAndCapture({"node", (tests_dir / "tools" / "ajv_check.mjs").string(), file.string()});
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const json verdicts = json::parse(run.output);
    ASSERT_EQ(verdicts.size(), std::size(kValidationCases));
    for (size_t i = 0; i < verdicts.size(); ++i) {
        const ValidationCase& c = kValidationCases[i];
        // A case counts as accepted when its error string is empty.
        const bool accepted = *c.error == '\0';
        if (c.ajv_agrees) {
            EXPECT_EQ(verdicts[i].get<bool>(), accepted) << c.schema << " / " << c.params;
        } else {
            // For the cases marked as differing, ajv must reach the opposite verdict, so the
            // table's notes on where this validator departs from JSON Schema stay true.
            EXPECT_NE(verdicts[i].get<bool>(), accepted) << "expected ajv to differ: " << c.schema << " / " << c.params;
        }
    }
}

}  // namespace
}  // namespace orvex
