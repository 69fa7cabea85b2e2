/*
 * Exercises MessageStore, which keeps each session as a JSONL transcript of entries chained by
 * parent_id in its folder. Tests write through Append and AppendText, then check the result
 * through LoadHistory, read_last_entry_id and the raw file. Tests that use a fixture copy a
 * prepared transcript to transcript_path before the store touches it. Whether after a reopen, a
 * torn or garbage last line, or in a fresh store instance, an append must either continue from the
 * chain's real end or start a new chain with an empty parent. Failures come back as false or as
 * logged warnings, except invalid UTF-8, which throws before anything is written.
 */
#include "core/message_store.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/json_util.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Binary mode keeps CRLF and every other byte as stored, so the tests can compare file text
// exactly.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Ids(const std::vector<TranscriptEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.id);
    return ids;
}

// Strict json::parse throws on any bad line, so this is only used on files the store wrote itself,
// never on fixtures with broken lines.
std::vector<json> Lines(const fs::path& path) {
    std::vector<json> lines;
    std::istringstream text(ReadAll(path));
    for (std::string line; std::getline(text, line);) lines.push_back(json::parse(line));
    return lines;
}

class MessageStoreTest : public ::testing::Test {
protected:
    // A store whose session "s" starts from a copy of the named fixture.
    std::unique_ptr<MessageStore> StoreWithFixture(const std::string& fixture) {
        // The constructor creates the folder that copy_file needs. copy_file also fails if the
        // transcript already exists, so the copy must come before any append.
        auto store = std::make_unique<MessageStore>(dir.path() / "projects" / "ws", log.logger());
        fs::copy_file(fs::path(ORVEX_TEST_SOURCE_DIR) / "core" / "fixtures" / fixture, store->transcript_path("s"));
        return store;
    }

    test::TempDir dir;
    test::CaptureLogger log;
};

TEST_F(MessageStoreTest, AppendsChainedCompactLines) {
    MessageStore store(dir.path() / "a" / "b", log.logger());
    // The store creates the missing folders down to a/b and leaves the last one at owner-only mode
    // 0700.
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / "a" / "b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    TranscriptEntry first;
    // Append replaces this parent_id with "" because the transcript is new. It also fills first.id
    // and first.timestamp, which the expected line below reads back.
    first.parent_id = "ignored";
    first.conversation_id = "conv";
    first.message = std::make_shared<Message>("user", "h\xc3\xa9");
    ASSERT_TRUE(store.Append("s", first));
    ASSERT_TRUE(store.AppendText("s", "assistant", "answer"));
    ASSERT_TRUE(store.AppendText("s", "user", "again"));

    const fs::path path = store.transcript_path("s");
    EXPECT_EQ(path, dir.path() / "a" / "b" / "s.jsonl");
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::string text = ReadAll(path);
    const std::string first_line = text.substr(0, text.find('\n'));
    // Keys are sorted and the output is compact, with é kept as raw UTF-8 bytes. conversation_id
    // is written on the first line only, as lines[1] confirms.
    EXPECT_EQ(first_line, "{\"conversation_id\":\"conv\",\"id\":\"" + first.id +
                              "\",\"message\":{\"content\":[{\"text\":\"h\xc3\xa9\",\"type\":\"text\"}],\"role\":\"user\"},"
                              "\"parent_id\":\"\",\"timestamp\":\"" + first.timestamp + "\",\"type\":\"message\"}");
    auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_FALSE(lines[1].contains("conversation_id"));
    EXPECT_EQ(lines[1]["parent_id"], lines[0]["id"]);
    EXPECT_EQ(lines[2]["parent_id"], lines[1]["id"]);

    // A limit of 0 loads every entry. The assistant text comes back as an AssistantMessage whose
    // status is complete.
    auto history = store.LoadHistory("s", 0);
    ASSERT_EQ(history.size(), 3u);
    auto answer = std::dynamic_pointer_cast<AssistantMessage>(history[1].message);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, "complete");
    EXPECT_EQ(history[0].conversation_id, "conv");
    EXPECT_EQ(history[0].parent_id, "");
}

