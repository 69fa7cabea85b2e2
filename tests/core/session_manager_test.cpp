/*
 * Tests SessionManager, which keeps session rows in a SQLite table through Database and writes
 * each session's messages as JSON lines under projects/<workspace folder name>, with subagent
 * transcripts in a subagents folder below the parent's id. The fixture's Open builds a fresh
 * Database and manager over the same file on every call, so another Open stands in for a restart
 * or for a second connection. The tests cover the migration of an older table, soft deletion that
 * keeps both the row and the transcript, failures that must leave no session, and shared text
 * values. They also check that appends from many threads or managers form one parent_id chain.
 */
#include "core/session_manager.h"

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "capi/context.h"
#include "core/database.h"
#include "core/storage_error.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs the sqlite3 command-line program on the file; returns its output.
SessionChanges ModelChange(std::string model) {
    // Sets only model; the other optional fields stay unset, so UpdateSession leaves them as they
    // were.
    SessionChanges changes;
    changes.model = std::move(model);
    return changes;
}

SessionChanges ExpertChange(std::string expert_id) {
    SessionChanges changes;
    changes.expert_id = std::move(expert_id);
    return changes;
}

// Script and output files sit beside the database and are overwritten on each call; stderr is
// merged in, so an SQL error shows up in the returned text.
std::string Sqlite3Cli(const fs::path& db, const std::string& sql) {
    const fs::path script = db.parent_path() / "script.sql";
    const fs::path output = db.parent_path() / "script.out";
    std::ofstream(script) << sql;
    const std::string command =
        "sqlite3 '" + db.string() + "' < '" + script.string() + "' > '" + output.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << sql;
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SessionManagerTest : public ::testing::Test {
protected:
    // Each call replaces database with a new connection; earlier managers keep their own
    // shared_ptr to the old one and stay usable beside the new.
    std::shared_ptr<SessionManager> Open() {
        database = std::make_shared<Database>(dir.path() / "orvex.db", log.logger());
        return std::make_shared<SessionManager>(log.logger(), database, dir.path());
    }

    test::TempDir dir;
    test::CaptureLogger log;
    std::shared_ptr<Database> database;
};

TEST(SessionManagerNames, WorkspaceFolderName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\a\\proj", "proj"}, {"D:\\proj", "proj"},      {"C:\\", "default"},    {"C:\\a\\proj\\", "default"},
        {"/home/u/ws", "ws"},    {"/home/u/ws/", "default"}, {"/", "default"},      {"", "default"},
        {".", "default"},        {"..", "default"},          {"a/..", "default"},   {"../../..", "default"},
        {"/x/y/../z", "z"},      {"C:/mixed\\sep/dir", "dir"}, {"/w/./n/.", "default"}, {"rel/w\xc3\xa9", "w\xc3\xa9"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(SessionManager::WorkspaceFolderName(path), name) << path;

    // Accepted ids are not empty and are neither . nor .., and contain no separator of either
    // kind.
    for (const char* id : {"3f2a0c1e-0000-4000-8000-00000000abcd", "agent-0a1b2c3d", "plain"}) {
        EXPECT_TRUE(SessionManager::IsPlainId(id)) << id;
    }
    for (const char* id : {"", ".", "..", "../x", "a/b", "a\\b"}) EXPECT_FALSE(SessionManager::IsPlainId(id)) << id;
}

TEST_F(SessionManagerTest, OldSchemaGainsColumnsAndRowsLoad) {
    const fs::path db = dir.path() / "orvex.db";
    // An older table without model and expert_id, holding one row of each kind the loader must
    // handle: plain, NULL title with empty status, soft-deleted, and an id that would leave the
    // transcript folder.
    Sqlite3Cli(db, R"(
CREATE TABLE sessions (id TEXT PRIMARY KEY, cwd TEXT NOT NULL, title TEXT,
  status TEXT NOT NULL DEFAULT 'pending', created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, deleted_at INTEGER);
INSERT INTO sessions VALUES ('s-old', '/w/alpha', 'Old one', 'completed', 10, 30, NULL);
INSERT INTO sessions VALUES ('s-empty', '/w/alpha', NULL, '', 11, 20, NULL);
INSERT INTO sessions VALUES ('s-gone', '/w/alpha', 'Gone', 'failed', 12, 40, 41);
INSERT INTO sessions VALUES ('../escape', '/w/alpha', 'Evil', 'pending', 13, 50, NULL);
)");
    // Opening runs the migration: both columns are added, and the existing four rows have NULL in
    // them.
    auto sessions = Open();

    const std::string columns = Sqlite3Cli(db, "SELECT name FROM pragma_table_info('sessions');");
    EXPECT_NE(columns.find("\nexpert_id\n"), std::string::npos) << columns;
    EXPECT_NE(columns.find("\nmodel\n"), std::string::npos) << columns;
    EXPECT_EQ(Sqlite3Cli(db, "SELECT count(*) FROM sessions WHERE model IS NULL AND expert_id IS NULL;"), "4\n");

    // Only two rows load: the soft-deleted one is left out, and ../escape is skipped with a
    // warning.
    auto list = sessions->ListSessions();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "s-old");
    EXPECT_EQ(list[0].title, "Old one");
    EXPECT_EQ(list[0].status, "completed");
    EXPECT_EQ(list[0].model, "");
    EXPECT_EQ(list[0].cwd, fs::path("/w/alpha"));
    EXPECT_EQ(list[1].id, "s-empty");
    // An empty status in the row loads as pending, and a NULL title as an empty string.
    EXPECT_EQ(list[1].status, "pending");
    EXPECT_EQ(list[1].title, "");
    EXPECT_TRUE(log.Contains("[warning] Skipping session with unusable id: ../escape"));
    EXPECT_TRUE(log.Contains("[info] Loaded 2 sessions from SQLite"));
    // No transcript is made for the skipped id.
    EXPECT_FALSE(fs::exists(dir.path() / "projects" / "escape.jsonl"));

    // Migrating again is a no-op.
    sessions.reset();
    EXPECT_EQ(Open()->ListSessions().size(), 2u);
}

TEST_F(SessionManagerTest, LifecycleSurvivesRestart) {
    auto sessions = Open();
    const SessionInfo a = sessions->CreateSession("First", "C:\\a\\proj");
    const SessionInfo b = sessions->CreateSession("", "D:\\proj");
    // 36 characters, the length of a hyphenated UUID.
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_EQ(a.status, "pending");
    EXPECT_EQ(a.created_at, a.updated_at);
    EXPECT_TRUE(log.Contains("[info] Created new session: " + a.id));
    // Both workspaces end in "proj": one folder, one file each.
    const fs::path folder = dir.path() / "projects" / "proj";
    // The transcript is <id>.jsonl inside the folder named by WorkspaceFolderName.
    EXPECT_EQ(sessions->GetMessageStore(a.id)->transcript_path(a.id), folder / (a.id + ".jsonl"));
    EXPECT_EQ(sessions->GetMessageStore(b.id)->directory(), folder);

    sessions->AppendTextMessage(b.id, "user", "hello");  // moves b's update time, in memory
    // The pause makes a's later updates carry a timestamp strictly greater than its creation,
    // which list[0].updated_at checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    sessions->UpdateSessionTitle(a.id, "Renamed");
    sessions->UpdateSession(a.id, ModelChange("openai/gpt"));
    sessions->UpdateSession(a.id, ExpertChange("exp-1"));
    sessions->UpdateSessionStatus(a.id, "completed");
    sessions->UpdateSessionStatus("unknown", "completed");  // silently ignored
    auto list = sessions->ListSessions();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, a.id);
    EXPECT_GT(list[0].updated_at, a.updated_at);

    sessions->DeleteSession(b.id);
    EXPECT_TRUE(log.Contains("[info] Deleted session: " + b.id));
    // Deleting the same session twice only logs a warning.
    sessions->DeleteSession(b.id);
    EXPECT_TRUE(log.Contains("[warning] Cannot delete non-existent session: " + b.id));
    EXPECT_FALSE(sessions->GetSession(b.id));
    // A deleted session gives no history through the manager, although its transcript stays on
    // disk.
    EXPECT_TRUE(sessions->LoadHistory(b.id, 0).empty());

    // Both the manager and the fixture's database are dropped, so the reopen starts from a fresh
    // connection.
    sessions.reset();
    database.reset();
    sessions = Open();
    list = sessions->ListSessions();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, a.id);
    EXPECT_EQ(list[0].title, "Renamed");
    EXPECT_EQ(list[0].model, "openai/gpt");
    EXPECT_EQ(list[0].expert_id, "exp-1");
    EXPECT_EQ(list[0].status, "completed");
    EXPECT_EQ(list[0].cwd, fs::path("C:\\a\\proj"));
    // The deleted row and transcript stay.
    EXPECT_EQ(Sqlite3Cli(dir.path() / "orvex.db",
                         "SELECT deleted_at = updated_at AND deleted_at > 0 FROM sessions WHERE id = '" + b.id + "';"),
              "1\n");
    EXPECT_TRUE(fs::exists(folder / (b.id + ".jsonl")));
}

