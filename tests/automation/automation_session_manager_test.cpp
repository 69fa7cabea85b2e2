/*
 * Tests the layer that links sessions to the automations that ran them, using a real database in a
 * temporary directory. The fixture builds one Database, SessionManager and AutomationScheduler
 * that share a logger, and each call to Make constructs a fresh manager over them. Constructing a
 * manager loads the stored run mappings and repairs run sessions left "working", so the tests set
 * up rows first and then construct a manager to observe the result. The cases cover recording and
 * lookup, listing, removal by automation, repair on restart, and whether loading in parallel
 * ranges matches a single pass.
 */
#include "automation/automation_session_manager.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "automation/automation_scheduler.h"
#include "core/database.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

class AutomationSessionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        database = std::make_shared<Database>(dir.path() / "orvex.db", log.logger());
        sessions = std::make_shared<SessionManager>(log.logger(), database, dir.path());
        scheduler = std::make_unique<AutomationScheduler>(log.logger(), database, nullptr);
    }
    // Each call builds a new manager whose constructor loads mappings and repairs sessions, so the
    // order of Make calls against the rows matters; reads defaults to a value-initialised
    // ParallelReads.
    std::unique_ptr<AutomationSessionManager> Make(Database::ParallelReads reads = {}) {
        return std::make_unique<AutomationSessionManager>(log.logger(), database, sessions, reads);
    }
    // Returns column 0 of the row the callback sees, or -1 if the query yields no row; the
    // callback returns false after storing that value.
    int64_t Count(const std::string& sql) {
        int64_t n = -1;
        database->Query(sql, [&](sqlite3_stmt* row) {
            n = sqlite3_column_int64(row, 0);
            return false;
        });
        return n;
    }

    test::TempDir dir;
    test::CaptureLogger log;
    std::shared_ptr<Database> database;
    std::shared_ptr<SessionManager> sessions;
    std::unique_ptr<AutomationScheduler> scheduler;
};

TEST_F(AutomationSessionManagerTest, RecordsRunsAndListsTheirSessions) {
    auto manager = Make();
    const std::string a = scheduler->AddJob("a", "0 9 * * *", "p", "", dir.path().string());
    const std::string b = scheduler->AddJob("b", "0 9 * * *", "p", "", dir.path().string());
    const SessionInfo s1 = sessions->CreateSession("a", dir.path());
    const SessionInfo s2 = sessions->CreateSession("b", dir.path());
    const SessionInfo plain = sessions->CreateSession("plain", dir.path());
    manager->RecordAutomationRun(s1.id, a);
    manager->RecordAutomationRun(s2.id, b);

    EXPECT_EQ(manager->GetAutomationIdForSession(s1.id), a);
    EXPECT_EQ(manager->GetAutomationIdForSession(plain.id), "");
    EXPECT_EQ(manager->GetAutomationIdForSession("unknown"), "");
    // The LIKE pattern requires "run-" followed by a fixed number of single characters; equal
    // created_at and updated_at show the rows were never updated, and 2 is one row per
    // RecordAutomationRun call above.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM automation_runs WHERE thread_id LIKE 'run-________________' "
                    "AND created_at = updated_at AND created_at > 0"),
              2);

    // Only s1 and s2 have recorded runs, so the session named plain is absent and the listing has
    // two entries.
    auto listed = manager->ListAutomationSessions();
    ASSERT_EQ(listed.size(), 2u);
    for (const AutomationSessionInfo& info : listed) {
        EXPECT_EQ(info.automation_id, info.id == s1.id ? a : b);
        EXPECT_EQ(info.cwd, dir.path());
        EXPECT_EQ(info.status, "pending");
    }

    // A removed automation's sessions leave the listing and the map.
    ASSERT_TRUE(scheduler->RemoveJob(a));
    // The scheduler's removal alone does not clear the manager's in-memory map; this call does,
    // and it returns the number of sessions it dropped.
    EXPECT_EQ(manager->RemoveSessionsOfAutomation(a), 1u);
    EXPECT_TRUE(log.Contains("[info] Deleted automation " + a + " from memory, 1 session(s) removed"));
    // An unknown automation removes nothing and returns 0, yet it still writes the info log line.
    EXPECT_EQ(manager->RemoveSessionsOfAutomation("automation-none"), 0u);
    EXPECT_TRUE(log.Contains("[info] Deleted automation automation-none from memory, 0 session(s) removed"));
    EXPECT_EQ(manager->GetAutomationIdForSession(s1.id), "");
    listed = manager->ListAutomationSessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, s2.id);

    // A deleted session leaves the listing too.
    sessions->DeleteSession(s2.id);
    // The listing leaves out sessions whose rows are gone, even while their automation is still
    // live.
    EXPECT_TRUE(manager->ListAutomationSessions().empty());
}

