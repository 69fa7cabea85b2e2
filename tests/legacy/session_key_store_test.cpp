/*
 * Exercises the session store kept under a per-agent sessions directory: session keys and agent
 * ids, the sessions.json index written as two-space JSON, per-session .jsonl transcripts whose
 * entries chain by parent_id, and how damaged, oddly typed or special-file inputs are handled.
 * Each test opens SessionManager through the fixture, which points it at a temporary directory and
 * a capturing logger, so assertions can check both the files on disk and the logged lines. Several
 * tests open the store a second time to see what survives a reload. The last tests drive one store
 * from several threads, and drive writers in forked children that are killed in the middle of a
 * write.
 */
#include "legacy/session_key_store.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/json_util.h"
#include "legacy/llm_error_message.h"
#include "support/capture_logger.h"
#include "support/fifo_release.h"
#include "support/temp_dir.h"
#include "support/write_file.h"

namespace orvex::legacy {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::CaptureLogger;
using test::TempDir;
using test::WriteFile;

// Reads the whole file as raw bytes, so line ends and trailing bytes are compared exactly as
// written; a file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Lists the entries of dir itself, not of its subdirectories, whose names begin with prefix; rfind
// at position 0 acts as a starts-with test. The order follows the directory iterator and is
// unspecified, so callers sort the result or only count it.
std::vector<std::string> FilesStartingWith(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir)) {
        const std::string name = item.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
}

std::vector<std::string> Roles(const std::vector<TranscriptEntry>& entries) {
    std::vector<std::string> roles;
    for (const auto& entry : entries) roles.push_back(entry.message ? entry.message->role : "<none>");
    return roles;
}

// Builds one transcript line by string concatenation; id, role and text are inserted unescaped, so
// they must be text that needs no JSON escaping.
std::string MessageLine(const std::string& id, const std::string& role, const std::string& text) {
    return R"({"id":")" + id + R"(","message":{"content":[{"text":")" + text + R"(","type":"text"}],"role":")" + role +
           R"("},"parent_id":"","timestamp":"1","type":"message"})";
}

class SessionKeyStoreTest : public ::testing::Test {
protected:
    // The directory name is fixed and independent of the agent part of keys: bare keys still
    // become agent:main:... in this directory.
    fs::path dir() const { return temp_.path() / "agents" / "Ops" / "sessions"; }
    fs::path index_path() const { return dir() / "sessions.json"; }
    // Each call builds a new SessionManager over the same directory and logger, which is how the
    // tests simulate a restart; the default workspace fills in entries that have none.
    std::unique_ptr<SessionManager> Open(const std::string& default_workspace = "/work/default") {
        return std::make_unique<SessionManager>(dir(), log_.logger(), default_workspace);
    }

    TempDir temp_;
    CaptureLogger log_;
};

// parse_session_key needs the exact lowercase prefix "agent:", a non-empty agent id and a
// non-empty remainder. In the cases shown, a trailing colon is dropped from the remainder, while
// an inner empty segment such as "::x" is kept.
TEST(SessionKeyTest, ParseSessionKey) {
    struct Case {
        const char* key;
        bool ok;
        const char* agent;
        const char* rest;
    };
    const Case cases[] = {
        {"agent:a:b:c", true, "a", "b:c"},   {"agent:a::x", true, "a", ":x"},   {"agent:a:b:", true, "a", "b"},
        {"agent::x", false, "", ""},         {"agent:a", false, "", ""},        {"agent:a:", false, "", ""},
        {"Agent:a:b", false, "", ""},        {"", false, "", ""},               {"chat1", false, "", ""},
        {"agent:ops:subagent:0123456789abcdef", true, "ops", "subagent:0123456789abcdef"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_session_key(c.key);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.key;
        if (!c.ok) continue;
        EXPECT_EQ(parsed->agentId, c.agent) << c.key;
        EXPECT_EQ(parsed->rest, c.rest) << c.key;
    }
}

// make_session_key trims surrounding whitespace and lowers ASCII letters. The "agent:" prefix is
// matched before lowering, so "Agent:Bot:x" counts as a bare key and becomes
// "agent:y:agent:bot:x". A bare key gets "agent:<lowered id>:" in front, and an empty or blank key
// becomes main.
TEST(SessionKeyTest, MakeSessionKeyAndAgentIds) {
    EXPECT_EQ(make_session_key("  agent:Bot:Sub:AB \t", "x"), "agent:bot:sub:ab");
    EXPECT_EQ(make_session_key("Agent:Bot:x", "y"), "agent:y:agent:bot:x");
    EXPECT_EQ(make_session_key("Chat1", "Ops"), "agent:ops:chat1");
    EXPECT_EQ(make_session_key("", "x"), "agent:x:main");
    EXPECT_EQ(make_session_key(" \t\n", "x"), "agent:x:main");
    // Bytes above ASCII are left alone by the lowering.
    EXPECT_EQ(make_session_key("Ä", "x"), "agent:x:Ä");

    // Valid ids in these cases are 1 to 64 ASCII letters, digits, '.', '_' or '-'. "." and ".." on
    // their own are refused, while a leading dot as in "..a" is allowed.
    for (std::string good : {std::string("a"), std::string("Ops"), std::string("a.b_c-9"), std::string("..a"),
                             std::string(64, 'z')}) {
        EXPECT_TRUE(IsValidAgentId(good)) << good;
    }
    for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                            std::string(65, 'z'), std::string("a b"), std::string("\xc3\xa4"), std::string("a:b")}) {
        EXPECT_FALSE(IsValidAgentId(bad)) << bad;
    }
    // Agent ids are compared case-insensitively through their lowered lookup key.
    EXPECT_EQ(AgentIdLookupKey("Ops"), "ops");

    // A store session id is exactly twelve lowercase hex digits, so path pieces such as "../" can
    // never appear in a transcript file name.
    EXPECT_TRUE(IsStoreSessionId("0123456789ab"));
    for (const char* bad : {"0123456789AB", "0123456789a", "../../etc/pw", "0123456789abc", ""}) {
        EXPECT_FALSE(IsStoreSessionId(bad)) << bad;
    }
    const std::string now = now_ms_text();
    EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_GE(now.size(), 13u);
}

