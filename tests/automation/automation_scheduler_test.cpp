/*
 * These tests check AutomationScheduler against a real SQLite Database in a temporary directory:
 * adding, lookup by id or unique prefix, updates of chosen fields, soft removal through
 * deleted_at, next-run computation and reloading from the table. They also cover the run loop,
 * which calls a job callback for each due job. The fixture creates one Database lazily, while Make
 * builds a new scheduler over it on every call, so a second Make loads whatever the first wrote.
 * Tests often insert rows with raw SQL and then call Make again to see how loading treats them.
 * Gate and Eventually keep the test thread in step with runs on the scheduler's threads.
 */
#include "automation/automation_scheduler.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/database.h"
#include "core/storage_error.h"
#include "core/utils.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A gate that runs block on until the test opens it, counting arrivals.
class Gate {
public:
    // Counts the arrival, wakes WaitForArrivals, then blocks until Open. The 60 s limit stops a
    // test that never opens the gate from hanging.
    void Arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait_for(lock, 60s, [&] { return open_; });
    }
    // Returns false if fewer than count runs arrived within limit.
    bool WaitForArrivals(int count, std::chrono::milliseconds limit = 30s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return arrived_ >= count; });
    }
    // Once open, the gate stays open, and later arrivals are counted without blocking.
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    int Arrived() {
        std::lock_guard<std::mutex> lock(mutex_);
        return arrived_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

// Polls `done` until it holds or the deadline passes.
template <typename Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = 30s) {
    // Polls every 10 ms and returns false once the deadline has passed without done holding.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Milliseconds since the epoch, the unit the checks below compare with stored columns.
int64_t Millis(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

class AutomationSchedulerTest : public ::testing::Test {
protected:
    // Created once per test, so every scheduler from Make shares one connection and file.
    std::shared_ptr<Database> Db() {
        if (!database) database = std::make_shared<Database>(dir.path() / "orvex.db", log.logger());
        return database;
    }
    std::unique_ptr<AutomationScheduler> Make(AutomationJobCallback callback = {}) {
        return std::make_unique<AutomationScheduler>(log.logger(), Db(), std::move(callback));
    }
    // One column of the automation's row as text ("NULL" for NULL).
    std::string Column(const std::string& id, const std::string& column) {
        // "missing" remains when no row has that id. The id is pasted into the SQL, so only plain
        // test ids belong here.
        std::string value = "missing";
        // The callback stores the first row's value and returns false.
        Db()->Query("SELECT " + column + " FROM automations WHERE id = '" + id + "'", [&](sqlite3_stmt* row) {
            value = sqlite3_column_type(row, 0) == SQLITE_NULL ? "NULL" : ColumnText(row, 0);
            return false;
        });
        return value;
    }

    test::TempDir dir;
    test::CaptureLogger log;
    std::shared_ptr<Database> database;
};

TEST_F(AutomationSchedulerTest, AddStoresAnActiveJobAndReloads) {
    std::string id;
    {
        auto scheduler = Make();
        const auto before = Clock::now();
        // The arguments are name, schedule, prompt, model and working directory.
        id = scheduler->AddJob("Daily", "0 9 * * *", "Summarise mail", "p/m", dir.path().string());
        const auto job = scheduler->GetJob(id);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->id.rfind("automation-", 0), 0u);
        EXPECT_EQ(job->status, "active");
        EXPECT_EQ(job->cwd, dir.path());
        EXPECT_GT(job->next_run_at, before);
        // A zero time point stands for a job that has never run, and it is stored as 0.
        EXPECT_EQ(job->last_run_at, Clock::time_point{});
        EXPECT_EQ(job->created_at, job->updated_at);
        EXPECT_TRUE(log.Contains("[info] Added automation 'Daily' (" + id + "): 0 9 * * *"));
    }
    EXPECT_EQ(Column(id, "deleted_at"), "NULL");
    EXPECT_EQ(Column(id, "last_run_at"), "0");
    log.Clear();
    // A new scheduler over the same table loads the stored job.
    auto reloaded = Make();
    const auto jobs = reloaded->ListJobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].prompt, "Summarise mail");
    EXPECT_EQ(jobs[0].model, "p/m");
    EXPECT_EQ(jobs[0].cwd, dir.path());
    EXPECT_TRUE(log.Contains("[info] Loaded 1 automations from SQLite store"));
}