// Changes saved together touch only the fields they carry, and reach the row.
TEST_F(SessionManagerTest, ChangesSavedTogetherLeaveOtherFields) {
    auto sessions = Open();
    const SessionInfo a = sessions->CreateSession("a", "/w/a");
    struct Case {
        SessionChanges changes;
        const char* model;
        const char* expert;
        const char* status;
    };
    // The fields of each SessionChanges are model, expert_id and status, in that order;
    // std::nullopt leaves a field alone, an empty string clears it, and each expectation carries
    // on from the case before.
    const std::vector<Case> cases = {
        {{"openai/m1", "exp-1", "working"}, "openai/m1", "exp-1", "working"},
        {{std::nullopt, std::nullopt, "completed"}, "openai/m1", "exp-1", "completed"},
        {{"openai/m2", std::nullopt, std::nullopt}, "openai/m2", "exp-1", "completed"},
        {{std::nullopt, "", "failed"}, "openai/m2", "", "failed"},
        {{}, "openai/m2", "", "failed"},
    };
    for (const Case& c : cases) {
        sessions->UpdateSession(a.id, c.changes);
        sessions->UpdateSession("unknown", c.changes);  // ignored
        // Each check reads from the live manager and from a fresh Open, so the change must be in
        // the row, not only in memory.
        for (const auto& info : {sessions->GetSession(a.id), Open()->GetSession(a.id)}) {
            ASSERT_TRUE(info);
            EXPECT_EQ(info->model, c.model);
            EXPECT_EQ(info->expert_id, c.expert);
            EXPECT_EQ(info->status, c.status);
            EXPECT_EQ(info->title, "a");
        }
    }
}

