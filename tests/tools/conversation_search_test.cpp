// ConversationSearch over real sessions: SQLite rows and JSON-lines
// transcripts written through SessionManager.
#include <algorithm>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/message.h"
#include "core/message_store.h"
#include "core/session_manager.h"
#include "core/text_encoding.h"
#include "support/temp_dir.h"
#include "tools/file_tools_fixture.h"
#include "tools/conversation_search_tool.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

using json = nlohmann::json;

constexpr int64_t kMarch1 = 1772323200000;        // 2026-03-01T00:00:00Z
constexpr int64_t kMarch26 = 1774483200000;       // 2026-03-26T00:00:00Z

using test::error_of;

struct StoredMessage {
    MessagePtr message;
    std::string timestamp = "1000";
};

// The timestamp default matches StoredMessage's, so tests that ignore time can omit it.
StoredMessage text(const std::string& role, const std::string& body, const std::string& timestamp = "1000") {
    return {std::make_shared<Message>(role, body), timestamp};
}

class ConversationSearchTest : public ::testing::Test {
protected:
    // Writes a session and its messages, then gives its row the update time.
    std::string add_session(const std::string& title, const std::vector<StoredMessage>& messages,
                            int64_t updated_at = kMarch1) {
        // Each call builds a new SessionManager over the shared database and base directory.
        // Sessions written earlier are therefore seen only through what was persisted.
        auto manager = open_manager();
        const std::string id = manager->CreateSession(title, dir_.path() / "workspace").id;
        for (const auto& stored : messages) {
            TranscriptEntry entry;
            entry.message = stored.message;
            entry.timestamp = stored.timestamp;
            manager->AppendMessage(id, entry);
        }
        // The row's update time is overwritten after the appends, so the stored value is exactly
        // updated_at. Date filters and tie ordering depend on it.
        database_->ExecutePrepared("UPDATE sessions SET updated_at = ? WHERE id = ?", [&](Database::Binder& b) {
            b.BindInt64(1, updated_at);
            b.BindText(2, id);
        });
        return id;
    }

    std::shared_ptr<SessionManager> open_manager() {
        return std::make_shared<SessionManager>(nullptr, database_, dir_.path() / "base");
    }

    json search(const json& params) {
        ToolContext context;
        // A new manager per search reads sessions back from disk and the database, not from a
        // manager's memory.
        context.session_manager = open_manager();
        return json::parse(ConversationSearch(context, params));
    }

    test::TempDir dir_;
    // dir_ is declared first, so it is constructed before this initializer uses its path.
    std::shared_ptr<Database> database_ = std::make_shared<Database>(dir_.path() / "orvex.db", nullptr);
};