TEST_F(MessageStoreTest, ReadsCrlfAndSkipsBadLines) {
    auto store = StoreWithFixture("crlf.jsonl");
    // A limit of -1, like 0, means no limit. Lines that fail to parse, note lines and lines
    // without a message are left out, so only e1, e2 and e4 come back, in file order.
    auto history = store->LoadHistory("s", -1);
    EXPECT_EQ(Ids(history), (std::vector<std::string>{"e1", "e2", "e4"}));
    EXPECT_EQ(history[0].message->GetTextContent(), "h\xc3\xa9llo");
    EXPECT_EQ(history[0].conversation_id, "conv-1");
    EXPECT_EQ(history[2].timestamp, "1700000000000");
    // Not JSON, and a numeric timestamp: warned. A note line and a line
    // without a message: skipped silently.
    EXPECT_EQ(log.Count("[warning] Failed to parse JSONL line: "), 2u);
    EXPECT_TRUE(log.Contains("type must be string, but is number"));

    // The id read from the file's tail is the last loaded entry, so the append chains to e4. A
    // limit of 1 then returns only that new entry.
    EXPECT_EQ(store->read_last_entry_id("s"), std::optional<std::string>("e4"));
    ASSERT_TRUE(store->AppendText("s", "user", "next"));
    EXPECT_EQ(store->LoadHistory("s", 1)[0].parent_id, "e4");
}

TEST_F(MessageStoreTest, GarbageLastLineStartsANewChain) {
    auto store = StoreWithFixture("garbage_last.jsonl");
    // An unreadable last line yields no id rather than an older one, so the append below starts a
    // new chain with parent "". LoadHistory still keeps the good entries before the garbage.
    EXPECT_EQ(store->read_last_entry_id("s"), std::nullopt);
    EXPECT_TRUE(log.Contains("[warning] Failed to parse last message for s: "));
    ASSERT_TRUE(store->AppendText("s", "user", "after"));
    auto history = store->LoadHistory("s", 0);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(Ids(history)[1], "g2");
    EXPECT_EQ(history[2].parent_id, "");
}

TEST_F(MessageStoreTest, TornLastLineDoesNotSwallowTheNextEntry) {
    auto store = StoreWithFixture("torn_last.jsonl");
    const std::string before = ReadAll(store->transcript_path("s"));
    EXPECT_EQ(store->read_last_entry_id("s"), std::nullopt);
    // The fixture ends mid-line with no newline, so the append must first end that line. The old
    // bytes plus one "\n" stay a prefix of the file, and the torn line is later skipped instead of
    // merging with the new entry.
    ASSERT_TRUE(store->AppendText("s", "user", "after crash"));

    const std::string after = ReadAll(store->transcript_path("s"));
    ASSERT_EQ(after.substr(0, before.size() + 1), before + "\n");
    auto history = store->LoadHistory("s", 0);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[2].message->GetTextContent(), "after crash");
    EXPECT_EQ(history[2].parent_id, "");
    // The next append finds a clean line end and adds nothing extra.
    ASSERT_TRUE(store->AppendText("s", "user", "more"));
    EXPECT_EQ(ReadAll(store->transcript_path("s")).find("\n\n"), std::string::npos);
}

// One table row: a fixture, the limit passed to LoadHistory and the ids expected, in order.
struct LimitCase {
    const char* fixture;
    int32_t limit;
    std::vector<std::string> ids;
};

// gtest uses this to name a failing row instead of dumping the struct's bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.fixture << " limit " << c.limit; }

class HistoryLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(HistoryLimit, KeepsTheTailWithoutLeadingToolResults) {
    const LimitCase& c = GetParam();
    test::TempDir dir;
    MessageStore store(dir.path(), nullptr);
    fs::copy_file(fs::path(ORVEX_TEST_SOURCE_DIR) / "core" / "fixtures" / c.fixture, store.transcript_path("s"));
    // The limit counts only loaded entries and takes that many from the end, then drops tool
    // results at the front. With limit 3 on tool_rounds, the tail r1, r2, a2 loses r1 and r2,
    // leaving a2. With limit 2 on trailing_tool_results, r1 and r2 both go, leaving nothing. A
    // limit of 0 or below loads everything.
    EXPECT_EQ(Ids(store.LoadHistory("s", c.limit)), c.ids);
}