// Open("") sets no default workspace, so the child created with an empty workspace keeps none, and
// its workspaceDir member is omitted from the index.
TEST_F(SessionKeyStoreTest, IndexIsWrittenAsTwoSpaceJsonInKeyOrder) {
    auto store = Open("");
    // The key is normalised before it is stored, and the non-ASCII display name and path must come
    // back unchanged from the index.
    const SessionHandle parent = store->CreateSession("agent:Ops:Chat", "Plans ✓", "/w/ä", "");
    EXPECT_EQ(parent.sessionKey, "agent:ops:chat");
    EXPECT_TRUE(IsStoreSessionId(parent.sessionId));
    EXPECT_EQ(parent.workspaceDir, fs::path("/w/ä"));
    store->CreateSession("agent:ops:subagent:00ff", "child \"q\"", "", "agent:ops:chat");
    // A session with no parent is logged as "(parent: none)"; the child's log line names its
    // parent key instead.
    EXPECT_TRUE(log_.Contains("[info] Created new session: agent:ops:chat -> " + parent.sessionId + " (parent: none)"));
    EXPECT_TRUE(log_.Contains("(parent: agent:ops:chat)"));

    const std::string text = ReadFile(index_path());
    const json written = json::parse(text);
    // Byte for byte what the JSON library writes with indentation 2, without
    // a final line end.
    EXPECT_EQ(text, written.dump(2));
    ASSERT_EQ(written.size(), 2u);
    const json& chat = written["agent:ops:chat"];
    EXPECT_EQ(chat["sessionId"], parent.sessionId);
    EXPECT_EQ(chat["displayName"], "Plans ✓");
    EXPECT_EQ(chat["workspaceDir"], "/w/ä");
    EXPECT_EQ(chat["createdAt"], chat["updatedAt"]);
    EXPECT_FALSE(chat.contains("parentSessionKey"));
    const json& child = written["agent:ops:subagent:00ff"];
    EXPECT_EQ(child["parentSessionKey"], "agent:ops:chat");
    EXPECT_FALSE(child.contains("workspaceDir"));  // empty: left out
    // The index and its lock file, no temporary file left over.
    std::vector<std::string> files = FilesStartingWith(dir(), "sessions.json");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"sessions.json", "sessions.json.lock"}));
}

// CreateSession returns the existing entry when the normalised key is already known. The second
// call's name, workspace and parent are ignored, and only one creation is logged.
TEST_F(SessionKeyStoreTest, CreateIsGetOrCreateAndBareKeysLandUnderMain) {
    auto store = Open();
    const SessionHandle first = store->CreateSession("chat1", "First", "/a", "");
    EXPECT_EQ(first.sessionKey, "agent:main:chat1");
    const SessionHandle again = store->CreateSession("agent:MAIN:Chat1", "Second", "/b", "agent:main:x");
    EXPECT_EQ(again.sessionId, first.sessionId);
    EXPECT_EQ(again.workspaceDir, fs::path("/a"));
    EXPECT_EQ(log_.Count("Created new session"), 1u);
    EXPECT_EQ(store->ListSessions().at(0).displayName, "First");

    // Lookups normalise keys the same way, so a bare key with spaces around it finds
    // agent:main:chat1, while the same rest under another agent does not.
    auto got = store->GetSession(" chat1 ");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sessionId, first.sessionId);
    EXPECT_FALSE(store->GetSession("agent:ops:chat1"));

    // Rename keeps updatedAt; an unknown key does nothing.
    const std::string updated = store->ListSessions().at(0).updatedAt;
    store->RenameSession("chat1", "Renamed");
    store->RenameSession("nope", "x");
    EXPECT_EQ(store->ListSessions().size(), 1u);
    EXPECT_EQ(store->ListSessions().at(0).displayName, "Renamed");
    EXPECT_EQ(store->ListSessions().at(0).updatedAt, updated);
    // A rename rewrites the index file at once, not only the in-memory entry.
    EXPECT_EQ(json::parse(ReadFile(index_path()))["agent:main:chat1"]["displayName"], "Renamed");
}

