/*
 * Checks how messages are read from JSON and written back. MessageFromJson picks a class by role,
 * while a subclass's own FromJson sets its role itself. Round-trip rows read an input and compare
 * DumpJson of ToJson with a fixed compact, key-sorted string, showing which fields get defaults,
 * which are dropped and which are clamped. Malformed rows show that a value of the wrong JSON type
 * raises nlohmann's type_error instead of being coerced. The last tests cover the constructors and
 * GetTextContent, and show that bad UTF-8 is held in memory but refused when dumped.
 */
#include "core/message.h"

#include <gtest/gtest.h>

#include "core/json_util.h"

namespace orvex {
namespace {

using json = nlohmann::json;

// ByRole lets MessageFromJson choose the class by role. The other kinds call FromJson on a fixed
// class, so input without a role still gets that class's role.
enum class Kind { ByRole, Assistant, ToolResult };

MessagePtr Read(Kind kind, const json& value) {
    MessagePtr message;
    // ByRole returns at once; the other cases fall through to the shared FromJson call below.
    switch (kind) {
        case Kind::ByRole:
            return MessageFromJson(value);
        case Kind::Assistant:
            message = std::make_shared<AssistantMessage>();
            break;
        case Kind::ToolResult:
            message = std::make_shared<ToolResultMessage>();
            break;
    }
    message->FromJson(value);
    return message;
}

struct RoundTrip {
    const char* name;
    Kind kind;
    const char* input;
    const char* output;  // compact, sorted keys, UTF-8 as it is
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class MessageRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(MessageRoundTrip, WritesExpectedJson) {
    const RoundTrip& c = GetParam();
    EXPECT_EQ(DumpJson(Read(c.kind, json::parse(c.input))->ToJson()), c.output);
}

// A block without a type is read as text. A thinking block reads "text" only when "thinking" is
// absent. tool_call arguments default to {}, but a string is kept as it is. An unknown block type
// keeps only its type. An assistant's status defaults to complete, while an explicit empty status
// is written as absent. Usage numbers are clamped to the int32 range and truncated, so 1e20
// becomes 2147483647 and 3.9 becomes 3. cached_tokens is read only from input_tokens_details.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageRoundTrip,
    ::testing::Values(
        RoundTrip{"user_utf8", Kind::ByRole, R"({"role":"user","content":[{"type":"text","text":"h\u00e9llo \u4e16"}]})",
                  "{\"content\":[{\"text\":\"h\xc3\xa9llo \xe4\xb8\x96\",\"type\":\"text\"}],\"role\":\"user\"}"},
        RoundTrip{"system", Kind::ByRole, R"({"role":"system","content":[{"type":"text","text":"be brief"}]})",
                  R"({"content":[{"text":"be brief","type":"text"}],"role":"system"})"},
        RoundTrip{"unknown_role_kept", Kind::ByRole, R"({"role":"critic","content":[]})",
                  R"({"content":[],"role":"critic"})"},
        RoundTrip{"missing_type_is_text", Kind::ByRole, R"({"role":"user","content":[{"text":"x"}]})",
                  R"({"content":[{"text":"x","type":"text"}],"role":"user"})"},
        RoundTrip{"text_without_text", Kind::ByRole, R"({"role":"user","content":[{"type":"text"}]})",
                  R"({"content":[{"text":"","type":"text"}],"role":"user"})"},
        RoundTrip{"thinking_under_text", Kind::ByRole,
                  R"({"role":"user","content":[{"type":"thinking","text":"hmm"}]})",
                  R"({"content":[{"thinking":"hmm","type":"thinking"}],"role":"user"})"},
        RoundTrip{"thinking_key_wins", Kind::ByRole,
                  R"({"role":"user","content":[{"type":"thinking","thinking":"a","text":"b"}]})",
                  R"({"content":[{"thinking":"a","type":"thinking"}],"role":"user"})"},
        RoundTrip{"tool_call", Kind::ByRole,
                  R"({"role":"user","content":[{"type":"tool_call","id":"c1","name":"Read","arguments":{"path":"a"}}]})",
                  R"({"content":[{"arguments":{"path":"a"},"id":"c1","name":"Read","type":"tool_call"}],"role":"user"})"},
        RoundTrip{"tool_call_without_arguments", Kind::ByRole, R"({"role":"user","content":[{"type":"tool_call"}]})",
                  R"({"content":[{"arguments":{},"id":"","name":"","type":"tool_call"}],"role":"user"})"},
        RoundTrip{"tool_call_string_arguments", Kind::ByRole,
                  R"({"role":"user","content":[{"type":"tool_call","id":"c","name":"n","arguments":"{bad"}]})",
                  R"({"content":[{"arguments":"{bad","id":"c","name":"n","type":"tool_call"}],"role":"user"})"},
        RoundTrip{"unknown_block_type", Kind::ByRole,
                  R"({"role":"user","content":[{"type":"image","url":"u","text":"t"}]})",
                  R"({"content":[{"type":"image"}],"role":"user"})"},
        RoundTrip{"content_not_array", Kind::ByRole, R"({"role":"user","content":"plain"})",
                  R"({"content":[],"role":"user"})"},
        RoundTrip{"missing_role", Kind::ByRole, R"({"content":[]})", R"({"content":[],"role":""})"},
        RoundTrip{"assistant_defaults", Kind::ByRole, R"({"role":"assistant"})",
                  R"({"content":[],"role":"assistant","status":"complete"})"},
        RoundTrip{"assistant_empty_status", Kind::ByRole, R"({"role":"assistant","content":[],"status":""})",
                  R"({"content":[],"role":"assistant"})"},
        RoundTrip{"assistant_without_role", Kind::Assistant, R"({"status":"error"})",
                  R"({"content":[],"role":"assistant","status":"error"})"},
        RoundTrip{"assistant_null_trace", Kind::ByRole, R"({"role":"assistant","trace_id":null})",
                  R"({"content":[],"role":"assistant","status":"complete"})"},
        RoundTrip{"assistant_trace_and_usage", Kind::ByRole,
                  R"({"role":"assistant","trace_id":"t-1","status":"incomplete","usage":{"input_tokens":3,"output_tokens":4,"total_tokens":7,"input_tokens_details":{"cached_tokens":2}}})",
                  R"({"content":[],"role":"assistant","status":"incomplete","trace_id":"t-1","usage":{"input_tokens":3,"input_tokens_details":{"cached_tokens":2},"output_tokens":4,"total_tokens":7}})"},
        RoundTrip{"usage_not_object_ignored", Kind::ByRole, R"({"role":"assistant","usage":5})",
                  R"({"content":[],"role":"assistant","status":"complete"})"},
        RoundTrip{"usage_top_level_cached_ignored", Kind::ByRole, R"({"role":"assistant","usage":{"cached_tokens":7}})",
                  R"({"content":[],"role":"assistant","status":"complete","usage":{"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,"total_tokens":0}})"},
        RoundTrip{"usage_clamped", Kind::ByRole,
                  R"({"role":"assistant","usage":{"input_tokens":1e20,"output_tokens":-5e12,"total_tokens":3.9}})",
                  R"({"content":[],"role":"assistant","status":"complete","usage":{"input_tokens":2147483647,"input_tokens_details":{"cached_tokens":0},"output_tokens":-2147483648,"total_tokens":3}})"},
        RoundTrip{"tool_result", Kind::ByRole,
                  R"({"role":"tool_result","tool_call_id":"c1","tool_name":"Bash","is_error":true,"content":[{"type":"text","text":"Error: x"}]})",
                  R"({"content":[{"text":"Error: x","type":"text"}],"is_error":true,"role":"tool_result","tool_call_id":"c1","tool_name":"Bash"})"},
        RoundTrip{"tool_result_without_role", Kind::ToolResult, R"({})",
                  R"({"content":[],"is_error":false,"role":"tool_result","tool_call_id":"","tool_name":""})"}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

struct Malformed {
    const char* name;
    Kind kind;
    const char* input;
    const char* error_start;  // start of what() after nlohmann's "[json.exception.type_error.NNN] "
};

void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }

class MessageMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(MessageMalformed, RaisesTypeError) {
    const Malformed& c = GetParam();
    try {
        Read(c.kind, json::parse(c.input));
        FAIL() << "no error";
    } catch (const json::type_error& e) {
        std::string text = e.what();
        // Cuts the message up to "] " and then requires the rest to start with error_start. rfind
        // at position 0 tests only the prefix, so the wording after it may vary.
        text = text.substr(text.find("] ") + 2);
        // Any exception other than type_error escapes this catch and fails the test as an error,
        // not as a mismatch.
        EXPECT_EQ(text.rfind(c.error_start, 0), 0u) << text;
    }
}

// A non-object where a message, block or details object is expected fails at value(). A field of
// the wrong type fails when read as a string, number or boolean; none is coerced.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageMalformed,
    ::testing::Values(
        Malformed{"message_is_string", Kind::ByRole, R"("hi")", "cannot use value() with string"},
        Malformed{"assistant_is_array", Kind::Assistant, R"([])", "cannot use value() with array"},
        Malformed{"tool_result_is_null", Kind::ToolResult, R"(null)", "cannot use value() with null"},
        Malformed{"block_is_number", Kind::ByRole, R"({"role":"user","content":[1]})",
                  "cannot use value() with number"},
        Malformed{"role_is_number", Kind::Assistant, R"({"role":1})", "type must be string"},
        Malformed{"text_is_number", Kind::ByRole, R"({"role":"user","content":[{"type":"text","text":2}]})",
                  "type must be string"},
        Malformed{"thinking_is_bool", Kind::ByRole,
                  R"({"role":"user","content":[{"type":"thinking","thinking":true}]})", "type must be string"},
        Malformed{"trace_id_is_number", Kind::ByRole, R"({"role":"assistant","trace_id":5})", "type must be string"},
        Malformed{"details_not_object", Kind::ByRole,
                  R"({"role":"assistant","usage":{"input_tokens_details":3}})", "cannot use value() with number"},
        Malformed{"tokens_are_text", Kind::ByRole, R"({"role":"assistant","usage":{"input_tokens":"3"}})",
                  "type must be number"},
        Malformed{"is_error_is_text", Kind::ByRole, R"({"role":"tool_result","is_error":"yes"})",
                  "type must be boolean"}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

TEST(MessageTest, ConstructorsAndTextContent) {
    Message empty("user", "");
    // An empty string still makes one text block with empty text, not an empty content array.
    EXPECT_EQ(DumpJson(empty.ToJson()), R"({"content":[{"text":"","type":"text"}],"role":"user"})");

    Message mixed("assistant", std::vector<ContentBlock>{ContentBlock::Text("a"), ContentBlock::Thinking("x"),
                                                         ContentBlock::ToolCallBlock("c", "n", json::object()),
                                                         ContentBlock::Text("b")});
    // Only text blocks are joined, in order, so the thinking and tool-call blocks between "a" and
    // "b" add nothing.
    EXPECT_EQ(mixed.GetTextContent(), "ab");

    AssistantMessage answer("done", "");
    // An empty status is left out when written, yet reading the message back through
    // MessageFromJson gives complete, the same default that assistant_defaults shows.
    EXPECT_EQ(DumpJson(answer.ToJson()), R"({"content":[{"text":"done","type":"text"}],"role":"assistant"})");
    EXPECT_EQ(std::dynamic_pointer_cast<AssistantMessage>(MessageFromJson(answer.ToJson()))->status, "complete");

    ToolResultMessage result("c9", "Read", "body", false);
    EXPECT_EQ(result.role, "tool_result");
    EXPECT_EQ(result.GetTextContent(), "body");

    ContentBlock fresh;
    // A default block's arguments are null, unlike a tool_call read from JSON without arguments,
    // which gets {}.
    EXPECT_TRUE(fresh.arguments.is_null());
}

TEST(MessageTest, InvalidUtf8IsRefusedWhenWritten) {
    // The constructor and ToJson keep the bad bytes. Only DumpJson refuses them, with type_error,
    // and the same holds for a bad trace_id.
    Message bad("user", std::string("ok \xff\xfe"));
    EXPECT_THROW(DumpJson(bad.ToJson()), json::type_error);
    AssistantMessage bad_trace("fine", "complete");
    bad_trace.trace_id = std::string("\xc3");
    EXPECT_THROW(DumpJson(bad_trace.ToJson()), json::type_error);
}

}  // namespace
}  // namespace orvex