TEST_F(AutomationSchedulerTest, IdsStayUniqueWithinOneMillisecondAndNeverReviveDeletedRows) {
    auto scheduler = Make();
    // Deleted rows occupy the coming milliseconds; new ids must pass them by.
    const int64_t now = NowMillis();
    // Deleted rows with ids automation-<ms> for each of the next 200 milliseconds.
    for (int64_t ms = now; ms < now + 200; ++ms) {
        Db()->Execute("INSERT INTO automations (id, name, prompt, status, schedule, created_at, updated_at, "
                      "deleted_at) VALUES ('automation-" + std::to_string(ms) + "', 'old', 'p', 'active', '* * * * *', 0, 0, 1)");
    }
    // Rebuilt so the scheduler loads with those rows present.
    scheduler = Make();
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) ids.insert(scheduler->AddJob("j", "* * * * *", "p", "", "/w"));
    EXPECT_EQ(ids.size(), 50u);
    for (const std::string& id : ids) {
        // substr(11) skips "automation-". Each new id lies past the 200 taken milliseconds, so no
        // deleted row's id is reused.
        EXPECT_GE(std::stoll(id.substr(11)), now + 200) << id;
        EXPECT_EQ(Column(id, "deleted_at"), "NULL");
    }
    EXPECT_EQ(scheduler->ListJobs().size(), 50u);
}

TEST_F(AutomationSchedulerTest, LookupByIdOrUniquePrefix) {
    auto scheduler = Make();
    // Ids written directly so that they share prefixes.
    for (const char* id : {"automation-100", "automation-1001", "automation-1002", "automation-2000"}) {
        Db()->Execute(std::string("INSERT INTO automations (id, name, prompt, status, schedule, created_at, "
                                  "updated_at) VALUES ('") + id + "', '" + id + "', 'p', 'active', '* * * * *', 0, 0)");
    }
    scheduler = Make();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},                                   // empty finds nothing
        {"automation-100", "automation-100"},       // whole id wins over longer ids it begins
        {"automation-100", "automation-100"},
        {"automation-1001", "automation-1001"},
        {"automation-2", "automation-2000"},        // unique prefix
        {"automation-10", ""},                      // three candidates
        {"automation-", ""},
        {"automation-3", ""},
        {"automation-20001", ""},
    };
    for (const auto& [arg, expected] : cases) {
        const auto job = scheduler->GetJob(arg);
        EXPECT_EQ(job ? job->id : "", expected) << arg;
    }
    EXPECT_FALSE(scheduler->UpdateJob("", {}));
    EXPECT_FALSE(scheduler->RemoveJob(""));
    // An ambiguous prefix removes nothing, while a unique prefix removes its job by setting
    // deleted_at.
    EXPECT_FALSE(scheduler->RemoveJob("automation-10"));
    EXPECT_TRUE(scheduler->RemoveJob("automation-2"));
    EXPECT_NE(Column("automation-2000", "deleted_at"), "NULL");
    EXPECT_EQ(scheduler->ListJobs().size(), 3u);
}

TEST_F(AutomationSchedulerTest, UpdateAppliesPresentFieldsOnly) {
    auto scheduler = Make();
    const std::string id = scheduler->AddJob("n", "0 9 * * *", "p", "m", "/w");
    const auto original = *scheduler->GetJob(id);

    // The sleep gives the update a later millisecond, so updated_at must grow.
    std::this_thread::sleep_for(5ms);
    log.Clear();
    // An update with no changes still bumps updated_at and leaves next_run_at alone.
    EXPECT_TRUE(scheduler->UpdateJob(id, {}));
    auto job = *scheduler->GetJob(id);
    EXPECT_GT(job.updated_at, original.updated_at);
    EXPECT_EQ(job.name, "n");
    EXPECT_EQ(job.next_run_at, original.next_run_at);
    EXPECT_EQ(Column(id, "updated_at"), std::to_string(job.updated_at));
    EXPECT_TRUE(log.Contains("[info] Updated automation '" + id + "'"));

    AutomationJobChanges disable;
    disable.enabled = false;
    disable.prompt = "";
    disable.workspace_dir = "/elsewhere";
    // With one job, dropping the last character still leaves a unique prefix.
    EXPECT_TRUE(scheduler->UpdateJob(id.substr(0, id.size() - 1), disable));
    job = *scheduler->GetJob(id);
    EXPECT_EQ(job.status, "inactive");
    EXPECT_EQ(job.prompt, "");
    EXPECT_EQ(job.cwd, "/elsewhere");
    EXPECT_EQ(job.next_run_at, original.next_run_at);  // disabling keeps it
    EXPECT_EQ(Column(id, "status"), "inactive");

    // Enabling recomputes from now; a new schedule too.
    AutomationJobChanges enable;
    enable.enabled = true;
    enable.schedule = "* * * * * *";
    const auto before = Clock::now();
    EXPECT_TRUE(scheduler->UpdateJob(id, enable));
    const auto after = Clock::now();
    job = *scheduler->GetJob(id);
    EXPECT_EQ(job.status, "active");
    EXPECT_GT(job.next_run_at, before);
    // With a job due every second, the recomputed time lies within a second of the update.
    EXPECT_LE(job.next_run_at, after + 1s);
    EXPECT_FALSE(scheduler->UpdateJob("automation-none", enable));
}