// Appends go to <sessionId>.jsonl, one JSON object per line, and each line names the previous
// line's id as parent_id. An unknown key returns false and logs an error rather than throwing.
TEST_F(SessionKeyStoreTest, AppendsChainAndResetArchivesTheTranscript) {
    auto store = Open();
    const SessionHandle session = store->CreateSession("agent:ops:c", "c", "/w", "");
    EXPECT_FALSE(store->AppendText("agent:ops:unknown", "user", "x"));
    EXPECT_TRUE(log_.Contains("[error] Session not found: agent:ops:unknown"));

    ASSERT_TRUE(store->AppendText("agent:ops:c", "user", "hello", TranscriptUsage{3, 4}));
    ASSERT_TRUE(store->AppendText("agent:ops:c", "assistant", ""));
    const fs::path transcript = dir() / (session.sessionId + ".jsonl");
    std::vector<json> lines;
    {
        std::istringstream in(ReadFile(transcript));
        for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["parent_id"], "");
    EXPECT_EQ(lines[1]["parent_id"], lines[0]["id"]);
    EXPECT_EQ(lines[0]["id"].get<std::string>().size(), 8u);
    EXPECT_EQ(DumpJson(lines[0]["message"]), R"({"content":[{"text":"hello","type":"text"}],"role":"user"})");
    // The older form: no block for an empty text, no status, no usage written.
    EXPECT_EQ(DumpJson(lines[1]["message"]), R"({"content":[],"role":"assistant"})");
    EXPECT_EQ(lines[1]["type"], "message");

    // Appends move updatedAt in memory only; the next index write carries it.
    const std::string before = json::parse(ReadFile(index_path()))["agent:ops:c"]["updatedAt"];
    // The short sleep lets the millisecond timestamp move on, so the in-memory updatedAt can be
    // seen to pass the stored one; both are digit strings of equal length, so the text comparison
    // orders them numerically.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ASSERT_TRUE(store->AppendText("agent:ops:c", "user", "again"));
    EXPECT_EQ(json::parse(ReadFile(index_path()))["agent:ops:c"]["updatedAt"], before);
    EXPECT_GT(store->ListSessions().at(0).updatedAt, before);

    store->ResetSession("agent:ops:c");
    const auto archives = FilesStartingWith(dir(), session.sessionId + ".jsonl.reset.");
    ASSERT_EQ(archives.size(), 1u);
    const std::string ms = archives[0].substr((session.sessionId + ".jsonl.reset.").size());
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_FALSE(fs::exists(transcript));
    EXPECT_TRUE(log_.Contains("Archived transcript: " + (dir() / archives[0]).string()));

    const auto reset = store->GetSession("agent:ops:c");
    ASSERT_TRUE(reset);
    EXPECT_NE(reset->sessionId, session.sessionId);
    EXPECT_TRUE(store->LoadHistory("agent:ops:c", 0).empty());
    ASSERT_TRUE(store->AppendText("agent:ops:c", "user", "fresh"));
    const auto history = store->LoadHistory("agent:ops:c", 0);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].parent_id, "");
    EXPECT_EQ(history[0].message->GetTextContent(), "fresh");
    EXPECT_EQ(json::parse(ReadFile(index_path()))["agent:ops:c"]["sessionId"], reset->sessionId);

    // Resetting an unknown key only logs a warning.
    store->ResetSession("agent:ops:missing");
    EXPECT_TRUE(log_.Contains("[warning] Cannot reset non-existent session: agent:ops:missing"));
}

// LoadHistory accepts LF or CRLF line ends. It skips empty lines and lines of a type other than
// message without a warning, and it warns once for each line that is not JSON.
TEST_F(SessionKeyStoreTest, HistoryReadingSkipsBadLinesAndTrimsLeadingToolResults) {
    auto store = Open();
    const std::string id = store->CreateSession("agent:ops:h", "h", "/w", "").sessionId;
    const fs::path transcript = dir() / (id + ".jsonl");
    // CRLF line ends, a line that is not JSON, one of another type, an empty one.
    WriteFile(transcript, "not json\r\n{\"type\":\"note\",\"id\":\"n\"}\r\n\r\n" + MessageLine("a1", "user", "one") +
                              "\r\n" + MessageLine("a2", "assistant", "two") + "\r\n" +
                              MessageLine("a3", "user", "three") + "\r\n");
    auto all = store->LoadHistory("agent:ops:h", 0);
    EXPECT_EQ(Roles(all), (std::vector<std::string>{"user", "assistant", "user"}));
    EXPECT_EQ(all[2].message->GetTextContent(), "three");
    EXPECT_EQ(log_.Count("[warning] Failed to parse JSONL line"), 1u);

    struct Case {
        std::vector<std::string> roles;
        int32_t limit;
        std::vector<std::string> expected;
    };
    // A limit of n keeps the last n entries and then drops tool_result entries at the front.
    // Example: limit 3 over user, assistant, tool_result, tool_result, assistant keeps the last
    // three, drops the two leading results and returns only assistant. The front trimming also
    // applies with limit 0, and a negative limit reads as no limit.
    const Case cases[] = {
        {{"user", "assistant", "tool_result", "tool_result", "assistant"}, 0,
         {"user", "assistant", "tool_result", "tool_result", "assistant"}},
        {{"user", "assistant", "tool_result", "tool_result", "assistant"}, 3, {"assistant"}},
        {{"user", "assistant", "tool_result", "tool_result", "assistant"}, 1, {"assistant"}},
        {{"tool_result", "tool_result", "user"}, 0, {"user"}},
        {{"tool_result", "tool_result", "user"}, 1, {"user"}},
        {{"user", "tool_result", "tool_result"}, 2, {}},
        {{"user", "assistant"}, -5, {"user", "assistant"}},
    };
    for (const Case& c : cases) {
        std::string text;
        for (size_t i = 0; i < c.roles.size(); ++i) text += MessageLine("e" + std::to_string(i), c.roles[i], "t") + "\n";
        // Each case overwrites the transcript; the same store sees the new contents on its next
        // LoadHistory.
        WriteFile(transcript, text);
        EXPECT_EQ(Roles(store->LoadHistory("agent:ops:h", c.limit)), c.expected) << c.limit;
    }
    auto results = store->LoadHistory("agent:ops:h", 0);
    EXPECT_TRUE(store->LoadHistory("agent:ops:unknown", 0).empty());

    // Reading keeps the stored usage and stop reason; tool results their keys.
    WriteFile(transcript,
              R"({"id":"u1","message":{"content":[],"role":"assistant","stop_reason":"stop","usage":{"inputTokens":7}},"type":"message"})"
              "\n"
              R"({"id":"u2","message":{"content":[],"role":"assistant","usage":"x"},"type":"message"})"
              "\n"
              R"({"id":"u3","message":{"content":[{"text":"r","type":"text"}],"is_error":true,"role":"tool_result","tool_call_id":"c","tool_name":"Read"},"type":"message"})"
              "\n");
    // The second line's usage is not an object, which counts as a parse failure and drops that
    // line, leaving two entries; the output count absent from the first line's usage reads as 0.
    log_.Clear();
    auto read = store->LoadHistory("agent:ops:h", 0);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].message->stop_reason, "stop");
    ASSERT_TRUE(read[0].usage);
    EXPECT_EQ(read[0].usage->inputTokens, 7);
    EXPECT_EQ(read[0].usage->outputTokens, 0);
    EXPECT_EQ(log_.Count("Failed to parse JSONL line"), 1u);  // "usage" that is not an object
    // A tool_result line comes back as a ToolResultMessage whose ToJson reproduces the stored
    // members.
    auto* tool = dynamic_cast<ToolResultMessage*>(read[1].message.get());
    ASSERT_NE(tool, nullptr);
    EXPECT_TRUE(tool->is_error);
    EXPECT_EQ(DumpJson(tool->ToJson()),
              R"({"content":[{"text":"r","type":"text"}],"is_error":true,"role":"tool_result","tool_call_id":"c","tool_name":"Read"})");
}