// Sessions keep their workspace, model, expert id and status once per
// distinct text; a change or a deletion of one session must never reach
// another that shared the text, nor a text that later takes a freed place.
TEST_F(SessionManagerTest, SharedTextsStayWithEachSession) {
    auto sessions = Open();
    const SessionInfo a = sessions->CreateSession("a", "/w/shared");
    const SessionInfo b = sessions->CreateSession("b", "/w/shared");
    const SessionInfo c = sessions->CreateSession("c", "/w/alone");
    // a and b share a workspace and, for a while, a model text; c's workspace loses its last
    // holder, and d's expert id equals a status text; each session must still read back only its
    // own values.
    sessions->UpdateSession(a.id, ModelChange("openai/m1"));
    sessions->UpdateSession(b.id, ModelChange("openai/m1"));
    sessions->UpdateSession(a.id, ModelChange("openai/m2"));
    sessions->UpdateSessionStatus(b.id, "working");
    sessions->DeleteSession(c.id);  // the last holder of "/w/alone"
    const SessionInfo d = sessions->CreateSession("d", "/w/other");
    sessions->UpdateSession(d.id, ExpertChange("pending"));  // the same text as a status

    const auto expect = [&](const std::string& id, const char* cwd, const char* model, const char* status,
                            const char* expert) {
        const auto info = sessions->GetSession(id);
        ASSERT_TRUE(info) << id;
        EXPECT_EQ(info->cwd, fs::path(cwd)) << id;
        EXPECT_EQ(info->model, model) << id;
        EXPECT_EQ(info->status, status) << id;
        EXPECT_EQ(info->expert_id, expert) << id;
    };
    expect(a.id, "/w/shared", "openai/m2", "pending", "");
    expect(b.id, "/w/shared", "openai/m1", "working", "");
    expect(d.id, "/w/other", "", "pending", "pending");

    std::map<std::string, std::string> listed;
    // Keyed by id, so the map does not depend on the order of the visit.
    sessions->VisitSessions([&](const SessionView& view) {
        listed[std::string(view.id)] = view.cwd.string() + "|" + std::string(view.model) + "|" +
                                       std::string(view.status) + "|" + std::string(view.title);
    });
    EXPECT_EQ(listed, (std::map<std::string, std::string>{{a.id, "/w/shared|openai/m2|pending|a"},
                                                          {b.id, "/w/shared|openai/m1|working|b"},
                                                          {d.id, "/w/other||pending|d"}}));

    // Deleting the other holders of shared texts must leave b's workspace, model, status and
    // transcript folder intact.
    sessions->DeleteSession(a.id);
    sessions->DeleteSession(d.id);
    expect(b.id, "/w/shared", "openai/m1", "working", "");
    EXPECT_EQ(sessions->GetMessageStore(b.id)->directory(), dir.path() / "projects" / "shared");
}