TEST_F(ConversationSearchTest, Bm25ScoresByHand) {
    // N = 4, lengths 3, 2, 4, 1: avgdl = 2.5.
    const std::string id = add_session(
        "Fruit", {text("user", "apple banana apple", "11"), text("assistant", "banana cherry", "12"),
                  text("user", "cherry date elder fig", "13"), text("assistant", "Apple!", "14"),
                  {std::make_shared<ToolResultMessage>("call-1", "Bash", "apple apple apple", false), "15"},
                  {std::make_shared<Message>("assistant", std::vector<ContentBlock>{ContentBlock::Thinking("apple")}),
                   "16"}});

    // "apple": df 2, idf ln 2. The short document outranks the one with two hits.
    json result = search({{"query", "apple"}});
    // Only four messages are counted: the tool result and the thinking-only message, though both
    // contain "apple", are expected to stay out of the index.
    EXPECT_EQ(result["total_searched"], 4);
    EXPECT_EQ(result["query"], "apple");
    ASSERT_EQ(result["results"].size(), 2u);
    EXPECT_NEAR(result["results"][0]["score"].get<double>(), 0.918628793513180, 1e-12);
    EXPECT_EQ(result["results"][0]["message_index"], 3);
    EXPECT_EQ(result["results"][0]["snippet"], "Apple!");
    EXPECT_EQ(result["results"][0]["timestamp"], "14");
    EXPECT_EQ(result["results"][0]["role"], "assistant");
    EXPECT_EQ(result["results"][0]["session_id"], id);
    EXPECT_EQ(result["results"][0]["session_name"], "Fruit");
    EXPECT_NEAR(result["results"][1]["score"].get<double>(), 0.902321773509988, 1e-12);
    EXPECT_EQ(result["results"][1]["message_index"], 0);

    // A repeated query term counts twice.
    result = search({{"query", "apple APPLE"}});
    EXPECT_NEAR(result["results"][0]["score"].get<double>(), 2 * 0.918628793513180, 1e-12);

    result = search({{"query", "banana, cherry?"}});
    ASSERT_EQ(result["results"].size(), 3u);
    // Message 1 has one hit of each term, both with idf ln 2, at length 2: 2 × 2.2/2.02 × 0.6931 ≈
    // 1.5098. Message 0 gets banana alone at length 3 (≈ 0.6407). Message 2 gets cherry alone at
    // length 4 (2.2/2.74 × 0.6931 ≈ 0.5565).
    EXPECT_NEAR(result["results"][0]["score"].get<double>(), 1.509825541813742, 1e-12);
    EXPECT_EQ(result["results"][0]["message_index"], 1);
    EXPECT_NEAR(result["results"][1]["score"].get<double>(), 0.640724284551210, 1e-12);
    EXPECT_NEAR(result["results"][2]["score"].get<double>(), 0.556541531836452, 1e-12);

    // Members of each hit in key order.
    ToolContext context;
    context.session_manager = open_manager();
    const std::string raw = ConversationSearch(context, {{"query", "fig"}});
    // nlohmann's default object keeps keys sorted, so the raw text can be matched as fixed
    // substrings. The score is skipped because its printed digits vary.
    EXPECT_NE(raw.find("{\"message_index\":2,\"role\":\"user\",\"score\":"), std::string::npos) << raw;
    EXPECT_NE(raw.find(",\"session_id\":\"" + id + "\",\"session_name\":\"Fruit\",\"snippet\":\"cherry date elder "
                       "fig\",\"timestamp\":\"13\"}],\"total_searched\":4}"),
              std::string::npos)
        << raw;
}

TEST_F(ConversationSearchTest, QueriesWithoutTermsAndEmptyStores) {
    ToolContext no_manager;
    // Each guard is checked in turn: no manager, missing or empty query, a query of the wrong JSON
    // type (surfacing nlohmann's type_error text) and a boolean limit.
    EXPECT_EQ(error_of([&] { ConversationSearch(no_manager, {{"query", "x"}}); }),
              "ConversationSearch: session_manager is not available in tool context");
    ToolContext context;
    context.session_manager = open_manager();
    EXPECT_EQ(error_of([&] { ConversationSearch(context, json::object()); }), "ConversationSearch: query is required");
    EXPECT_EQ(error_of([&] { ConversationSearch(context, {{"query", ""}}); }), "ConversationSearch: query is required");
    EXPECT_NE(error_of([&] { ConversationSearch(context, {{"query", 3}}); }).find("type_error"), std::string::npos);
    EXPECT_EQ(error_of([&] { ConversationSearch(context, {{"query", "a"}, {"limit", true}}); }),
              "Parameter 'limit' must be a number or numeric string");

    // With no sessions at all the reply is an object with an empty list and a count of zero.
    EXPECT_EQ(ConversationSearch(context, {{"query", "apple"}}), "{\"results\":[],\"total_searched\":0}");
    add_session("", {text("user", "hello")});
    context.session_manager = open_manager();
    for (const char* query : {"?!... --", "\xE4\xBD\xA0\xE5\xA5\xBD"}) {
        // Queries that tokenize to nothing, whether punctuation or non-ASCII bytes only, are
        // expected to give a bare empty array rather than the object form.
        EXPECT_EQ(ConversationSearch(context, {{"query", query}}), "[]") << query;
    }
    // An untitled session is named by its id; no match gives no hits.
    const json none = search({{"query", "absent"}});
    EXPECT_EQ(none["results"], json::array());
    EXPECT_EQ(none["total_searched"], 1);
    const json hit = search({{"query", "hello"}});
    EXPECT_EQ(hit["results"][0]["session_name"], hit["results"][0]["session_id"]);
}