TEST_F(AutomationSchedulerTest, InvalidScheduleIsLoggedAndRunsHourly) {
    auto scheduler = Make();
    // t is set on a whole second.
    const Clock::time_point t = Clock::time_point(std::chrono::seconds(1'700'000'000));
    for (const std::string schedule : {"", "not a cron", "61 * * * * *"}) {
        log.Clear();
        // An invalid expression is logged and falls back to one hour after t.
        EXPECT_EQ(scheduler->compute_next_run(schedule, t), t + 1h) << schedule;
        EXPECT_TRUE(log.Contains("[error] Invalid cron expression '" + schedule + "': ")) << schedule;
    }
    // Never matching: an hour later, without a log line.
    log.Clear();
    // February 30 never occurs: the result is the same hourly fallback, but nothing is logged.
    EXPECT_EQ(scheduler->compute_next_run("0 0 0 30 2 *", t), t + 1h);
    EXPECT_EQ(log.Lines().size(), 0u);
    // The fraction of t's second is dropped, and t's own second never matches.
    EXPECT_EQ(scheduler->compute_next_run("* * * * * *", t + 999ms), t + 1s);

    // A bad schedule does not stop the add.
    const std::string id = scheduler->AddJob("bad", "nonsense", "p", "", "/w");
    EXPECT_TRUE(scheduler->GetJob(id));
}

TEST_F(AutomationSchedulerTest, StoredRunTimesLoadAsTheyAre) {
    Make();
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"automation-1", "NULL"}, {"automation-2", "0"}, {"automation-3", "-5"}, {"automation-4", "4102444800000"}};
    for (const auto& [id, next] : rows) {
        Db()->Execute("INSERT INTO automations (id, name, prompt, status, schedule, next_run_at, last_run_at, cwd, "
                      "model, created_at, updated_at) VALUES ('" + id + "', 'n', 'p', 'active', '* * * * *', " + next +
                      ", NULL, '/w', NULL, 1, 2)");
    }
    auto scheduler = Make();
    for (const auto& [id, next] : rows) {
        const auto job = scheduler->GetJob(id);
        ASSERT_TRUE(job) << id;
        // NULL, zero and negative times all load as the zero time point, while the positive value
        // loads unchanged.
        EXPECT_EQ(Millis(job->next_run_at), next == "4102444800000" ? 4102444800000 : 0) << id;
        EXPECT_EQ(job->last_run_at, Clock::time_point{});
        // A NULL model loads as "".
        EXPECT_EQ(job->model, "");
    }
    // Saving a soft-deleted job's id again revives the row.
    ASSERT_TRUE(scheduler->RemoveJob("automation-1"));
    EXPECT_NE(Column("automation-1", "deleted_at"), "NULL");
    // Clearing deleted_at by hand brings the job back on the next load, giving 4 jobs.
    Db()->Execute("UPDATE automations SET deleted_at = NULL WHERE id = 'automation-1'");
    EXPECT_EQ(Make()->ListJobs().size(), 4u);
}