// Opening the store reads each transcript's last line to learn the id the next append chains to.
// After a torn last line, and after a last line of another type followed by an empty line, the
// next append has an empty parent.
TEST_F(SessionKeyStoreTest, LastEntryIdsAreFoundAgainAtLoad) {
    std::string good_id;
    std::string garbage_id;
    std::string other_type_id;
    {
        auto store = Open();
        good_id = store->CreateSession("agent:ops:good", "g", "/w", "").sessionId;
        garbage_id = store->CreateSession("agent:ops:garbage", "g", "/w", "").sessionId;
        other_type_id = store->CreateSession("agent:ops:other", "g", "/w", "").sessionId;
        for (const char* key : {"agent:ops:good", "agent:ops:garbage", "agent:ops:other"}) {
            ASSERT_TRUE(store->AppendText(key, "user", "one"));
        }
    }
    // These writes happen after the first store is gone: a fragment with no line end goes onto one
    // transcript, and a note line plus an empty line onto another.
    std::ofstream(dir() / (garbage_id + ".jsonl"), std::ios::app) << "{torn";
    std::ofstream(dir() / (other_type_id + ".jsonl"), std::ios::app) << "{\"type\":\"note\",\"id\":\"zz\"}\n\n";

    auto store = Open();
    // All three sessions load. Only the torn transcript draws a warning, and none of this counts
    // as an index load failure.
    EXPECT_TRUE(log_.Contains("[info] Loaded 3 sessions from store"));
    EXPECT_EQ(log_.Count("[warning] Failed to parse last message for agent:ops:garbage"), 1u);
    EXPECT_FALSE(log_.Contains("Failed to load sessions.json"));
    for (const char* key : {"agent:ops:good", "agent:ops:garbage", "agent:ops:other"}) {
        ASSERT_TRUE(store->AppendText(key, "user", "two"));
    }
    auto good = store->LoadHistory("agent:ops:good", 0);
    ASSERT_EQ(good.size(), 2u);
    EXPECT_EQ(good[1].parent_id, good[0].id);
    // The torn line is closed before the append, and the chain restarts.
    auto garbage = store->LoadHistory("agent:ops:garbage", 0);
    ASSERT_EQ(garbage.size(), 2u);
    EXPECT_EQ(garbage[1].parent_id, "");
    EXPECT_EQ(store->LoadHistory("agent:ops:other", 0).back().parent_id, "");
}