// Transcript lines may spell letters as \u escapes and break words with
// escaped line ends: terms are matched in the decoded text only.
TEST_F(ConversationSearchTest, TermsBehindEscapesInTheTranscript) {
    // The extra line is appended straight to the session's JSON-lines file under
    // base/projects/workspace, bypassing SessionManager. It becomes message index 1 and raises
    // total_searched to 2.
    const std::string id = add_session("escapes", {text("user", "first message")});
    std::ofstream(dir_.path() / "base" / "projects" / "workspace" / (id + ".jsonl"), std::ios::app)
        << R"({"id":"e1","message":{"content":[{"text":"An \u0041PPLE grape\nfruit","type":"text"}],"role":"user"},)"
        << R"("parent_id":"","timestamp":"2000","type":"message"})" << "\n";
    const json apple = search({{"query", "apple"}});
    ASSERT_EQ(apple["results"].size(), 1u);
    EXPECT_EQ(apple["results"][0]["snippet"], "An APPLE grape\nfruit");
    EXPECT_EQ(apple["results"][0]["message_index"], 1);
    EXPECT_EQ(apple["total_searched"], 2);
    EXPECT_EQ(search({{"query", "fruit"}})["results"].size(), 1u);
    // The escaped line end decodes to a newline that splits "grape" from "fruit", so no token
    // "nfruit" ever exists.
    EXPECT_EQ(search({{"query", "nfruit"}})["results"].size(), 0u);
}

// Sessions sit one millisecond either side of each boundary, so each filter's inclusive and
// exclusive edges are both exercised.
TEST_F(ConversationSearchTest, DateFiltersAtTheirEdges) {
    add_session("on start", {text("user", "marker start-edge")}, kMarch1);
    add_session("before start", {text("user", "marker")}, kMarch1 - 1);
    add_session("end of end day", {text("user", "marker end-edge")}, kMarch26 - 1);
    add_session("after end", {text("user", "marker")}, kMarch26);

    const auto names = [&](const json& params) {
        std::multiset<std::string> found;
        json p = params;
        p["query"] = "marker";
        p["limit"] = 10;
        const json result = search(p);
        for (const auto& hit : result["results"]) found.insert(hit["session_name"].get<std::string>());
        return found;
    };
    using Names = std::multiset<std::string>;
    // A start date is inclusive from the start of its day.
    EXPECT_EQ(names({{"start_date", "2026-03-01"}}), (Names{"on start", "end of end day", "after end"}));
    // An end date includes its whole day: the session just before the next midnight is in, the one
    // at it is out.
    EXPECT_EQ(names({{"end_date", "2026-03-25"}}), (Names{"on start", "before start", "end of end day"}));
    EXPECT_EQ(names({{"start_date", "2026-03-01"}, {"end_date", "2026-03-25T12:00:00Z"}}),
              (Names{"on start", "end of end day"}));
    // Dates that do not parse as full YYYY-MM-DD apply no filter, so all four sessions match.
    EXPECT_EQ(names({{"start_date", "yesterday"}, {"end_date", "2026-3-1"}}).size(), 4u);
    // Sessions outside the range are dropped before counting, so total_searched is zero, not four.
    EXPECT_EQ(search({{"query", "marker"}, {"end_date", "2026-02-01"}}), json::parse(R"({"results":[],"total_searched":0})"));
}

TEST_F(ConversationSearchTest, LimitBounds) {
    std::vector<StoredMessage> many;
    for (int i = 0; i < 60; ++i) many.push_back(text("user", "needle " + std::to_string(i)));
    add_session("haystack", many);
    // Cases as traced: absent, zero and negative fall back to 5; 80 is capped at 50; a numeric
    // string is parsed; 12.9 is truncated to 12. Sixty matching messages leave room for every
    // limit.
    const std::pair<json, size_t> cases[] = {{json(), 5}, {json(0), 5}, {json(-3), 5},
                                             {json(80), 50}, {json("7"), 7}, {json(12.9), 12}};
    for (const auto& [limit, expected] : cases) {
        json params{{"query", "needle"}};
        if (!limit.is_null()) params["limit"] = limit;
        EXPECT_EQ(search(params)["results"].size(), expected) << limit.dump();
    }
}