TEST_F(AutomationSessionManagerTest, ConstructionLoadsLiveRunsAndRepairsWorkingSessions) {
    const std::string live = scheduler->AddJob("live", "0 9 * * *", "p", "", dir.path().string());
    const std::string gone = scheduler->AddJob("gone", "0 9 * * *", "p", "", dir.path().string());
    const SessionInfo working = sessions->CreateSession("w", dir.path());
    const SessionInfo done = sessions->CreateSession("d", dir.path());
    const SessionInfo of_gone = sessions->CreateSession("g", dir.path());
    {
        // This manager is destroyed at the closing brace, so the runs it records are read back
        // only from the database by the manager built below.
        auto manager = Make();
        manager->RecordAutomationRun(working.id, live);
        manager->RecordAutomationRun(done.id, live);
        manager->RecordAutomationRun(of_gone.id, gone);
        // A run can be recorded for a session id that has no session row.
        manager->RecordAutomationRun("session-without-row", live);
    }
    sessions->UpdateSessionStatus(working.id, "working");
    sessions->UpdateSessionStatus(done.id, "completed");
    sessions->UpdateSessionStatus(of_gone.id, "working");
    ASSERT_TRUE(scheduler->RemoveJob(gone));

    log.Clear();
    // This construction performs the repair: both run sessions left "working" become "failed",
    // including one whose automation was removed.
    auto manager = Make();
    EXPECT_EQ(sessions->GetSession(working.id)->status, "failed");
    EXPECT_EQ(sessions->GetSession(done.id)->status, "completed");
    // Not mapped (its automation is removed), yet its cut-short run ends too.
    EXPECT_EQ(sessions->GetSession(of_gone.id)->status, "failed");
    EXPECT_EQ(log.Count("was still working after restart"), 2u);
    for (const std::string& id : {working.id, of_gone.id}) {
        EXPECT_TRUE(log.Contains("[warning] Automation session " + id +
                                 " was still working after restart; marking as failed"));
    }
    // The three mappings are working, done and session-without-row, all for live; of_gone is
    // skipped because its automation was removed.
    EXPECT_TRUE(log.Contains("[info] Loaded 3 automation-run mappings"));
    EXPECT_EQ(manager->GetAutomationIdForSession(of_gone.id), "");
    EXPECT_EQ(manager->GetAutomationIdForSession(working.id), live);

    // A second construction finds nothing left to repair.
    log.Clear();
    // The first repair persisted "failed", so no session is still "working" and nothing is logged.
    Make();
    EXPECT_EQ(log.Count("was still working after restart"), 0u);
}

// With every automation removed nothing is mapped, and a run cut short must
// still not leave its session "working" for good.
TEST_F(AutomationSessionManagerTest, RepairsRunsOfRemovedAutomationsWhenNoneIsLeft) {
    const std::string gone = scheduler->AddJob("gone", "0 9 * * *", "p", "", dir.path().string());
    const SessionInfo run = sessions->CreateSession("r", dir.path());
    const SessionInfo plain = sessions->CreateSession("plain", dir.path());
    Make()->RecordAutomationRun(run.id, gone);
    sessions->UpdateSessionStatus(run.id, "working");
    // This session has no run row, so the repair on construction must leave it alone.
    sessions->UpdateSessionStatus(plain.id, "working");  // not a run: not ours to repair
    ASSERT_TRUE(scheduler->RemoveJob(gone));

    log.Clear();
    auto manager = Make();
    EXPECT_EQ(sessions->GetSession(run.id)->status, "failed");
    EXPECT_EQ(sessions->GetSession(plain.id)->status, "working");
    EXPECT_EQ(log.Count("was still working after restart"), 1u);
    // Zero mappings load because the only run belongs to a removed automation, yet that run's
    // session is still repaired.
    EXPECT_TRUE(log.Contains("[info] Loaded 0 automation-run mappings"));
    EXPECT_EQ(manager->GetAutomationIdForSession(run.id), "");
}