TEST_F(SessionManagerTest, SubagentSessions) {
    auto sessions = Open();
    const SessionInfo parent = sessions->CreateSession("p", "/w/proj");
    // The subagent's folder comes from its own workspace (place), then the parent's id, then
    // subagents.
    const SessionInfo child = sessions->CreateSubagentSession(parent.id, "child", "/other/place");
    // "agent-" plus eight characters, 14 in all.
    EXPECT_EQ(child.id.rfind("agent-", 0), 0u);
    EXPECT_EQ(child.id.size(), 14u);
    EXPECT_EQ(child.status, "running");
    const fs::path child_dir = dir.path() / "projects" / "place" / parent.id / "subagents";
    EXPECT_TRUE(log.Contains("Created subagent session: " + child.id + " (parent=" + parent.id + ", dir=" +
                             child_dir.string() + ")"));
    EXPECT_EQ(sessions->GetMessageStore(child.id)->directory(), child_dir);

    // A subagent cannot be a parent: the grandchild gets an empty id, and the error names the
    // child as not found.
    const SessionInfo grandchild = sessions->CreateSubagentSession(child.id, "x", "/w");
    EXPECT_TRUE(grandchild.id.empty());
    EXPECT_TRUE(log.Contains("[error] Cannot create subagent session: parent session '" + child.id + "' not found"));

    ASSERT_TRUE(sessions->GetSession(child.id));
    sessions->UpdateSessionStatus(child.id, "completed");
    EXPECT_EQ(sessions->GetSession(child.id)->status, "completed");
    sessions->AppendTextMessage(child.id, "user", "task");
    EXPECT_EQ(sessions->LoadHistory(child.id, 0).size(), 1u);
    // Subagent sessions are not listed and get no row, so both counts still hold the parent alone.
    EXPECT_EQ(sessions->ListSessions().size(), 1u);
    EXPECT_EQ(Sqlite3Cli(dir.path() / "orvex.db", "SELECT count(*) FROM sessions;"), "1\n");

    sessions->DeleteSession(child.id);
    EXPECT_TRUE(log.Contains("[info] Deleted subagent session: " + child.id));
    EXPECT_FALSE(sessions->GetSession(child.id));
}