// An entry whose sessionId is not twelve lowercase hex digits, such as one built from ../
// segments, is skipped with a warning; entries without workspaceDir take the default workspace
// given to the store.
TEST_F(SessionKeyStoreTest, LoadingFillsDefaultsAndSkipsIdsOfAnotherForm) {
    const std::string original = R"({
  "agent:ops:a": {"sessionId": "0123456789ab", "updatedAt": "20", "createdAt": "10", "displayName": "A"},
  "agent:ops:b": {"sessionId": "../../../../tmp/x", "updatedAt": "30", "createdAt": "10", "displayName": "B"},
  "agent:ops:c": {"sessionId": "aaaaaaaaaaaa", "updatedAt": "30", "createdAt": "10", "displayName": "C",
                  "workspaceDir": "/own", "parentSessionKey": "agent:ops:a"}
})";
    WriteFile(index_path(), original);
    {
        auto store = Open("/work/default");
        EXPECT_TRUE(log_.Contains("[warning] Skipping session agent:ops:b"));
        EXPECT_TRUE(log_.Contains("Loaded 2 sessions from store"));
        auto a = store->GetSession("agent:ops:a");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->workspaceDir, fs::path("/work/default"));
        const auto listed = store->ListSessions();
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0].sessionKey, "agent:ops:c");  // "30" > "20" as text
        EXPECT_EQ(listed[0].parentSessionKey, "agent:ops:a");
        EXPECT_FALSE(store->GetSession("agent:ops:b"));

        // The first rewrite keeps the original aside, since it drops b.
        store->RenameSession("agent:ops:a", "A2");
    }
    // The copy holds the original bytes, so the skipped entry b is still on disk after the rewrite
    // drops it from the index.
    const auto copies = FilesStartingWith(dir(), "sessions.json.bad-");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ReadFile(dir() / copies[0]), original);
    EXPECT_TRUE(log_.Contains("Kept " + index_path().string() + " that could not be loaded as " +
                              (dir() / copies[0]).string()));
    const json rewritten = json::parse(ReadFile(index_path()));
    EXPECT_EQ(rewritten["agent:ops:a"]["workspaceDir"], "/work/default");
    EXPECT_FALSE(rewritten.contains("agent:ops:b"));

    // A clean load copies nothing aside again.
    log_.Clear();
    Open()->RenameSession("agent:ops:a", "A3");
    EXPECT_EQ(FilesStartingWith(dir(), "sessions.json.bad-").size(), 1u);
    EXPECT_FALSE(log_.Contains("that could not be loaded"));
}

// A load that fails part way keeps the entries read before the failure, logs one warning and
// changes nothing on disk. The first later write copies the original text aside as
// sessions.json.bad-* and then writes what is in memory plus the new session.
TEST_F(SessionKeyStoreTest, DamagedIndexKeepsWhatWasReadAndIsCopiedAsideBeforeTheRewrite) {
    const std::string valid = R"({"agent:ops:a":{"sessionId":"0123456789ab","updatedAt":"1","createdAt":"1","displayName":"A"},)"
                              R"("agent:ops:b":7,)"
                              R"("agent:ops:c":{"sessionId":"aaaaaaaaaaaa","updatedAt":"1","createdAt":"1","displayName":"C"}})";
    struct Case {
        const char* name;
        std::string text;
        size_t loaded;
    };
    // The cases cover a member that is not an object, truncation, wrongly typed members, top
    // levels that are not objects, nesting 600 and 100000 levels deep, and bytes that are not
    // UTF-8; only the first case loads anything.
    const Case cases[] = {
        {"bad element", valid, 1},  // members in key order: a loads, b ends the load
        {"truncated", valid.substr(0, valid.size() / 2), 0},
        {"wrong type", R"({"agent:ops:a":{"sessionId":"0123456789ab","displayName":5}})", 0},
        {"not an object", "[1,2]", 0},
        {"null", "null", 0},
        {"number", "42", 0},
        {"string", R"("agent:ops:a")", 0},
        {"entry not an object", R"({"agent:ops:a":"0123456789ab"})", 0},
        {"session id of wrong type", R"({"agent:ops:a":{"sessionId":123456789012}})", 0},
        {"deep member", R"({"agent:ops:a":{"sessionId":"0123456789ab","displayName":)" + std::string(600, '[') +
                            std::string(600, ']') + "}}",
         0},
        {"nesting far over the limit", std::string(100000, '[') + std::string(100000, ']'), 0},
        {"invalid UTF-8", R"({"agent:ops:a":{"sessionId":"0123456789ab","displayName":")" "\xff" R"("}})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory, so a copy left by an earlier case is never
        // counted.
        fs::remove_all(dir());
        WriteFile(index_path(), c.text);
        log_.Clear();
        auto store = Open();
        EXPECT_EQ(log_.Count("[warning] Failed to load sessions.json: "), 1u);
        EXPECT_EQ(store->ListSessions().size(), c.loaded);
        EXPECT_TRUE(FilesStartingWith(dir(), "sessions.json.bad-").empty());  // nothing written yet

        store->CreateSession("agent:ops:new", "N", "/w", "");
        const auto copies = FilesStartingWith(dir(), "sessions.json.bad-");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(ReadFile(dir() / copies[0]), c.text);
        // The rewritten index holds what loaded before the failure plus the new session, e.g. 1 +
        // 1 = 2 entries for the bad element case.
        EXPECT_EQ(json::parse(ReadFile(index_path())).size(), c.loaded + 1);
    }
}

// Opening the store never waits on a FIFO where sessions.json belongs. A FIFO
// holds no sessions, so the first write puts the index in its place; a
// folder cannot be replaced, and the write fails.
ORVEX_THREADED_TEST(SessionKeyStoreTest, SpecialFileWhereTheIndexBelongsIsRefusedAtOnce);
// Each case from SpecialStoreFiles gives a way to make a non-regular file at the index path, the
// reason expected in the log, and whether the first write can replace that file.
TEST_F(SessionKeyStoreTest, SpecialFileWhereTheIndexBelongsIsRefusedAtOnce) {
    for (const test::SpecialStoreFile& c : test::SpecialStoreFiles()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir());
        fs::create_directories(dir());
        ASSERT_TRUE(c.make(index_path()));
        log_.Clear();
        std::unique_ptr<SessionManager> store;
        // Opening must finish within ten seconds even though the index path holds a special file.
        EXPECT_TRUE(test::FinishesWithin(std::chrono::seconds(10), {index_path()}, [&] { store = Open(); }));
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->ListSessions().empty());
        EXPECT_TRUE(log_.Contains("[warning] Failed to load sessions.json: cannot read " + index_path().string() +
                                  ": " + c.reason));

        // The first write either puts a fresh index in place of the special file, which then holds
        // just the new session, or throws runtime_error when the file cannot be replaced; in
        // neither case is the special file copied aside.
        EXPECT_TRUE(test::FinishesWithin(std::chrono::seconds(10), {index_path()}, [&] {
            if (c.replaced) {
                store->CreateSession("agent:ops:new", "N", "/w", "");
            } else {
                EXPECT_THROW(store->CreateSession("agent:ops:new", "N", "/w", ""), std::runtime_error);
            }
        }));
        if (c.replaced) {
            EXPECT_EQ(json::parse(ReadFile(index_path())).size(), 1u);
        } else {
            EXPECT_TRUE(fs::is_directory(index_path()));
        }
        EXPECT_TRUE(FilesStartingWith(dir(), "sessions.json.bad-").empty());
    }
}

