// ConversationSearch over the older library's session-key store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "legacy/session_key_store.h"
#include "support/temp_dir.h"
#include "support/write_file.h"
#include "tools/conversation_search_by_key.h"
#include "tools/conversation_search_tool.h"

namespace orvex::legacy {
namespace {

using json = nlohmann::json;

// Builds one transcript line: a JSON record and a newline. The id is built from the text length
// modulo 10 ("database output", 15 characters, gives "00000005"), so ids can repeat. Every message
// carries the same timestamp. Only tool results get a tool_call_id.
std::string Line(const std::string& role, const std::string& text) {
    json message{{"role", role}, {"content", json::array({json{{"type", "text"}, {"text", text}}})}};
    if (role == "tool_result") message["tool_call_id"] = "c1";
    return json{{"id", "0000000" + std::to_string(text.size() % 10)},
                {"message", message},
                {"parent_id", ""},
                {"timestamp", "1772323200000"},
                {"type", "message"}}
               .dump() +
           "\n";
}

class ConversationSearchByKeyTest : public ::testing::Test {
protected:
    // The four index entries sit on date edges. feb28 is 1 ms before 2026-03-01. march25 is 1 ms
    // before 2026-03-26, which starts at 1774483200000 = 1772323200000 + 25 × 86400000. march26 is
    // exactly at that start. The date filters below test these edges.
    void SetUp() override {
        // 2026-03-01T00:00:00Z is 1772323200000 ms.
        const json index{
            {"agent:ops:march1", {{"sessionId", "aaaaaaaaaaa1"}, {"updatedAt", "1772323200000"},
                                  {"createdAt", "1"}, {"displayName", "Kickoff"}}},
            {"agent:ops:feb28", {{"sessionId", "aaaaaaaaaaa2"}, {"updatedAt", "1772323199999"},
                                 {"createdAt", "1"}, {"displayName", ""}}},
            {"agent:ops:march25", {{"sessionId", "aaaaaaaaaaa3"}, {"updatedAt", "1774483199999"},
                                   {"createdAt", "1"}, {"displayName", "Late"}}},
            {"agent:ops:march26", {{"sessionId", "aaaaaaaaaaa4"}, {"updatedAt", "1774483200000"},
                                   {"createdAt", "1"}, {"displayName", "Later"}}}};
        // The index maps each session key to a sessionId, and each transcript file is named after
        // that sessionId.
        test::WriteFile(dir() / "sessions.json", index.dump(2));
        // Of march1's four lines, the leading tool result is dropped from the history and the
        // middle one keeps index 1, so the assistant reply has index 2. Neither tool result is
        // searched: 2 + 1 + 1 + 1 leaves the 5 messages counted below.
        test::WriteFile(dir() / "aaaaaaaaaaa1.jsonl", Line("tool_result", "database output") +
                                                          Line("user", "Which database for inventory?") +
                                                          Line("tool_result", "database database") +
                                                          Line("assistant", "We chose Postgres as the database."));
        test::WriteFile(dir() / "aaaaaaaaaaa2.jsonl", Line("user", "database backups nightly"));
        test::WriteFile(dir() / "aaaaaaaaaaa3.jsonl", Line("user", "database migration plan"));
        test::WriteFile(dir() / "aaaaaaaaaaa4.jsonl", Line("user", "unrelated words"));
        store_ = std::make_shared<SessionManager>(dir(), nullptr, "/w");
        // ConversationSearch finds the store through this context field; without it the search
        // throws, as the last test shows.
        context_.session_key_history = store_;
    }
    std::filesystem::path dir() const { return temp_.path() / "sessions"; }
    // ConversationSearch returns JSON text; it is parsed here so fields can be compared one by
    // one.
    json Search(const json& params) { return json::parse(ConversationSearch(context_, params)); }