TEST_F(AutomationSchedulerTest, FailedStorageChangesNothing) {
    auto scheduler = Make();
    const std::string kept = scheduler->AddJob("kept", "* * * * *", "p", "", "/w");
    // A trigger makes every later write of the table fail.
    Db()->Execute("CREATE TRIGGER no_insert BEFORE INSERT ON automations BEGIN SELECT RAISE(ABORT, 'blocked'); END");
    Db()->Execute("CREATE TRIGGER no_update BEFORE UPDATE ON automations BEGIN SELECT RAISE(ABORT, 'blocked'); END");
    // The failed add throws StorageError and leaves the in-memory list unchanged.
    EXPECT_THROW(scheduler->AddJob("lost", "* * * * *", "p", "", "/w"), StorageError);
    EXPECT_EQ(scheduler->ListJobs().size(), 1u);
    // A failed remove keeps the job, and a failed update keeps both its memory copy and its row.
    EXPECT_THROW(scheduler->RemoveJob(kept), StorageError);
    EXPECT_TRUE(scheduler->GetJob(kept));
    AutomationJobChanges rename;
    rename.name = "renamed";
    EXPECT_THROW(scheduler->UpdateJob(kept, rename), StorageError);
    EXPECT_EQ(scheduler->GetJob(kept)->name, "kept");
    EXPECT_EQ(Column(kept, "name"), "kept");
}

// Two schedulers over one table, as two contexts or processes have them,
// with one job due every second: each slot runs in one of them. Slots are
// the whole seconds after the job was added up to the last scheduler's stop.
ORVEX_THREADED_TEST(AutomationSchedulerTest, TwoSchedulersRunEachSlotOnce);
TEST_F(AutomationSchedulerTest, TwoSchedulersRunEachSlotOnce) {
    std::atomic<int> runs{0};
    auto first = Make([&](const AutomationJob&) { ++runs; });
    // A second connection to the same file, as another context would hold.
    auto other_database = std::make_shared<Database>(dir.path() / "orvex.db", log.logger());
    AutomationScheduler second(log.logger(), other_database, [&](const AutomationJob&) { ++runs; });
    const int64_t added_at = NowMillis();
    const std::string id = first->AddJob("every second", "* * * * * *", "p", "", "/w");
    first->Start();
    second.Start();
    // Wait for at least four runs across both schedulers.
    ASSERT_TRUE(Eventually([&] { return runs.load() >= 4; }, 60s));
    first->Stop();
    second.Stop();
    const int64_t stopped_at = NowMillis();
    // At most one run per whole-second slot. Example: added at 10.400 s and stopped at 15.100 s
    // gives 15 - 10 = 5 slots, so at most 5 runs in total.
    EXPECT_LE(runs.load(), stopped_at / 1000 - added_at / 1000);
    // Both know where the schedule stands.
    EXPECT_EQ(Millis(first->GetJob(id)->next_run_at), Millis(second.GetJob(id)->next_run_at));
}

ORVEX_THREADED_TEST(AutomationSchedulerTest, DueJobsOfAPassRunInParallelAndThePassWaitsForAll);
TEST_F(AutomationSchedulerTest, DueJobsOfAPassRunInParallelAndThePassWaitsForAll) {
    Gate all_in;     // every run of the first pass waits here until all four are in
    Gate slow_gate;  // then the slow run stays until the test lets it go
    std::atomic<int> quick_runs{0};
    // All four runs meet at all_in, so the test knows they share one pass. After that the slow run
    // blocks at slow_gate.
    auto scheduler = Make([&](const AutomationJob& job) {
        all_in.Arrive();
        if (job.name == "slow") {
            slow_gate.Arrive();
        } else {
            ++quick_runs;
        }
    });
    scheduler->AddJob("slow", "* * * * * *", "p", "", "/w");
    for (int i = 0; i < 3; ++i) scheduler->AddJob("quick", "* * * * * *", "p", "", "/w");
    // The adds may straddle a second, giving the jobs different first
    // times: start once every one of them is due, so the first pass has all four.
    Clock::time_point last_due{};
    // The latest first due time among the jobs.
    for (const AutomationJob& job : scheduler->ListJobs()) last_due = std::max(last_due, job.next_run_at);
    while (Clock::now() <= last_due) std::this_thread::sleep_for(10ms);
    scheduler->Start();
    // All four runs are inside the callback together.
    ASSERT_TRUE(all_in.WaitForArrivals(4));
    all_in.Open();
    ASSERT_TRUE(slow_gate.WaitForArrivals(1));
    ASSERT_TRUE(Eventually([&] { return quick_runs.load() == 3; }));
    // While the slow run of the pass goes on, no other run starts, though
    // every job is due each second.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(quick_runs.load(), 3);
    slow_gate.Open();
    // Once the slow run ends, the next pass runs the quick jobs again.
    ASSERT_TRUE(Eventually([&] { return quick_runs.load() >= 6; }));
    scheduler->Stop();
    EXPECT_FALSE(scheduler->IsRunning());

    // Each job ran, its next run lies after its last, and last_run_at was written to the row in
    // milliseconds.
    for (const AutomationJob& job : scheduler->ListJobs()) {
        EXPECT_GT(job.last_run_at, Clock::time_point{});
        EXPECT_GT(job.next_run_at, job.last_run_at);
        EXPECT_EQ(Column(job.id, "last_run_at"), std::to_string(Millis(job.last_run_at)));
    }
}