TEST_F(SessionManagerTest, AppendToUnknownSessionWritesNothing) {
    auto sessions = Open();
    // Nothing is created on disk for an unknown id, not even the projects folder.
    sessions->AppendTextMessage("nope", "user", "x");
    EXPECT_TRUE(log.Contains("[error] Session not found: nope"));
    EXPECT_FALSE(fs::exists(dir.path() / "projects"));
}

TEST_F(SessionManagerTest, FailedCreationLeavesNoSession) {
    auto sessions = Open();
    // No transcript folder can be made under a regular file.
    std::ofstream(dir.path() / "projects") << "file";
    // The filesystem error propagates, and the session is not kept.
    EXPECT_THROW(sessions->CreateSession("t", "/w/a"), fs::filesystem_error);
    EXPECT_TRUE(sessions->ListSessions().empty());
    fs::remove(dir.path() / "projects");

    // No row can be written.
    database->Execute("CREATE TRIGGER no_insert BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT, 'blocked'); END");
    EXPECT_THROW(sessions->CreateSession("t", "/w/a"), StorageError);
    EXPECT_TRUE(sessions->ListSessions().empty());
    EXPECT_TRUE(log.Contains("blocked | SQL: INSERT INTO sessions"));
}

ORVEX_THREADED_TEST(SessionManagerTest, ConcurrentAppendsFormOneChain);
TEST_F(SessionManagerTest, ConcurrentAppendsFormOneChain) {
    auto sessions = Open();
    const SessionInfo s = sessions->CreateSession("busy", "/w/busy");
    // 8 threads of 40 appends each give 320 lines, with a LoadHistory on every tenth append to
    // compete for the same transcript.
    constexpr int kThreads = 8;
    constexpr int kPerThread = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                sessions->AppendTextMessage(s.id, i % 2 ? "assistant" : "user",
                                            "thread " + std::to_string(t) + " message " + std::to_string(i));
                if (i % 10 == 0) sessions->LoadHistory(s.id, 5);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::ifstream in(sessions->GetMessageStore(s.id)->transcript_path(s.id));
    std::string parent;
    std::set<std::string> ids;
    int count = 0;
    // Each parent_id must name the line before it, starting from an empty one, and all ids must
    // differ, so no two appends took the same parent.
    for (std::string line; std::getline(in, line); ++count) {
        const json entry = json::parse(line);  // every line whole
        EXPECT_EQ(entry["parent_id"], parent);
        parent = entry["id"];
        ids.insert(parent);
    }
    EXPECT_EQ(count, kThreads * kPerThread);
    EXPECT_EQ(ids.size(), static_cast<size_t>(count));
}