    test::TempDir temp_;
    std::shared_ptr<SessionManager> store_;
    ToolRegistry::ToolContext context_;
};

TEST_F(ConversationSearchByKeyTest, HitsCarryTheSessionKeyAndSkipToolResults) {
    const json result = Search({{"query", "database"}});
    EXPECT_EQ(result["query"], "database");
    EXPECT_EQ(result["total_searched"], 5);  // tool results and nothing else left out
    // The four "database" hits are march1's user and assistant messages, feb28 and march25;
    // march26 has no such word.
    ASSERT_EQ(result["results"].size(), 4u);
    bool saw_feb = false;
    for (const json& hit : result["results"]) {
        EXPECT_FALSE(hit.contains("session_id"));
        EXPECT_NE(hit["role"], "tool_result");
        if (hit["session_key"] == "agent:ops:feb28") {
            saw_feb = true;
            EXPECT_EQ(hit["session_name"], "agent:ops:feb28");  // no display name
        }
        if (hit["session_key"] == "agent:ops:march1" && hit["role"] == "assistant") {
            // The leading tool result is not part of the history.
            EXPECT_EQ(hit["message_index"], 2);
            EXPECT_EQ(hit["session_name"], "Kickoff");
            EXPECT_EQ(hit["timestamp"], "1772323200000");
        }
    }
    EXPECT_TRUE(saw_feb);
    // `limit` caps the results after matching: four hits become two.
    EXPECT_EQ(Search({{"query", "database"}, {"limit", 2}})["results"].size(), 2u);
    // A query with no word characters gives a bare "[]", not the usual object with query and
    // total.
    EXPECT_EQ(ConversationSearch(context_, {{"query", "?!"}}), "[]");
    // With words but no hits, the full object still comes back, with an empty list and the count
    // searched.
    EXPECT_EQ(ConversationSearch(context_, {{"query", "nothing"}}),
              R"({"query":"nothing","results":[],"total_searched":5})");
}

// A millisecond epoch turns into its UTC date. Text that is not a number is returned unchanged, so
// ISO dates pass straight to the text comparison.
TEST_F(ConversationSearchByKeyTest, DateFilterComparesTheUtcDateAsText) {
    EXPECT_EQ(SessionDateText("1772323200000"), "2026-03-01");
    // One millisecond before midnight still falls on the previous UTC day.
    EXPECT_EQ(SessionDateText("1772323199999"), "2026-02-28");
    EXPECT_EQ(SessionDateText("2026-03-05T10:00:00Z"), "2026-03-05T10:00:00Z");

    auto keys = [&](const json& params) {
        std::set<std::string> found;
        const json result = Search(params);
        for (const json& hit : result["results"]) found.insert(hit["session_key"]);
        return found;
    };
    // The start date is inclusive: march1, at exactly midnight, is kept and feb28 is left out.
    // march26 would pass but has no "database".
    EXPECT_EQ(keys({{"query", "database"}, {"start_date", "2026-03-01"}}),
              (std::set<std::string>{"agent:ops:march1", "agent:ops:march25"}));
    // The end date is inclusive of its whole day: march25, at 23:59:59.999, is kept, while
    // march26, whose date text is 2026-03-26, is left out.
    EXPECT_EQ(keys({{"query", "database words"}, {"end_date", "2026-03-25"}}),
              (std::set<std::string>{"agent:ops:march1", "agent:ops:feb28", "agent:ops:march25"}));
    // Both bounds together leave only march25; march1's date text 2026-03-01 is before 2026-03-02.
    EXPECT_EQ(keys({{"query", "database"}, {"start_date", "2026-03-02"}, {"end_date", "2026-03-25"}}),
              (std::set<std::string>{"agent:ops:march25"}));
    // Shorter than a date: no filter.
    EXPECT_EQ(keys({{"query", "database"}, {"start_date", "yesterday"}}).size(), 3u);

    ToolRegistry::ToolContext none;
    // A context without a session-key store cannot be searched, and the call throws rather than
    // returning an empty result.
    EXPECT_THROW(ConversationSearch(none, {{"query", "x"}}), std::runtime_error);
}

}  // namespace
}  // namespace orvex::legacy