ORVEX_THREADED_TEST(ConversationSearchTest, ManySessionsAreCountedOnceEach);
TEST_F(ConversationSearchTest, ManySessionsAreCountedOnceEach) {
    // Enough sessions for the scan to use several threads.
    std::vector<std::string> ids;
    for (int i = 0; i < 48; ++i) {
        ids.push_back(add_session("s" + std::to_string(i),
                                  {text("user", "common words filler " + std::to_string(i)),
                                   text("assistant", i == 17 ? "a rare unicorn" : "nothing here")},
                                  kMarch1 + i));
    }
    // 48 sessions × 2 messages give 96 searched. Every first message has "common" and session 17's
    // second has "unicorn", so 49 hits fit under the limit of 50.
    const json result = search({{"query", "unicorn common"}, {"limit", 50}});
    EXPECT_EQ(result["total_searched"], 96);
    ASSERT_EQ(result["results"].size(), 49u);
    // "unicorn" occurs in one document only, so its idf outweighs the single "common" hits that
    // all other messages share.
    EXPECT_EQ(result["results"][0]["session_id"], ids[17]);
    EXPECT_EQ(result["results"][0]["snippet"], "a rare unicorn");
    // Equal scores keep the most recently updated session first.
    EXPECT_EQ(result["results"][1]["session_name"], "s47");
    EXPECT_EQ(result["results"][48]["session_name"], "s0");
}

TEST(SearchSnippetTest, PositionsAndCharacterBoundaries) {
    const std::vector<std::string> terms{"needle"};
    // Text no longer than the 200-byte window is returned whole, without ellipses.
    EXPECT_EQ(make_search_snippet(std::string(200, 'x'), terms), std::string(200, 'x'));

    std::string text(700, 'x');
    text.replace(500, 6, "NEEDLE");
    std::string snippet = make_search_snippet(text, terms);
    // The window opens 66 bytes before the hit (500 − 66 = 434), runs 200 bytes and is marked
    // "..." on both cut sides. The match is case-insensitive.
    EXPECT_EQ(snippet, "..." + text.substr(434, 200) + "...");

    text = std::string(300, 'x');
    text.replace(40, 6, "needle");
    // For a hit at 40, the start would be negative, so it is clamped to 0 and no leading "..." is
    // added.
    EXPECT_EQ(make_search_snippet(text, terms), text.substr(0, 200) + "...");

    // A term found inside a longer word; the last window ends without "...".
    text = std::string(300, 'y') + "haystackneedles";
    snippet = make_search_snippet(text, terms);
    // The hit is at byte 308 (300 + "haystack"), so the window opens at 242. Only 73 bytes remain,
    // so nothing is cut at the end.
    EXPECT_EQ(snippet, "..." + text.substr(300 + 8 - 66));

    // No term: from the start. Query-term order decides which hit counts.
    EXPECT_EQ(make_search_snippet(std::string(250, 'z'), terms), std::string(200, 'z') + "...");
    text = std::string(100, 'a') + "second" + std::string(300, 'b') + "first" + std::string(100, 'c');
    // "second" appears earlier in the text, but "first" is the first query term, so the window is
    // centred on it.
    EXPECT_EQ(make_search_snippet(text, {"first", "second"}).substr(0, 3 + 66 + 5),
              "..." + std::string(66, 'b') + "first");

    // Multi-byte characters at both cuts are kept whole.
    std::string e150;
    for (int i = 0; i < 150; ++i) e150 += "\xC3\xA9";
    // The hit is at byte 301: the window would start at byte 235, inside a
    // character, and moved back to 234 it would end inside one at 434.
    const std::string accents = e150 + "z" + "needle" + e150;
    snippet = make_search_snippet(accents, terms);
    EXPECT_TRUE(IsValidUtf8(snippet));
    // The end, 234 + 200 = 434, falls 127 bytes into the second run of two-byte characters (which
    // starts at 307). It is pulled back to 433, which is why the snippet is 199 bytes.
    EXPECT_EQ(snippet, "..." + accents.substr(234, 199) + "...");
}