ORVEX_THREADED_TEST(SessionManagerTest, StatusUpdateWaitsForAnotherConnectionsWriteLock);
TEST_F(SessionManagerTest, StatusUpdateWaitsForAnotherConnectionsWriteLock) {
    auto sessions = Open();
    const SessionInfo s = sessions->CreateSession("locked", "/w/l");

    sqlite3* other = nullptr;
    // A separate raw connection takes the write lock with BEGIN IMMEDIATE and holds it for 300 ms
    // while the manager's update waits.
    ASSERT_EQ(sqlite3_open((dir.path() / "orvex.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE sessions SET title = 'other';", nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::thread writer([&] { sessions->UpdateSessionStatus(s.id, "working"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    writer.join();
    sqlite3_close(other);

    // The update must wait for the lock instead of failing with "database is locked".
    EXPECT_FALSE(log.Contains("database is locked"));
    // The other connection's title stays: only the status was written.
    EXPECT_EQ(Sqlite3Cli(dir.path() / "orvex.db", "SELECT status, title FROM sessions;"), "working|other\n");
}

// Two managers over one file, as two contexts or processes have them: each
// sees the other's changes and never writes back what it read earlier.
TEST_F(SessionManagerTest, ChangesOfAnotherConnectionStand) {
    auto first = Open();
    // A second Database and manager over the same file, independent of the fixture's.
    auto other_database = std::make_shared<Database>(dir.path() / "orvex.db", log.logger());
    auto second = std::make_shared<SessionManager>(log.logger(), other_database, dir.path());
    const SessionInfo kept = first->CreateSession("kept", "/w/a");
    const SessionInfo gone = first->CreateSession("gone", "/w/a");
    ASSERT_TRUE(second->GetSession(kept.id));
    ASSERT_EQ(second->ListSessions().size(), 2u);

    ASSERT_TRUE(first->UpdateSessionTitle(kept.id, "renamed"));
    first->DeleteSession(gone.id);
    // The second one still held the old title and the deleted session.
    EXPECT_TRUE(second->UpdateSession(kept.id, {"openai/m", std::nullopt, "working"}));
    EXPECT_FALSE(second->GetSession(gone.id));
    // Updates to a session deleted through the other manager return false and do not bring it
    // back.
    EXPECT_FALSE(second->UpdateSessionStatus(gone.id, "completed"));
    EXPECT_FALSE(second->UpdateSessionTitle(gone.id, "back"));
    const SessionInfo added = second->CreateSession("added", "/w/b");

    for (const auto& manager : {first, second, Open()}) {
        const auto list = manager->ListSessions();
        ASSERT_EQ(list.size(), 2u);
        const auto info = manager->GetSession(kept.id);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->title, "renamed");
        EXPECT_EQ(info->status, "working");
        EXPECT_EQ(info->model, "openai/m");
        EXPECT_TRUE(manager->GetSession(added.id));
        EXPECT_FALSE(manager->GetSession(gone.id));
    }
    EXPECT_EQ(Sqlite3Cli(dir.path() / "orvex.db",
                         "SELECT deleted_at IS NOT NULL, status FROM sessions WHERE id = '" + gone.id + "';"),
              "1|pending\n");

    // Turns taking turns in one session: each entry follows the one before,
    // whoever wrote it.
    first->AppendTextMessage(kept.id, "user", "one");
    // The chain crosses managers, so each append must follow the entry the other manager wrote,
    // not only the last one it wrote itself.
    second->AppendTextMessage(kept.id, "assistant", "two");
    first->AppendTextMessage(kept.id, "user", "three");
    const auto history = second->LoadHistory(kept.id, 0);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[1].parent_id, history[0].id);
    EXPECT_EQ(history[2].parent_id, history[1].id);
}

ORVEX_THREADED_SUITE(SessionRestart);
TEST(SessionRestart, ChainContinuesAfterFreeAndInit) {
    test::TempDir dir;
    const std::string base = (dir.path() / "base").string();
    std::string id;
    std::string last_id;
    {
        orvex_context* ctx = orvex_init(base.c_str(), nullptr, nullptr);
        ASSERT_NE(ctx, nullptr);
        // session_manager is the manager orvex_init builds over base.
        id = ctx->session_manager->CreateSession("r", dir.path() / "ws").id;
        ctx->session_manager->AppendTextMessage(id, "user", "one");
        ctx->session_manager->AppendTextMessage(id, "assistant", "two");
        // LoadHistory with a limit of 1 gives the latest entry, so this is the id of "two".
        last_id = ctx->session_manager->LoadHistory(id, 1).at(0).id;
        ASSERT_EQ(orvex_free(ctx), ORVEX_OK);
    }
    orvex_context* ctx = orvex_init(base.c_str(), nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    ctx->session_manager->AppendTextMessage(id, "user", "three");
    auto history = ctx->session_manager->LoadHistory(id, 0);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[1].parent_id, history[0].id);
    // "three" must take "two", read back after the restart, as its parent.
    EXPECT_EQ(history[2].parent_id, last_id);
    EXPECT_EQ(orvex_free(ctx), ORVEX_OK);
}

}  // namespace
}  // namespace orvex
