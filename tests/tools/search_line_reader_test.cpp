/*
 * Checks that two fast readers of transcript lines give what the transcript store's full JSON
 * parse gives. ReadLikeTheStore is the reference: it parses a line, builds a TranscriptEntry, and
 * yields its role, timestamp and joined text, or nothing for a line the store skips. The
 * parameterized test feeds each sample line to ReadStoreWrittenLine and to ReadSearchLine.
 * ReadStoreWrittenLine may decline any line but must match the store when it accepts one.
 * ReadSearchLine must accept exactly the lines the store accepts and match them. The second test
 * builds entries with the store's own types, serializes them, and checks which of them the quick
 * read takes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json_util.h"
#include "core/message_store.h"
#include "tools/search_line_reader.h"

namespace orvex {
namespace {

// What the transcript store makes of a line: role, timestamp and joined text
// of a message entry, or nothing.
std::optional<SearchLine> ReadLikeTheStore(const std::string& line) {
    // The try covers both ParseJson and FromJson, so any json::exception counts as a line the
    // store skips and yields nullopt rather than failing the test.
    try {
        const json value = ParseJson(line);
        if (!value.is_object()) return std::nullopt;
        const auto type = value.find("type");
        // Only a top-level object whose "type" is the string "message" and which has a "message"
        // member reaches FromJson. For example, a "summary" line or an array line returns nullopt
        // here.
        if (type == value.end() || !type->is_string() || *type != "message" || !value.contains("message")) {
            return std::nullopt;
        }
        // FromJson throws on members of the wrong type, such as "role":5 or "id":3. The catch
        // below turns that into nullopt, which is why those samples sit among the skipped lines.
        const TranscriptEntry entry = TranscriptEntry::FromJson(value);
        // The text is whatever GetTextContent joins from the message's blocks. The readers must
        // reproduce that join, not just the first block.
        return SearchLine{entry.message->role, entry.timestamp, entry.message->GetTextContent()};
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// Each parameter is one raw line, exactly as it would sit in a transcript file, trailing bytes
// included.
class SearchLineReaderTest : public testing::TestWithParam<std::string> {};

// The streaming read must agree with the full parse on every line, usual or not.
TEST_P(SearchLineReaderTest, AgreesWithTheStore) {
    const std::string& line = GetParam();
    // Computed once and used as the oracle for both readers below.
    const auto expected = ReadLikeTheStore(line);
    // The quick read may hand a line on, but what it takes it reads right.
    if (SearchLine quick; ReadStoreWrittenLine(line, quick)) {
        // The quick read must never accept a line the store skips. If it takes one, expected has
        // to hold a value.
        ASSERT_TRUE(expected) << line;
        EXPECT_EQ(quick.role, expected->role) << line;
        EXPECT_EQ(quick.timestamp, expected->timestamp) << line;
        EXPECT_EQ(quick.text, expected->text) << line;
    }
    // Seeded with "stale" so that a reader returning true without overwriting every field fails
    // the comparisons below.
    SearchLine got{"stale", "stale", "stale"};
    // Acceptance must match the store's exactly. For example, the line cut off inside "type" must
    // give false, and the one with a trailing space must give true if the store parses it.
    ASSERT_EQ(ReadSearchLine(line, got), expected.has_value()) << line;
    // When both reject, what got holds is not checked, so a rejecting reader may leave it half
    // written.
    if (!expected) return;
    EXPECT_EQ(got.role, expected->role) << line;
    EXPECT_EQ(got.timestamp, expected->timestamp) << line;
    EXPECT_EQ(got.text, expected->text) << line;
}

// The samples run from lines the store writes, through near misses, to lines the store rejects.
// Each one goes through the test above.
INSTANTIATE_TEST_SUITE_P(
    Lines, SearchLineReaderTest,
    testing::Values(
        // As the store writes them.
        R"({"id":"a","message":{"content":[{"text":"Hello world","type":"text"}],"role":"user"},"parent_id":"","timestamp":"17","type":"message"})",
        R"({"id":"b","message":{"content":[{"thinking":"hm","type":"thinking"},{"text":"One","type":"text"},{"text":" two","type":"text"},{"arguments":{"x":[1,{"y":null}]},"id":"c1","name":"Read","type":"tool_call"}],"role":"assistant","status":"complete","trace_id":null,"usage":{"input_tokens":3,"input_tokens_details":{"cached_tokens":1},"output_tokens":2.5,"total_tokens":5}},"timestamp":"18","type":"message"})",
        R"({"message":{"content":[{"text":"out","type":"text"}],"is_error":false,"role":"tool_result","tool_call_id":"c1","tool_name":"Read"},"timestamp":"19","type":"message"})",
        R"({"conversation_id":"k","extra":{"deep":[[[{"a":1}]]]},"message":{"content":[{"text":"caf\u00e9 \"q\" \n end","type":"text"}],"role":"user"},"type":"message"})",
        // Near the store's own shape, each with one departure the quick read
        // must hand on or read the way the store does.
        R"({"conversation_id":"k","id":"a","message":{"content":[],"is_error":true,"role":"user","stop_reason":"end","tool_call_id":"c","tool_name":"t","trace_id":"tr"},"parent_id":"p","timestamp":"1","type":"message"})",
        R"({"id":"a","message":{"content":[{"text":"x","type":"text"}],"role":"assistant","status":"complete","usage":{"input_tokens":-0,"input_tokens_details":{"cached_tokens":0},"output_tokens":99999999999999999999,"total_tokens":7}},"type":"message"})",
        R"({"id":"a","message":{"content":[{"text":"x","type":"text"}],"role":"assistant","usage":{"input_tokens":01,"input_tokens_details":{"cached_tokens":0},"output_tokens":1,"total_tokens":2}},"type":"message"})",
        R"({"id":"a","message":{"content":[{"text":"x","type":"text"}],"role":"assistant","usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}},"type":"message"})",
        R"({"id":"a","message":{"content":[{"thinking":5,"type":"thinking"}],"role":"user"},"type":"message"})",
        R"({"id":"a","message":{"content":[{"text":"x","type":"text"},],"role":"user"},"type":"message"})",
        R"({"id":"a","message":{"content":[{"text":"x","type":"text"}],"role":"user","status":null},"type":"message"})",
        R"({"id":"a","message":{"content":[{"text":"x","type":"text"}],"is_error":0,"role":"tool_result"},"type":"message"})",
        R"({"id":"a","message":{"content":[{"text":"x","type":"text"}],"role":"user"},"parent_id":null,"type":"message"})",
        R"({"id":"a","message":{"content":[{"text":"x","type":"text"}],"role":"user"},"timestamp":"t\"1\\","type":"message"})",
        R"({"id":"a","message":{"content":[{"text":"x","type":"text"}],"role":"user"},"type":"message"} )",
        "{\"id\":\"a\",\"message\":{\"content\":[{\"text\":\"x\",\"type\":\"text\"}],\"role\":\"user\"},\"type\":\"message\"}\r",
        R"({"id":"a","message":{"content":[{"text":"x","type":"text"}],"role":"user"},"type":"message","zz":1})",
        R"({"id":"a","message":{"content":[{"text":"x","type":"text"}],"role":"user"},"type":"m\u0065ssage"})",
        R"({"id":"a","message":{"content":[{"text":"x","type":"text"}],"role":"user"},"type":"message")",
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

// Every kind of message, written by the store itself, takes the quick read
// and gives what the full parse gives.
TEST(SearchLineReaderStoreShape, StoreWrittenLinesTakeTheQuickRead) {
    std::vector<TranscriptEntry> entries;
    // Appends an entry whose parent_id is the previous entry's id, or empty for the first. This
    // chains the entries as a transcript would, and it leaves conversation_id empty unless given.
    const auto add = [&](MessagePtr message, std::string conversation = "") {
        TranscriptEntry entry;
        // Read before the push, so back() is the preceding entry, not this one.
        entry.parent_id = entries.empty() ? "" : entries.back().id;
        entry.conversation_id = std::move(conversation);
        entry.message = std::move(message);
        entries.push_back(std::move(entry));
    };
    add(std::make_shared<Message>("user", "plain words"));
    // Quote, backslash, tab, newline, a control byte and a non-ASCII letter force escapes in the
    // serialized line. The quick read must decode them as the store does.
    add(std::make_shared<Message>("user", "caf\u00e9 \"quoted\" \\ tab\t line\n ctl\x01 end"), "conv-1");
    // An empty block list: the joined text comes out however GetTextContent treats no blocks, and
    // both readers must agree with it.
    add(std::make_shared<Message>("user", std::vector<ContentBlock>{}));
    // An empty text block after "a" checks that the readers join the same way the store does when
    // one part is empty.
    add(std::make_shared<Message>("user", std::vector<ContentBlock>{ContentBlock::Text("a"), ContentBlock::Text("")}));
    auto assistant = std::make_shared<AssistantMessage>("answer", "incomplete");
    // A thinking block placed before the text. Whatever the store includes from it, the quick read
    // must match.
    assistant->content.insert(assistant->content.begin(), ContentBlock::Thinking("pondering"));
    assistant->trace_id = "trace-9";
    // A negative count and the largest 32-bit value put number forms in usage that the quick read
    // has to step over without misreading.
    assistant->usage = Usage{.input_tokens = 12, .output_tokens = -3, .total_tokens = 2147483647, .cached_tokens = 0};
    assistant->stop_reason = "end_turn";
    add(assistant);
    // An assistant message with an empty answer still has to be taken by the quick read.
    add(std::make_shared<AssistantMessage>("", "complete"));
    add(std::make_shared<ToolResultMessage>("call-1", "Read", "file body", true));
    auto with_call = std::make_shared<AssistantMessage>("calls a tool", "complete");
    // This tool call block makes the last entry the only one that ReadStoreWrittenLine is expected
    // to decline.
    with_call->content.push_back(ContentBlock::ToolCallBlock("call-2", "Read", json{{"path", "a"}}));
    add(with_call);

    // The index is kept so that the last entry can be told apart in the quick-read expectation.
    for (size_t i = 0; i < entries.size(); ++i) {
        // DumpJson of ToJson is the store's own written form, so these lines are what the quick
        // read is built for.
        const std::string line = DumpJson(entries[i].ToJson());
        const auto expected = ReadLikeTheStore(line);
        // Every line the store writes must read back through the store itself.
        ASSERT_TRUE(expected) << line;
        // One SearchLine is shared by both readers in turn.
        SearchLine got;
        // Blocks beyond text and thinking are left to the general reader.
        EXPECT_EQ(ReadStoreWrittenLine(line, got), i + 1 != entries.size()) << line;
        // got may still hold the quick read's values here. The comparisons below therefore check
        // whatever ReadSearchLine leaves in it, on top of that.
        ASSERT_TRUE(ReadSearchLine(line, got)) << line;
        EXPECT_EQ(got.role, expected->role) << line;
        EXPECT_EQ(got.timestamp, expected->timestamp) << line;
        // The same field-by-field comparison as the parameterized test, here on lines that only
        // the store could have produced.
        EXPECT_EQ(got.text, expected->text) << line;
    }
}

}  // namespace
}  // namespace orvex
