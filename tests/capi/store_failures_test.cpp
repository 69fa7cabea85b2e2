// Stores that cannot be written or read: a full disk, a read-only disk, a
// database another connection keeps locked, a transcript that cannot be
// read. Each export returns the error its header gives, and after a restart
// the store holds exactly what was acknowledged.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/json_util.h"
#include "orvex_c.h"
#include "support/scoped_tmpfs.h"
#include "support/scripted_llm_server.h"
#include "support/sdk_host.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Everything a host can read back of the store.
struct StoreView {
    json sessions;
    json automations;
    std::map<std::string, json> histories;

    bool operator==(const StoreView& other) const {
        return sessions == other.sessions && automations == other.automations && histories == other.histories;
    }
};

std::string Taken(char* text) {
    std::string out = text ? text : "";
    orvex_free_string(text);
    return out;
}

StoreView View(orvex_context* ctx) {
    StoreView view;
    char* text = nullptr;
    EXPECT_EQ(orvex_session_list(ctx, &text), ORVEX_OK);
    view.sessions = json::parse(Taken(text));
    EXPECT_EQ(orvex_automation_list(ctx, &text), ORVEX_OK);
    view.automations = json::parse(Taken(text));
    for (const json& session : view.sessions["sessions"]) {
        const std::string id = session["sessionId"];
        EXPECT_EQ(orvex_session_get_history(ctx, id.c_str(), 0, &text), ORVEX_OK);
        view.histories[id] = json::parse(Taken(text));
    }
    return view;
}

std::string StatusOf(const StoreView& view, const std::string& session) {
    for (const json& listed : view.sessions["sessions"]) {
        if (listed["sessionId"] == session) return listed["status"];
    }
    return "";
}

ORVEX_THREADED_SUITE(StoreFailuresTest);
class StoreFailuresTest : public ::testing::Test {
protected:
    orvex_context* Open() {
        orvex_context* ctx = orvex_init(base.c_str(), nullptr, nullptr);
        if (ctx) test::ConfigureScriptedModels(ctx, server.BaseUrl(), {"m"});
        return ctx;
    }
    void Restart() {
        ASSERT_EQ(orvex_free(ctx), ORVEX_OK);
        ctx = Open();
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        if (ctx) orvex_free(ctx);
    }

    // Every write an export makes, each expected to fail with its header's
    // error; the store must not change.
    void ExpectEveryWriteRefused(const std::string& session, const std::string& other, const std::string& job) {
        const StoreView before = View(ctx);
        char* id = nullptr;
        EXPECT_EQ(orvex_session_create(ctx, "refused", nullptr, &id), ORVEX_ERR_SESSION);
        EXPECT_EQ(id, nullptr);
        EXPECT_EQ(orvex_session_rename(ctx, session.c_str(), "refused"), ORVEX_ERR_SESSION);
        EXPECT_EQ(orvex_session_destroy(ctx, other.c_str()), ORVEX_ERR_SESSION);
        // The session cannot take the turn: nothing of it runs or is stored.
        EXPECT_EQ(test::ProcessMessage(ctx, session, "refused", "openai/m").rc, ORVEX_ERR_SESSION);
        EXPECT_EQ(orvex_automation_add(ctx, "refused", "0 0 9 * * *", "p", nullptr, "ws", &id), ORVEX_ERR_INTERNAL);
        EXPECT_EQ(id, nullptr);
        EXPECT_EQ(orvex_automation_update(ctx, job.c_str(), "refused", nullptr, nullptr, nullptr, nullptr, false),
                  ORVEX_ERR_INTERNAL);
        EXPECT_EQ(orvex_automation_remove(ctx, job.c_str()), ORVEX_ERR_INTERNAL);
        EXPECT_TRUE(View(ctx) == before);
    }

    test::TempDir dir;
    fs::path base = dir.path() / "disk" / "base";
    test::ScriptedLlmServer server;
    orvex_context* ctx = nullptr;
};