// A transcript name taken by a FIFO or a folder holds up neither loading
// the index nor reading the history: the session is there, without entries.
ORVEX_THREADED_TEST(SessionKeyStoreTest, TranscriptsThatAreNotRegularFilesAreReadAsEmpty);
TEST_F(SessionKeyStoreTest, TranscriptsThatAreNotRegularFilesAreReadAsEmpty) {
    WriteFile(index_path(), R"({"agent:ops:a":{"sessionId":"0123456789ab","updatedAt":"1","createdAt":"1","displayName":"A"},)"
                            R"("agent:ops:b":{"sessionId":"aaaaaaaaaaaa","updatedAt":"1","createdAt":"1","displayName":"B"}})");
    // The FIFO and the directory take the transcript names of the two sessions' ids.
    const fs::path fifo = dir() / "0123456789ab.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir() / "aaaaaaaaaaaa.jsonl");
    std::unique_ptr<SessionManager> store;
    EXPECT_TRUE(test::FinishesWithin(std::chrono::seconds(10), {fifo}, [&] { store = Open(); }));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->ListSessions().size(), 2u);
    for (const char* key : {"agent:ops:a", "agent:ops:b"}) {
        SCOPED_TRACE(key);
        std::vector<TranscriptEntry> history;
        EXPECT_TRUE(
            test::FinishesWithin(std::chrono::seconds(10), {fifo}, [&] { history = store->LoadHistory(key, 0); }));
        EXPECT_TRUE(history.empty());
    }
}

// DeleteSession normalises the key and removes the session together with every session whose
// parentSessionKey names it, including their transcripts. It does not recurse: agent:ops:grand, a
// child of the deleted child, stays in the index, and its transcript can still be read.
TEST_F(SessionKeyStoreTest, DeleteCascadesToDirectChildrenOnly) {
    auto store = Open();
    const std::string parent = store->CreateSession("agent:ops:p", "p", "/w", "").sessionId;
    const std::string child = store->CreateSession("agent:ops:subagent:01", "c", "/w", "agent:ops:p").sessionId;
    store->CreateSession("agent:ops:cron:02", "c2", "/w", "agent:ops:p");
    store->CreateSession("agent:ops:grand", "g", "/w", "agent:ops:subagent:01");
    store->CreateSession("agent:ops:other", "o", "/w", "");
    for (const char* key : {"agent:ops:p", "agent:ops:subagent:01", "agent:ops:grand"}) {
        ASSERT_TRUE(store->AppendText(key, "user", "x"));
    }
    store->DeleteSession("agent:OPS:P");
    EXPECT_FALSE(fs::exists(dir() / (parent + ".jsonl")));
    EXPECT_FALSE(fs::exists(dir() / (child + ".jsonl")));
    EXPECT_TRUE(log_.Contains("[info] Cascade deleted child session: agent:ops:subagent:01"));
    EXPECT_TRUE(log_.Contains("[info] Cascade deleted child session: agent:ops:cron:02"));
    EXPECT_TRUE(log_.Contains("[info] Deleted session: agent:ops:p"));

    const json index = json::parse(ReadFile(index_path()));
    EXPECT_EQ(index.size(), 2u);
    EXPECT_TRUE(index.contains("agent:ops:grand"));
    EXPECT_TRUE(index.contains("agent:ops:other"));
    EXPECT_EQ(store->LoadHistory("agent:ops:grand", 0).size(), 1u);

    // A second delete of the same key finds nothing and only warns.
    store->DeleteSession("agent:ops:p");
    EXPECT_TRUE(log_.Contains("[warning] Cannot delete non-existent session: agent:ops:p"));
}

// Display names, keys and workspace paths that are not valid UTF-8 throw invalid_argument before
// memory or the index change. An append with such text throws the JSON library's type_error before
// anything is written, so no transcript file appears.
TEST_F(SessionKeyStoreTest, TextsThatAreNotUtf8AreRefusedBeforeAnythingChanges) {
    auto store = Open();
    store->CreateSession("agent:ops:ok", "fine", "/w", "");
    const std::string bad = "bad \xff name";
    EXPECT_THROW(store->CreateSession("agent:ops:x", bad, "/w", ""), std::invalid_argument);
    EXPECT_THROW(store->CreateSession("agent:ops:\xc3", "n", "/w", ""), std::invalid_argument);
    EXPECT_THROW(store->CreateSession("agent:ops:y", "n", fs::path("/w/\xe2\x82"), ""), std::invalid_argument);
    EXPECT_THROW(store->RenameSession("agent:ops:ok", bad), std::invalid_argument);
    EXPECT_THROW(store->AppendText("agent:ops:ok", "user", bad), json::type_error);
    EXPECT_EQ(store->ListSessions().size(), 1u);
    EXPECT_EQ(store->ListSessions()[0].displayName, "fine");
    EXPECT_FALSE(fs::exists(dir() / (store->ListSessions()[0].sessionId + ".jsonl")));

    // Later writes are unaffected.
    store->CreateSession("agent:ops:later", "ok", "/w", "");
    ASSERT_TRUE(store->AppendText("agent:ops:ok", "user", "good ✓"));
    // The failed append did not advance the chain: the first line actually written has no parent.
    EXPECT_EQ(store->LoadHistory("agent:ops:ok", 0).at(0).parent_id, "");
    EXPECT_EQ(json::parse(ReadFile(index_path())).size(), 2u);
}