TEST_F(AutomationSessionManagerTest, FreshDatabaseLoadsNothingQuietly) {
    test::TempDir other;
    test::CaptureLogger quiet;
    auto db = std::make_shared<Database>(other.path() / "fresh.db", quiet.logger());
    auto fresh_sessions = std::make_shared<SessionManager>(quiet.logger(), db, other.path());
    quiet.Clear();
    // Constructed without a reads argument, over a database that has never held a run.
    AutomationSessionManager manager(quiet.logger(), db, fresh_sessions);
    EXPECT_EQ(quiet.Count("[warning]"), 0u);
    EXPECT_TRUE(quiet.Contains("[info] Loaded 0 automation-run mappings"));
}

// Loaded and listed in several ranges at once (one row per range at the
// least), the runs and sessions come out as one pass would give them:
// deleted sessions, removed automations' runs and sessions without runs
// left out wherever the range boundaries fall, and a session's later run
// winning over an earlier one in another range.
ORVEX_THREADED_TEST(AutomationSessionManagerTest, RangesLoadAndListAsOnePass);
TEST_F(AutomationSessionManagerTest, RangesLoadAndListAsOnePass) {
    const std::string a = scheduler->AddJob("a", "0 9 * * *", "p", "", dir.path().string());
    const std::string b = scheduler->AddJob("b", "0 9 * * *", "p", "", dir.path().string());
    const std::string gone = scheduler->AddJob("gone", "0 9 * * *", "p", "", dir.path().string());
    std::vector<std::string> ids;
    // Forty sessions make several rows fall into each of the four ranges.
    for (int i = 0; i < 40; ++i) ids.push_back(sessions->CreateSession("t" + std::to_string(i), dir.path()).id);
    std::map<std::string, std::string> expected;  // session -> automation
    {
        auto recorder = Make();
        for (int i = 0; i < 40; ++i) {
            if (i % 10 != 9) recorder->RecordAutomationRun(ids[i], i % 2 ? b : a);  // every tenth without a run
        }
        // Sessions run by the removed automation only, or after or before
        // a run of a live one.
        for (int i : {19, 29, 10, 13}) recorder->RecordAutomationRun(ids[i], gone);
        recorder->RecordAutomationRun(ids[13], a);  // after the removed automation's run
        recorder->RecordAutomationRun(ids[2], b);   // a later run of the first sessions
        recorder->RecordAutomationRun("session-without-row", a);
    }
    ASSERT_TRUE(scheduler->RemoveJob(gone));
    // Deleting 7 and 30 removes sessions that do have live runs, so they must be left out of the
    // listing.
    sessions->DeleteSession(ids[7]);
    sessions->DeleteSession(ids[30]);
    for (int i = 0; i < 40; ++i) {
        if (i % 10 != 9) expected[ids[i]] = i % 2 ? b : a;
    }
    expected.erase(ids[19]);
    expected.erase(ids[29]);
    expected[ids[13]] = a;  // ids[10] keeps its earlier, live run's automation
    expected[ids[2]] = b;
    expected.erase(ids[7]);
    expected.erase(ids[30]);

    // The {1, 1} manager is the single-pass reference and the {4, 1} manager is the one expected
    // to use four ranges.
    auto one_pass = Make({1, 1});
    auto ranged = Make({4, 1});
    for (const std::string& id : ids) {
        EXPECT_EQ(ranged->GetAutomationIdForSession(id), one_pass->GetAutomationIdForSession(id)) << id;
    }
    // SessionCount includes session-without-row, which has a mapping but no session row.
    EXPECT_EQ(ranged->SessionCount(), one_pass->SessionCount());
    // A mapping whose session has no row still resolves, even though the listing below leaves it
    // out.
    EXPECT_EQ(ranged->GetAutomationIdForSession("session-without-row"), a);

    // Built by walking ids, so the expected listing follows session creation order.
    std::vector<std::pair<std::string, std::string>> want;  // in creation order
    for (const std::string& id : ids) {
        if (expected.count(id)) want.emplace_back(id, expected[id]);
    }
    for (const auto* manager : {one_pass.get(), ranged.get()}) {
        std::vector<std::pair<std::string, std::string>> got;
        for (const AutomationSessionInfo& info : manager->ListAutomationSessions()) {
            got.emplace_back(info.id, info.automation_id);
        }
        EXPECT_EQ(got, want);
    }
    std::mutex mutex;  // ranges run on threads of their own
    std::set<size_t> ranges;
    ranged->VisitAutomationSessions([&](size_t range, const AutomationSessionRow&) {
        std::lock_guard<std::mutex> lock(mutex);
        ranges.insert(range);
    });
    // Four distinct range indices show that every range held at least one row.
    EXPECT_EQ(ranges.size(), 4u);
}

}  // namespace
}  // namespace orvex