ORVEX_THREADED_TEST(AutomationSchedulerTest, InactiveJobsNeverRunAndCallbackFailuresAreLogged);
TEST_F(AutomationSchedulerTest, InactiveJobsNeverRunAndCallbackFailuresAreLogged) {
    std::atomic<int> runs{0};
    auto scheduler = Make([&](const AutomationJob& job) {
        ++runs;
        if (job.name == "throws") throw std::runtime_error("boom");
    });
    const std::string off = scheduler->AddJob("off", "* * * * * *", "p", "", "/w");
    AutomationJobChanges disable;
    disable.enabled = false;
    // The disabled job stays inactive, so it must never run.
    scheduler->UpdateJob(off, disable);
    const std::string throws = scheduler->AddJob("throws", "* * * * * *", "p", "", "/w");
    scheduler->Start();
    // Only the throwing job can run, so two runs means it was rescheduled after it threw.
    ASSERT_TRUE(Eventually([&] { return runs.load() >= 2; }));
    scheduler->Stop();
    EXPECT_EQ(scheduler->GetJob(off)->last_run_at, Clock::time_point{});
    EXPECT_GT(scheduler->GetJob(throws)->last_run_at, Clock::time_point{});  // still rescheduled
    EXPECT_TRUE(log.Contains("[error] Automation job failed during parallel execution: boom"));
}

ORVEX_THREADED_TEST(AutomationSchedulerTest, JobRemovedDuringItsRunIsNotWrittenBack);
TEST_F(AutomationSchedulerTest, JobRemovedDuringItsRunIsNotWrittenBack) {
    Gate gate;
    auto scheduler = Make([&](const AutomationJob&) { gate.Arrive(); });
    const std::string id = scheduler->AddJob("r", "* * * * * *", "p", "", "/w");
    scheduler->Start();
    // The run is now blocked inside the callback.
    ASSERT_TRUE(gate.WaitForArrivals(1));
    // The job is removed while its run is in progress.
    ASSERT_TRUE(scheduler->RemoveJob(id));
    gate.Open();
    scheduler->Stop();
    // When the run ends, it does not write the job back, so memory, the row and a fresh load all
    // keep it removed.
    EXPECT_TRUE(scheduler->ListJobs().empty());
    EXPECT_NE(Column(id, "deleted_at"), "NULL");
    EXPECT_TRUE(Make()->ListJobs().empty());
}

ORVEX_THREADED_TEST(AutomationSchedulerTest, PastDueJobRunsOnceInTheFirstPassAfterStart);
TEST_F(AutomationSchedulerTest, PastDueJobRunsOnceInTheFirstPassAfterStart) {
    // Making a scheduler first sets up the table before the raw insert.
    Make();
    // next_run_at of 1000 ms is long past, and the cron expression matches only midnight on
    // January 1.
    Db()->Execute("INSERT INTO automations (id, name, prompt, status, schedule, next_run_at, last_run_at, cwd, "
                  "model, created_at, updated_at) VALUES ('automation-5', 'n', 'p', 'active', '0 0 0 1 1 *', "
                  "1000, 0, '/w', '', 1, 2)");
    std::atomic<int> runs{0};
    auto scheduler = Make([&](const AutomationJob&) { ++runs; });
    scheduler->Start();
    ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
    // A further 300 ms shows no second run, since the recomputed time lies far ahead.
    std::this_thread::sleep_for(300ms);
    scheduler->Stop();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_GT(scheduler->GetJob("automation-5")->next_run_at, Clock::now());
}

