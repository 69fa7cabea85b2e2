#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json_util.h"
#include "core/message_store.h"
#include "tools/search_line_reader.h"

namespace orvex {
namespace {

// What the transcript store makes of a line: role, timestamp and joined text
// of a message entry, or nothing.
std::optional<SearchLine> ReadLikeTheStore(const std::string& line) {
    try {
        const json value = ParseJson(line);
        if (!value.is_object()) return std::nullopt;
        const auto type = value.find("type");
        if (type == value.end() || !type->is_string() || *type != "message" || !value.contains("message")) {
            return std::nullopt;
        }
        const TranscriptEntry entry = TranscriptEntry::FromJson(value);
        return SearchLine{entry.message->role, entry.timestamp, entry.message->GetTextContent()};
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

class SearchLineReaderTest : public testing::TestWithParam<std::string> {};

// The streaming read must agree with the full parse on every line, usual or not.
TEST_P(SearchLineReaderTest, AgreesWithTheStore) {
    const std::string& line = GetParam();
    const auto expected = ReadLikeTheStore(line);
    SearchLine got{"stale", "stale", "stale"};
    ASSERT_EQ(ReadSearchLine(line, got), expected.has_value()) << line;
    if (!expected) return;
    EXPECT_EQ(got.role, expected->role) << line;
    EXPECT_EQ(got.timestamp, expected->timestamp) << line;
    EXPECT_EQ(got.text, expected->text) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SearchLineReaderTest,
    testing::Values(
        // As the store writes them.
        R"({"id":"a","message":{"content":[{"text":"Hello world","type":"text"}],"role":"user"},"parent_id":"","timestamp":"17","type":"message"})",
        R"({"id":"b","message":{"content":[{"thinking":"hm","type":"thinking"},{"text":"One","type":"text"},{"text":" two","type":"text"},{"arguments":{"x":[1,{"y":null}]},"id":"c1","name":"Read","type":"tool_call"}],"role":"assistant","status":"complete","trace_id":null,"usage":{"input_tokens":3,"input_tokens_details":{"cached_tokens":1},"output_tokens":2.5,"total_tokens":5}},"timestamp":"18","type":"message"})",
        R"({"message":{"content":[{"text":"out","type":"text"}],"is_error":false,"role":"tool_result","tool_call_id":"c1","tool_name":"Read"},"timestamp":"19","type":"message"})",
        R"({"conversation_id":"k","extra":{"deep":[[[{"a":1}]]]},"message":{"content":[{"text":"caf\u00e9 \"q\" \n end","type":"text"}],"role":"user"},"type":"message"})",
        // Escapes, quotes, control and non-ASCII bytes before, at and after
        // an eight-byte boundary of a text, which is read eight bytes at a time.
        R"({"message":{"content":[{"text":"0123456\"89abcdef\\ghij\tklmnop","type":"text"}],"role":"user"},"type":"message"})",
        R"({"message":{"content":[{"text":"0123456789abcde\u0041pple \/ x","type":"text"}],"role":"user"},"type":"message"})",
        "{\"message\":{\"content\":[{\"text\":\"abcdefgh\xc3\xa9ijklmnopqrs\",\"type\":\"text\"}],\"role\":\"user\"},\"type\":\"message\"}",
        "{\"message\":{\"content\":[{\"text\":\"abcdefghi\x01jklmnop\",\"type\":\"text\"}],\"role\":\"user\"},\"type\":\"message\"}",
        R"({"message":{"content":[{"te\u0078t":"keyed through an escape","type":"text"}],"role":"user"},"type":"message"})",
        // Blocks and members that the entry reads differently or not at all.
        R"({"message":{"content":[{"text":"no type"}],"role":"user"},"type":"message"})",
        R"({"message":{"content":[{"type":"text"}],"role":"user"},"type":"message"})",
        R"({"message":{"content":[{"text":"hidden","type":"image"}],"role":"user"},"type":"message"})",
        R"({"message":{"content":[],"role":"user"},"type":"message"})",
        R"({"message":{"role":"user"},"type":"message"})",
        R"({"message":{"content":"flat","role":"user"},"type":"message"})",
        R"({"message":{"content":[{"text":"x","type":"text"}]},"type":"message"})",
        R"({"message":{"content":[{"text":"a","type":"text"}],"role":"user","role":"assistant"},"type":"message"})",
        R"({"message":{"content":[{"text":"first","type":"text","text":"second"}],"role":"user"},"type":"message"})",
        // Lines the store skips.
        R"({"message":{"content":[{"text":7,"type":"text"}],"role":"user"},"type":"message"})",
        R"({"message":{"content":["plain"],"role":"user"},"type":"message"})",
        R"({"message":{"content":[{"text":"x","type":"text"}],"role":5},"type":"message"})",
        R"({"message":{"content":[{"text":"x","type":"text"}],"role":"assistant","status":1},"type":"message"})",
        R"({"message":{"content":[{"text":"x","type":"text"}],"role":"assistant","usage":{"input_tokens":"3"}},"type":"message"})",
        R"({"message":{"content":[{"text":"x","type":"text"}],"role":"assistant","trace_id":4},"type":"message"})",
        R"({"message":{"content":[{"text":"x","type":"text"}],"role":"tool_result","is_error":"no"},"type":"message"})",
        R"({"id":3,"message":{"content":[{"text":"x","type":"text"}],"role":"user"},"type":"message"})",
        R"({"message":"text","type":"message"})",
        R"({"message":null,"type":"message"})",
        R"({"message":{"content":[{"text":"x","type":"text"}],"role":"user"},"type":"summary"})",
        R"({"message":{"content":[{"text":"x","type":"text"}],"role":"user"}})",
        R"({"type":"message"})",
        R"([{"type":"message"}])",
        R"({"message":{"content":[{"text":"cut","type":"text"}],"role":"user"},"type":"mess)",
        "{\"message\":{\"content\":[{\"text\":\"bad \xff\",\"type\":\"text\"}],\"role\":\"user\"},\"type\":\"message\"}"));

}  // namespace
}  // namespace orvex