// A failed index write logs an error, throws runtime_error, drops the new session from memory and
// leaves no temporary file behind. Once a regular index file is back, the next write succeeds and
// holds only the session from before.
TEST_F(SessionKeyStoreTest, FailedIndexWriteIsLoggedAndReported) {
    auto store = Open();
    store->CreateSession("agent:ops:a", "a", "/w", "");
    const std::string text = ReadFile(index_path());
    // A directory in the index's place cannot be replaced by a file; it
    // reads as no sessions.
    fs::remove(index_path());
    fs::create_directory(index_path());
    EXPECT_THROW(store->CreateSession("agent:ops:b", "b", "/w", ""), std::runtime_error);
    EXPECT_TRUE(log_.Contains("[error] Failed to write sessions.json"));
    EXPECT_FALSE(store->GetSession("agent:ops:b"));  // not kept: the next write does not bring it back
    EXPECT_TRUE(FilesStartingWith(dir(), "sessions.json.tmp").empty());

    fs::remove(index_path());
    WriteFile(index_path(), text);
    store->RenameSession("agent:ops:a", "a2");
    const json index = json::parse(ReadFile(index_path()));
    EXPECT_EQ(index.size(), 1u);
    EXPECT_EQ(index["agent:ops:a"]["displayName"], "a2");
}

// ToJson writes members in key order and omits an empty model and an empty provider. FromJson
// throws type_error for input that is not an object and for a member of the wrong type.
TEST_F(SessionKeyStoreTest, LLMErrorMessageRoundTrip) {
    LLMErrorMessage built("gpt-4o", "HTTP 500: upstream failed", "openai", "openai-completions");
    EXPECT_EQ(DumpJson(built.ToJson()),
              R"({"api":"openai-completions","content":[],"error_message":"HTTP 500: upstream failed",)"
              R"("model":"gpt-4o","provider":"openai","role":"assistant","stop_reason":"error"})");
    LLMErrorMessage sparse("", "boom", "", "openai-completions");
    EXPECT_EQ(DumpJson(sparse.ToJson()),
              R"({"api":"openai-completions","content":[],"error_message":"boom","role":"assistant","stop_reason":"error"})");

    LLMErrorMessage read;
    read.FromJson(built.ToJson());
    EXPECT_EQ(read.api, "openai-completions");
    EXPECT_EQ(read.provider, "openai");
    EXPECT_EQ(read.model, "gpt-4o");
    EXPECT_EQ(read.error_message, "HTTP 500: upstream failed");
    EXPECT_EQ(read.stop_reason, "error");
    EXPECT_TRUE(read.content.empty());

    LLMErrorMessage wrong;
    EXPECT_THROW(wrong.FromJson(json::array()), json::type_error);
    EXPECT_THROW(wrong.FromJson(json{{"model", 5}}), json::type_error);

    // Through the store: the transcript line reads back with its four fields.
    auto store = Open();
    store->CreateSession("agent:ops:e", "e", "/w", "");
    ASSERT_TRUE(store->AppendText("agent:ops:e", "user", "hi"));
    TranscriptEntry entry;
    entry.message = std::make_shared<LLMErrorMessage>("m1", "timed out", "p1", "openai-completions");
    // AppendMessage stores a prebuilt entry; its line reads back as an LLMErrorMessage with every
    // field kept and serialises to the same JSON.
    ASSERT_TRUE(store->AppendMessage("agent:ops:e", entry));
    const auto history = store->LoadHistory("agent:ops:e", 0);
    ASSERT_EQ(history.size(), 2u);
    auto* error = dynamic_cast<LLMErrorMessage*>(history[1].message.get());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->role, "assistant");
    EXPECT_EQ(error->stop_reason, "error");
    EXPECT_EQ(error->model, "m1");
    EXPECT_EQ(error->provider, "p1");
    EXPECT_EQ(error->api, "openai-completions");
    EXPECT_EQ(error->error_message, "timed out");
    EXPECT_EQ(DumpJson(error->ToJson()), DumpJson(entry.message->ToJson()));
    // A plain answer that merely stopped with "error" stays a plain message.
    EXPECT_EQ(dynamic_cast<LLMErrorMessage*>(history[0].message.get()), nullptr);
}