ORVEX_THREADED_TEST(AutomationSchedulerTest, StopStopsRunsInFlightAndWaitsForThem);
TEST_F(AutomationSchedulerTest, StopStopsRunsInFlightAndWaitsForThem) {
    std::mutex mutex;
    std::condition_variable cv;
    std::set<std::string> stopped;
    std::atomic<bool> run_ended{false};
    Gate started;
    auto scheduler = Make([&](const AutomationJob& job) {
        // Records this run's session id, which Stop hands to the stopper.
        AutomationScheduler::NoteRunSession("session-" + job.name);
        started.Arrive();
        // Like a turn waiting for the user: ends only when its session is stopped.
        std::unique_lock<std::mutex> lock(mutex);
        // Blocks until the stopper receives this run's session, with a 20 s limit.
        cv.wait_for(lock, 20s, [&] { return stopped.count("session-" + job.name) > 0; });
        std::this_thread::sleep_for(200ms);
        run_ended = true;
    });
    // Stop calls this with each noted session id of runs in flight.
    scheduler->SetRunStopper([&](const std::string& session_id) {
        std::lock_guard<std::mutex> lock(mutex);
        stopped.insert(session_id);
        cv.notify_all();
    });
    scheduler->AddJob("a", "* * * * * *", "p", "", "/w");
    // Opened before Start, so Arrive only counts the run and never blocks it.
    started.Open();
    scheduler->Start();
    ASSERT_TRUE(started.WaitForArrivals(1));
    const auto before = std::chrono::steady_clock::now();
    scheduler->Stop();
    // Stop returned only after the callback finished, including its 200 ms sleep.
    EXPECT_TRUE(run_ended.load());
    // Far below the callback's 20 s limit, so the stopper ended the run rather than the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
    EXPECT_EQ(stopped.count("session-a"), 1u);
    EXPECT_FALSE(scheduler->IsRunning());
    // Start and Stop again work; Stop on a stopped scheduler does nothing.
    scheduler->Stop();
    scheduler->Start();
    scheduler->Start();
    EXPECT_TRUE(scheduler->IsRunning());
}

ORVEX_THREADED_TEST(AutomationSchedulerTest, StopFromInsideARunFailsInsteadOfDeadlocking);
TEST_F(AutomationSchedulerTest, StopFromInsideARunFailsInsteadOfDeadlocking) {
    std::atomic<int> outcome{0};
    // Set after Make and before Start, so the callback sees the scheduler.
    AutomationScheduler* self = nullptr;
    auto scheduler = Make([&](const AutomationJob&) {
        try {
            // Stop called on a run's own thread throws std::system_error with
            // resource_deadlock_would_occur (outcome 2). Outcome 1 means it returned, and 3 means
            // it threw some other code.
            self->Stop();
            outcome = 1;
        } catch (const std::system_error& e) {
            outcome = e.code() == std::errc::resource_deadlock_would_occur ? 2 : 3;
        }
        // Start from a run of a running scheduler asks for what is so.
        self->Start();
    });
    self = scheduler.get();
    scheduler->AddJob("a", "* * * * * *", "p", "", "/w");
    scheduler->Start();
    ASSERT_TRUE(Eventually([&] { return outcome.load() != 0; }));
    EXPECT_EQ(outcome.load(), 2);
    // From the test thread, Stop ends the scheduler normally.
    scheduler->Stop();
}

TEST_F(AutomationSchedulerTest, DefaultNameKeepsWholeUtf8Characters) {
    EXPECT_EQ(DefaultAutomationName("short"), "short");
    // Names are capped at 40 bytes.
    EXPECT_EQ(DefaultAutomationName(std::string(100, 'x')), std::string(40, 'x'));
    // 39 ASCII bytes and then a 3-byte character across the 40-byte cut.
    const std::string straddling = std::string(39, 'a') + "\xe6\x97\xa5" + "tail";
    // The 40-byte cut falls inside the character at bytes 39 to 41, so the whole character is
    // dropped.
    EXPECT_EQ(DefaultAutomationName(straddling), std::string(39, 'a'));
    const std::string fits = std::string(37, 'a') + "\xe6\x97\xa5" + "tail";
    // 37 + 3 = 40 bytes, so the character fits exactly and the tail is cut.
    EXPECT_EQ(DefaultAutomationName(fits), std::string(37, 'a') + "\xe6\x97\xa5");
}

}  // namespace
}  // namespace orvex