TEST_F(StoreFailuresTest, FullReadOnlyAndLockedStoresReportEveryWrite) {
    test::ScopedTmpfs disk(dir.path() / "disk", 8 << 20);
    ORVEX_REQUIRE_TMPFS(disk);
    // Transcripts on a disk of their own, to fill it while the database has room.
    test::ScopedTmpfs transcripts(base / "projects", 4 << 20);
    ORVEX_REQUIRE_TMPFS(transcripts);
    server.SetFallback(test::chat::StreamText("done"));

    ctx = Open();
    ASSERT_NE(ctx, nullptr);
    const std::string s = test::CreateSession(ctx, "S");
    const std::string t = test::CreateSession(ctx, "T");
    ASSERT_EQ(test::ProcessMessage(ctx, s, "hi", "openai/m").status, "complete");
    char* id = nullptr;
    ASSERT_EQ(orvex_automation_add(ctx, "job", "0 0 9 * * *", "p", nullptr, "ws", &id), ORVEX_OK);
    const std::string job = Taken(id);

    // No room for the turn's user message: the turn ends "error", saying why,
    // and the session is marked failed.
    ASSERT_TRUE(transcripts.Fill());
    test::TurnOutcome turn = test::ProcessMessage(ctx, t, "hi", "openai/m");
    EXPECT_EQ(turn.rc, ORVEX_OK);
    EXPECT_EQ(turn.status, "error");
    EXPECT_NE(turn.text.find("No space left on device"), std::string::npos) << turn.text;
    StoreView view = View(ctx);
    EXPECT_EQ(view.histories[t], json::array());
    EXPECT_EQ(StatusOf(view, t), "failed");
    transcripts.Free();

    // Room for the user message but not for the answer: the answer is not
    // stored (nor any part of its line), and agent.message_end says why.
    std::ofstream(base / "projects" / "reserve") << std::string(64 << 10, 'r');
    ASSERT_TRUE(transcripts.Fill());
    fs::remove(base / "projects" / "reserve");
    server.Enqueue(test::chat::StreamText(std::string(512 << 10, 'a')));
    test::EventRecorder events;
    events.Install(ctx);
    turn = test::ProcessMessage(ctx, t, "hi", "openai/m");
    EXPECT_EQ(turn.rc, ORVEX_OK);
    EXPECT_EQ(turn.status, "error");
    EXPECT_NE(turn.text.find("No space left on device"), std::string::npos) << turn.text;
    const auto end = events.WaitFor([](const auto& e) { return e.type == "agent.message_end"; });
    ASSERT_TRUE(end);
    EXPECT_EQ(end->data["error"], turn.text);
    transcripts.Free();
    view = View(ctx);
    ASSERT_EQ(view.histories[t].size(), 1u);
    EXPECT_EQ(view.histories[t][0]["message"]["role"], "user");
    EXPECT_EQ(StatusOf(view, t), "failed");
    // The transcript still takes whole lines.
    ASSERT_EQ(test::ProcessMessage(ctx, t, "again", "openai/m").status, "complete");
    const StoreView acknowledged = View(ctx);
    ASSERT_EQ(acknowledged.histories.at(t).size(), 3u);

    // A full disk under the database.
    ASSERT_TRUE(disk.Fill());
    ExpectEveryWriteRefused(s, t, job);
    disk.Free();

    // A read-only disk: the database opens for reading only. (A mount with
    // the database open for writing cannot be made read-only.)
    ASSERT_EQ(orvex_free(ctx), ORVEX_OK);
    ctx = nullptr;
    ASSERT_TRUE(disk.SetReadOnly(true));
    ctx = Open();
    ASSERT_NE(ctx, nullptr);
    ExpectEveryWriteRefused(s, t, job);
    ASSERT_EQ(orvex_free(ctx), ORVEX_OK);
    ctx = nullptr;
    ASSERT_TRUE(disk.SetReadOnly(false));

    ctx = Open();
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(View(ctx) == acknowledged);
}

TEST_F(StoreFailuresTest, ADatabaseLockedPastTheBusyTimeOutRefusesWrites) {
    ctx = Open();
    ASSERT_NE(ctx, nullptr);
    const std::string s = test::CreateSession(ctx, "S");
    const std::string t = test::CreateSession(ctx, "T");
    char* id = nullptr;
    ASSERT_EQ(orvex_automation_add(ctx, "job", "0 0 9 * * *", "p", nullptr, "ws", &id), ORVEX_OK);
    const std::string job = Taken(id);
    const StoreView acknowledged = View(ctx);

    // Another connection holds the write lock until every write gave up.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((base / "orvex.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(orvex_session_rename(ctx, s.c_str(), "refused"), ORVEX_ERR_SESSION);
    EXPECT_EQ(orvex_session_destroy(ctx, t.c_str()), ORVEX_ERR_SESSION);
    EXPECT_EQ(test::ProcessMessage(ctx, s, "refused", "openai/m").rc, ORVEX_ERR_SESSION);
    EXPECT_EQ(orvex_automation_update(ctx, job.c_str(), "refused", nullptr, nullptr, nullptr, nullptr, true),
              ORVEX_ERR_INTERNAL);
    EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    Restart();
    EXPECT_TRUE(View(ctx) == acknowledged);
}

TEST_F(StoreFailuresTest, HistoryOfATranscriptThatCannotBeReadIsAnError) {
    ctx = Open();
    ASSERT_NE(ctx, nullptr);
    server.SetFallback(test::chat::StreamText("done"));
    const std::string s = test::CreateSession(ctx, "S");
    char* text = nullptr;
    // No transcript yet: an empty history.
    ASSERT_EQ(orvex_session_get_history(ctx, s.c_str(), 0, &text), ORVEX_OK);
    EXPECT_EQ(Taken(text), "[]");
    ASSERT_EQ(test::ProcessMessage(ctx, s, "hi", "openai/m").status, "complete");

    // Something that is no file stands in for the transcript.
    const fs::path transcript = base / "projects" / "workspace" / (s + ".jsonl");
    ASSERT_TRUE(fs::remove(transcript));
    fs::create_directory(transcript);
    for (int limit : {0, 2}) {
        text = nullptr;
        EXPECT_EQ(orvex_session_get_history(ctx, s.c_str(), limit, &text), ORVEX_ERR_SESSION) << limit;
        EXPECT_EQ(text, nullptr);
    }
    // A turn would go on without its history: it does not run.
    EXPECT_EQ(test::ProcessMessage(ctx, s, "hi", "openai/m").rc, ORVEX_ERR_SESSION);
}

}  // namespace
}  // namespace orvex