TEST(Bm25IndexTest, TokensAndStatistics) {
    // Tokens are lower-cased runs of ASCII letters and digits. Every other byte separates them,
    // including each byte of a multi-byte character, which is why only "caf" survives.
    EXPECT_EQ(tokenize_conversation_text("Hello, World! x2 caf\xC3\xA9-42"),
              (std::vector<std::string>{"hello", "world", "x2", "caf", "42"}));
    EXPECT_TRUE(tokenize_conversation_text("\xE4\xBD\xA0\xE5\xA5\xBD !!").empty());

    // The duplicate query term "a" must not skew document frequency or counts.
    Bm25Index index({"a", "b", "a"});
    const TermCounts first = index.Add("a a c");
    const TermCounts empty = index.Add("...");
    index.Add("b");
    EXPECT_EQ(index.DocumentCount(), 3u);
    // Lengths 3, 0 and 1 over three documents give 4/3. The empty document still counts toward N.
    EXPECT_DOUBLE_EQ(index.AverageLength(), 4.0 / 3.0);
    // "a" appears in one document of three, giving ln(2.5/1.5 + 1).
    EXPECT_DOUBLE_EQ(index.Idf("a"), std::log((3 - 1 + 0.5) / (1 + 0.5) + 1));
    // A term outside the query has no statistics, so its idf is zero rather than an error.
    EXPECT_EQ(index.Idf("zzz"), 0.0);
    EXPECT_EQ(index.Score(empty), 0.0);
    EXPECT_GT(index.Score(first), 0.0);
}

// Counting looks tokens up in a small table of the query terms by a hash
// worked out while reading them: with many terms of shared lengths the
// counts must still be exactly those of the tokens.
TEST(Bm25IndexTest, CountsAgreeWithTheTokens) {
    const std::string query =
        "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau "
        "upsilon phi chi psi omega ab ba abc cab 7 x9 " + std::string(70, 'q');
    const std::string text = "Alpha BETA beta, gamma-delta: ba AB abc cabs cab7 7 X9 x9x Omega!\t@[`{/:" +
                             std::string(70, 'Q') + " " + std::string(69, 'q') + " pi PI pI rho";
    // The query repeats no term, but distinct is built anyway so that expected lines up with one
    // count per distinct term, in first-seen order.
    const std::vector<std::string> terms = tokenize_conversation_text(query);
    std::vector<std::string> distinct;
    for (const auto& term : terms) {
        if (std::find(distinct.begin(), distinct.end(), term) == distinct.end()) distinct.push_back(term);
    }
    const Bm25Index index(terms);
    // Every cut of the text, so that tokens start and end at each place of
    // an eight-byte word and at the very end.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        // Two cuts out of three get a two-byte character appended. It must end the last token just
        // as the end of the string does.
        const std::string part = text.substr(0, cut) + (cut % 3 ? "\xC3\xA9" : "");
        const std::vector<std::string> tokens = tokenize_conversation_text(part);
        std::vector<uint32_t> expected;
        for (const auto& term : distinct) {
            expected.push_back(static_cast<uint32_t>(std::count(tokens.begin(), tokens.end(), term)));
        }
        const TermCounts counts = index.Count(part);
        // length counts every token, query term or not, because document length feeds the BM25
        // normalisation.
        EXPECT_EQ(counts.length, tokens.size()) << part;
        EXPECT_EQ(counts.term_frequency, expected) << part;
    }
}

TEST(SessionToolsRegistrationTest, Definition) {
    ToolRegistry registry(nullptr, "/tmp");
    RegisterSessionTools(registry);
    const auto defs = registry.GetToolDefinitions();
    // RegisterSessionTools adds exactly one tool.
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0].name, "ConversationSearch");
    EXPECT_EQ(defs[0].description.rfind("Search through past user conversations to find relevant context and "
                                        "information.",
                                        0),
              0u);
    EXPECT_EQ(defs[0].parameters["required"], json::array({"query"}));
    EXPECT_EQ(defs[0].parameters["properties"]["limit"]["description"],
              "Maximum number of results to return. Defaults to 5 if not provided.");
}

}  // namespace
}  // namespace orvex