// Appends from several threads (turns, cron runs, exports) chain into one
// line sequence, while other threads create and read sessions.
ORVEX_THREADED_TEST(SessionKeyStoreTest, ConcurrentAppendsFormOneChain);
// Four threads append 40 lines each while also creating sessions and reading. The 160 appends must
// form one unbroken chain, and the index must hold the shared session plus the four each thread
// creates at i = 0, 10, 20 and 30, so 1 + 4 × 4 = 17 entries.
TEST_F(SessionKeyStoreTest, ConcurrentAppendsFormOneChain) {
    auto store = Open();
    store->CreateSession("agent:ops:shared", "s", "/w", "");
    constexpr int kThreads = 4;
    constexpr int kAppends = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kAppends; ++i) {
                EXPECT_TRUE(store->AppendText("agent:ops:shared", "user", std::to_string(t) + ":" + std::to_string(i)));
                if (i % 10 == 0) store->CreateSession("agent:ops:t" + std::to_string(t) + "-" + std::to_string(i), "n", "/w", "");
                store->LoadHistory("agent:ops:shared", 5);
                store->ListSessions();
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const auto history = store->LoadHistory("agent:ops:shared", 0);
    ASSERT_EQ(history.size(), static_cast<size_t>(kThreads * kAppends));
    EXPECT_EQ(history[0].parent_id, "");
    for (size_t i = 1; i < history.size(); ++i) EXPECT_EQ(history[i].parent_id, history[i - 1].id) << i;
    EXPECT_EQ(json::parse(ReadFile(index_path())).size(), 1u + kThreads * (kAppends / 10));
}

// Reads one acknowledgement (a 32-bit step number) from a writer child;
// false once the child is gone or nothing came within the deadline.
bool ReadAck(int fd, uint32_t* step, std::chrono::milliseconds deadline) {
    // poll waits up to the deadline for data or hang-up, and a zero deadline only checks. A step
    // number can arrive split across reads, so reading continues until all four bytes are in,
    // retrying on EINTR; end of file or an error returns false.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return false;
    size_t got = 0;
    while (got < sizeof *step) {
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(step) + got, sizeof *step - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Children that write the index over and over are killed at random moments:
// whatever instant the kill lands on, the index that is left loads whole and
// holds every write the child had finished (each one acknowledged through a
// pipe once CreateSession or RenameSession returned).
TEST_F(SessionKeyStoreTest, KilledWritersNeverLeaveAnIndexThatFailsToLoad) {
    std::map<std::string, std::string> acknowledged;  // key -> display name
    {
        auto store = Open();
        // Seeds 200 sessions that every round must keep, so each rewrite in a child writes an
        // index of at least that size.
        for (int i = 0; i < 200; ++i) {
            const std::string key = "agent:ops:seed" + std::to_string(i);
            store->CreateSession(key, "seed", "/w", "");
            acknowledged[key] = "seed";
        }
    }
    // A fixed seed repeats the same kill points on every run.
    std::mt19937 random(12345);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Keys carry the round number, so each round writes keys that collide neither with earlier
        // rounds nor with the seeds.
        const auto key_of = [round](uint32_t i) { return "agent:ops:r" + std::to_string(round) + "-" + std::to_string(i); };
        int acks[2];
        ASSERT_EQ(::pipe(acks), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child opens its own store with no logger and alternates create and rename on new
        // keys. It writes step 2i after each create returns and 2i+1 after each rename returns,
        // and it ends only by the kill, or with exit code 3 if the pipe breaks.
        if (child == 0) {
            ::close(acks[0]);
            SessionManager store(dir(), nullptr, "/w");
            for (uint32_t i = 0;; ++i) {
                store.CreateSession(key_of(i), "n", "/w", "");
                uint32_t step = 2 * i;
                if (::write(acks[1], &step, sizeof step) != sizeof step) ::_exit(3);
                store.RenameSession(key_of(i), "renamed");
                step = 2 * i + 1;
                if (::write(acks[1], &step, sizeof step) != sizeof step) ::_exit(3);
            }
        }
        ::close(acks[1]);
        // The kill lands after a random number of finished writes, plus a
        // random delay, so it hits every phase of a write across the rounds.
        const uint32_t wanted = 1 + random() % 8;
        uint32_t step = 0;
        // Each ReadAck may wait up to a minute; a child that stops acknowledging ends the loop
        // early, and the count check below then fails.
        uint32_t seen = 0;
        while (seen < wanted && ReadAck(acks[0], &step, std::chrono::seconds(60))) ++seen;
        // The extra wait of up to 20 ms lets the kill land inside a later, unacknowledged write.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        ASSERT_EQ(seen, wanted) << "the writer acknowledged too few writes before its kill";
        while (ReadAck(acks[0], &step, std::chrono::milliseconds(0))) ++seen;
        ::close(acks[0]);
        // Acknowledgements sent before the kill but not yet read have just been drained without
        // waiting, and each counts as a finished write. Step s names key s / 2, which is renamed
        // when s is odd. Example: seen = 5 covers steps 0 to 4, so keys 0 and 1 are renamed, and
        // key 2 is created with the name n.
        for (uint32_t s = 0; s < seen; ++s) acknowledged[key_of(s / 2)] = s % 2 ? "renamed" : "n";

        log_.Clear();
        auto store = Open();
        ASSERT_FALSE(log_.Contains("Failed to load sessions.json"));
        std::map<std::string, std::string> loaded;
        for (const SessionEntry& entry : store->ListSessions()) loaded[entry.sessionKey] = entry.displayName;
        // Every acknowledged key must be present after the reopen; names are compared only for
        // keys whose rename was acknowledged.
        for (const auto& [key, name] : acknowledged) {
            const auto found = loaded.find(key);
            ASSERT_NE(found, loaded.end()) << key << " was acknowledged but is missing";
            // A rename that ran but was not yet acknowledged may have landed.
            if (name == "renamed") {
                EXPECT_EQ(found->second, name) << key;
            }
        }
    }
}

}  // namespace
}  // namespace orvex::legacy