// tool_rounds: u1, a1 (two calls), r1, r2, a note, a broken line, a2.
// trailing_tool_results: u1, a1, r1, r2.
INSTANTIATE_TEST_SUITE_P(
    Table, HistoryLimit,
    ::testing::Values(LimitCase{"tool_rounds.jsonl", 0, {"u1", "a1", "r1", "r2", "a2"}},
                      LimitCase{"tool_rounds.jsonl", -5, {"u1", "a1", "r1", "r2", "a2"}},
                      LimitCase{"tool_rounds.jsonl", 1, {"a2"}},
                      LimitCase{"tool_rounds.jsonl", 2, {"a2"}},
                      LimitCase{"tool_rounds.jsonl", 3, {"a2"}},
                      LimitCase{"tool_rounds.jsonl", 4, {"a1", "r1", "r2", "a2"}},
                      LimitCase{"tool_rounds.jsonl", 5, {"u1", "a1", "r1", "r2", "a2"}},
                      LimitCase{"tool_rounds.jsonl", 100, {"u1", "a1", "r1", "r2", "a2"}},
                      LimitCase{"trailing_tool_results.jsonl", 2, {}},
                      LimitCase{"trailing_tool_results.jsonl", 3, {"a1", "r1", "r2"}}));

TEST_F(MessageStoreTest, MissingFileAndUnwritableDirectory) {
    MessageStore store(dir.path() / "t", log.logger());
    // A missing transcript is not an error: the history is empty, there is no id and nothing is
    // logged.
    EXPECT_TRUE(store.LoadHistory("nobody", 0).empty());
    EXPECT_EQ(store.read_last_entry_id("nobody"), std::nullopt);
    EXPECT_TRUE(log.Lines().empty());

    fs::create_directory(store.transcript_path("blocked"));  // a directory where the file should be
    // A failed open is reported as false plus an error naming the path, not as an exception.
    EXPECT_FALSE(store.AppendText("blocked", "user", "x"));
    EXPECT_TRUE(log.Contains("[error] Failed to open transcript: " + store.transcript_path("blocked").string()));
}

TEST_F(MessageStoreTest, InvalidUtf8ThrowsAndWritesNothing) {
    MessageStore store(dir.path(), log.logger());
    ASSERT_TRUE(store.AppendText("s", "user", "ok"));
    const auto last = store.read_last_entry_id("s");
    // The entry is serialized before anything is written, so the type_error from bad UTF-8 leaves
    // both the file and its last id unchanged.
    EXPECT_THROW(store.AppendText("s", "user", std::string("bad \xc0")), json::type_error);
    EXPECT_EQ(store.LoadHistory("s", 0).size(), 1u);
    EXPECT_EQ(store.read_last_entry_id("s"), last);
    ASSERT_TRUE(store.AppendText("s", "user", "fine"));  // the lock was released
}

TEST_F(MessageStoreTest, ChainContinuesInANewStoreAndAcrossLongLines) {
    const fs::path folder = dir.path() / "p";
    std::string last_id;
    {
        MessageStore store(folder, log.logger());
        ASSERT_TRUE(store.AppendText("s", "user", "one"));
        // Longer than the tail reader's first blocks together.
        ASSERT_TRUE(store.AppendText("s", "assistant", std::string(300000, 'x')));
        last_id = *store.read_last_entry_id("s");
    }
    MessageStore reopened(folder, log.logger());
    // A new store has no memory of the old one, so it must find the id from the file's tail, past
    // the 300000-byte line.
    EXPECT_EQ(reopened.read_last_entry_id("s"), last_id);
    ASSERT_TRUE(reopened.AppendText("s", "user", "two"));
    // Limit 2 covers the long assistant entry and "two", whose parent must be the id the first
    // store left.
    auto history = reopened.LoadHistory("s", 2);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].message->GetTextContent().size(), 300000u);
    EXPECT_EQ(history[1].parent_id, last_id);

    // A store whose first call is an append finds the chain's end itself.
    const std::string two_id = history[1].id;
    MessageStore appending(folder, log.logger());
    ASSERT_TRUE(appending.AppendText("s", "user", "three"));
    EXPECT_EQ(appending.LoadHistory("s", 1).at(0).parent_id, two_id);
}

}  // namespace
}  // namespace orvex
