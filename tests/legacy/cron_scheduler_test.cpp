// The cron scheduler's thread under a hand-moved clock. Test names contain
// "Scheduler" so that the ThreadSanitizer pass of scripts/test runs them.
#include "legacy/cron_scheduler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "manual_cron_clock.h"
#include "support/capture_logger.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"
#include "support/write_file.h"

namespace orvex::legacy {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using std::chrono::minutes;

// Turns a UTC text such as "2026-03-10T10:05:00Z" into a time point through test::Utc, so times
// are written as they are expected to print.
Clock::time_point At(const std::string& utc) { return Clock::time_point(std::chrono::seconds(test::Utc(utc))); }
std::string Text(Clock::time_point t) { return format_utc_time(t); }

struct RecordedRun {
    std::string name;
    std::thread::id thread;
    // Taken from the manual clock inside the callback, so a run that moves the clock shows where
    // each run began.
    Clock::time_point at;  // the clock when the run began
};

class CronSchedulerTest : public ::testing::Test {
protected:
    void Make(const std::string& path = "") {
        // With an empty path the tests never read a file; those that check cron.json pass its
        // path.
        scheduler = std::make_shared<CronScheduler>(log.logger(), path, clock);
    }
    // Starts the thread with a callback that records each run (and calls
    // `during` inside it, when set).
    void StartRecording(std::function<void(const CronJob&)> during = nullptr) {
        // Each run is recorded under runs_mutex and during is called after the lock is released,
        // so during can call back into the scheduler without holding it.
        scheduler->Start([this, during](const CronJob& job) {
            {
                std::lock_guard<std::mutex> lock(runs_mutex);
                runs.push_back({job.name, std::this_thread::get_id(), clock->Now()});
            }
            if (during) during(job);
        });
    }
    std::vector<std::string> RunNames() {
        std::lock_guard<std::mutex> lock(runs_mutex);
        std::vector<std::string> names;
        for (const RecordedRun& run : runs) names.push_back(run.name);
        return names;
    }
    // Moves the clock and waits for the pass it causes to end.
    Clock::time_point AdvanceTo(const std::string& utc) {
        // The sleep count is read before the clock moves, so a pass that ends at once is still
        // counted; the returned time is what the thread then sleeps until.
        const int sleeps = clock->Sleeps();
        clock->Set(At(utc));
        return clock->WaitForSleep(sleeps + 1);
    }
    // Makes a change while the thread sleeps and waits for the pass it wakes.
    void AfterWake(const std::function<void()>& change) {
        // Same counting as AdvanceTo: the change wakes the sleeping thread, and the wait ends at
        // the sleep after that pass.
        const int sleeps = clock->Sleeps();
        change();
        clock->WaitForSleep(sleeps + 1);
    }
    std::string FileText() const { return (dir.path() / "cron.json").string(); }
    std::string ReadFile() const {
        std::ifstream in(dir.path() / "cron.json");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool HasLine(const std::string& line) {
        for (const std::string& l : log.Lines()) {
            if (l == line) return true;
        }
        return false;
    }
    void TearDown() override {
        // Stopping first keeps the scheduler's thread from running past the fixture's members.
        if (scheduler) scheduler->Stop();
    }

    // The time zone is fixed to UTC, so cron fields match the UTC times the tests write; the clock
    // starts at 10:02:30.
    test::ScopedTimeZone zone{"UTC0"};
    test::TempDir dir;
    test::CaptureLogger log;
    std::shared_ptr<test::ManualCronClock> clock =
        std::make_shared<test::ManualCronClock>(At("2026-03-10T10:02:30Z"));
    std::shared_ptr<CronScheduler> scheduler;
    std::mutex runs_mutex;
    std::vector<RecordedRun> runs;
};

ORVEX_THREADED_TEST(CronSchedulerTest, DueJobsRunInListOrderOnOneThread);
TEST_F(CronSchedulerTest, DueJobsRunInListOrderOnOneThread) {
    Make();
    const std::string a = scheduler->AddJob("A", "*/5 * * * *", "a", "main", "", {});
    scheduler->AddJob("B", "*/5 * * * *", "b", "main", "", {});
    scheduler->AddJob("C", "0 * * * *", "c", "main", "", {});
    EXPECT_EQ(Text(scheduler->GetJob(a)->nextRun), "2026-03-10T10:05:00Z");
    StartRecording();
    // Nothing due: it sleeps until the earliest next run.
    EXPECT_EQ(Text(clock->WaitForSleep(1)), "2026-03-10T10:05:00Z");
    EXPECT_TRUE(runs.empty());

    EXPECT_EQ(Text(AdvanceTo("2026-03-10T10:05:00Z")), "2026-03-10T10:10:00Z");
    EXPECT_EQ(RunNames(), (std::vector<std::string>{"A", "B"}));
    // The 10:10 to 10:55 runs of A and B are not made up: one pass at 11:00 runs A, B and C once
    // each, in the order they were added.
    AdvanceTo("2026-03-10T11:00:00Z");
    EXPECT_EQ(RunNames(), (std::vector<std::string>{"A", "B", "A", "B", "C"}));
    // All runs happen on one thread, which is not the test's.
    for (const RecordedRun& run : runs) EXPECT_NE(run.thread, std::this_thread::get_id());
    for (const RecordedRun& run : runs) EXPECT_EQ(run.thread, runs[0].thread);
    const CronJob job = *scheduler->GetJob(a);
    EXPECT_EQ(Text(job.lastRun), "2026-03-10T11:00:00Z");
    EXPECT_EQ(Text(job.nextRun), "2026-03-10T11:05:00Z");
}

ORVEX_THREADED_TEST(CronSchedulerTest, RunLongerThanItsIntervalRunsOnceMoreAtOnce);
TEST_F(CronSchedulerTest, RunLongerThanItsIntervalRunsOnceMoreAtOnce) {
    Make();
    scheduler->AddJob("slow", "*/5 * * * *", "m", "main", "", {});
    bool first = true;
    StartRecording([&](const CronJob&) {
        // The callback moves the clock seven minutes, so the first run ends at 10:12.
        if (first) clock->Advance(minutes(7));  // a seven-minute run
        first = false;
    });
    clock->WaitForSleep(1);
    clock->Set(At("2026-03-10T10:05:00Z"));
    // The next time, 10:10, came from the pass start and is past when the run
    // ends at 10:12: the following pass runs it again, once.
    EXPECT_EQ(Text(clock->WaitForSleep(3)), "2026-03-10T10:15:00Z");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(Text(runs[0].at), "2026-03-10T10:05:00Z");
    EXPECT_EQ(Text(runs[1].at), "2026-03-10T10:12:00Z");
}

ORVEX_THREADED_TEST(CronSchedulerTest, StopFromTheCronThreadFailsButEndsTheThread);
TEST_F(CronSchedulerTest, StopFromTheCronThreadFailsButEndsTheThread) {
    Make();
    scheduler->AddJob("stopper", "*/5 * * * *", "m", "main", "", {});
    std::error_code stop_error;
    StartRecording([&](const CronJob&) {
        try {
            // Stop called on the scheduler's own thread cannot join itself and throws
            // resource_deadlock_would_occur, yet the thread still ends.
            scheduler->Stop();
        } catch (const std::system_error& e) {
            stop_error = e.code();
        }
    });
    clock->WaitForSleep(1);
    clock->Set(At("2026-03-10T10:05:00Z"));
    // Polls for up to 20 seconds, a deadline the restart below also shares.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (scheduler->IsRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(scheduler->IsRunning());
    // This Stop comes from the test thread and joins the ended thread.
    scheduler->Stop();  // joins from here
    EXPECT_EQ(stop_error, std::errc::resource_deadlock_would_occur);
    EXPECT_EQ(runs.size(), 1u);

    // Started again with a new callback, it runs the job at its next time.
    std::atomic<int> again{0};
    // Start after a stop takes the new callback, which runs the job at 10:10.
    scheduler->Start([&](const CronJob&) { ++again; });
    clock->Set(At("2026-03-10T10:10:00Z"));
    while (again.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(again.load(), 1);
}

ORVEX_THREADED_TEST(CronSchedulerTest, StartWhileRunningKeepsTheFirstCallback);
TEST_F(CronSchedulerTest, StartWhileRunningKeepsTheFirstCallback) {
    Make();
    scheduler->AddJob("j", "*/5 * * * *", "m", "main", "", {});
    StartRecording();
    bool second_called = false;
    // A second Start while the thread runs is ignored; only the first callback sees the run.
    scheduler->Start([&](const CronJob&) { second_called = true; });
    clock->WaitForSleep(1);
    AdvanceTo("2026-03-10T10:05:00Z");
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_FALSE(second_called);
}

ORVEX_THREADED_TEST(CronSchedulerTest, DisabledJobsKeepTheirTimeAndEnablingRecomputesIt);
TEST_F(CronSchedulerTest, DisabledJobsKeepTheirTimeAndEnablingRecomputesIt) {
    Make(FileText());
    const std::string id = scheduler->AddJob("j", "*/5 * * * *", "m", "main", "", {});
    StartRecording();
    clock->WaitForSleep(1);
    // An eight-character prefix of the id is enough to find the job, and the log names the full
    // id.
    AfterWake([&] { ASSERT_TRUE(scheduler->SetEnabled(id.substr(0, 8), false)); });
    EXPECT_TRUE(HasLine("[info] Disabled cron job '" + id + "'"));
    // Nothing enabled: the thread sleeps a day, so no pass comes at 10:06.
    clock->Set(At("2026-03-10T10:06:00Z"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(runs.empty());
    // Disabling keeps the old next run, and the file records enabled as false.
    EXPECT_EQ(Text(scheduler->GetJob(id)->nextRun), "2026-03-10T10:05:00Z");
    EXPECT_EQ(nlohmann::json::parse(ReadFile())[0]["enabled"], false);

    clock->Set(At("2026-03-10T10:07:00Z"));
    // Enabling at 10:07 recomputes the next run from then, 10:10, instead of running the missed
    // 10:05.
    AfterWake([&] { ASSERT_TRUE(scheduler->SetEnabled(id, true)); });
    EXPECT_TRUE(runs.empty());  // due while disabled: not made up
    EXPECT_EQ(Text(scheduler->GetJob(id)->nextRun), "2026-03-10T10:10:00Z");
    AdvanceTo("2026-03-10T10:10:00Z");
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(CronSchedulerTest, LookupByIdOrUniquePrefix) {
    test::WriteFile(dir.path() / "cron.json",
                    R"([{"id":"cron_3fa0c1","schedule":"* * * * *"},{"id":"cron_3fb777","schedule":"* * * * *"},)"
                    R"({"id":"cron_77a","schedule":"* * * * *"},{"id":"cron_77","schedule":"* * * * *"}])");
    Make(FileText());
    // "cron_3f" is a prefix of two ids, so it finds nothing; an empty text finds nothing either.
    EXPECT_FALSE(scheduler->GetJob("cron_3f").has_value());
    EXPECT_EQ(scheduler->GetJob("cron_3fa")->id, "cron_3fa0c1");
    EXPECT_EQ(scheduler->GetJob("cron_3fb777")->id, "cron_3fb777");
    EXPECT_EQ(scheduler->GetJob("cron_77")->id, "cron_77");  // an equal id wins over prefixes
    EXPECT_FALSE(scheduler->GetJob("").has_value());
    EXPECT_FALSE(scheduler->RemoveJob(""));
    EXPECT_FALSE(scheduler->SetEnabled("", false));
    // Trigger also refuses an ambiguous prefix.
    EXPECT_FALSE(scheduler->TriggerJob("cron_3f"));
    // Removing one of the two leaves "cron_3f" pointing at a single job.
    EXPECT_TRUE(scheduler->RemoveJob("cron_3fb"));
    EXPECT_EQ(scheduler->GetJob("cron_3f")->id, "cron_3fa0c1");  // unique now
}

ORVEX_THREADED_TEST(CronSchedulerTest, NeverMatchingSchedulesAreMovedOnWithoutRunning);
TEST_F(CronSchedulerTest, NeverMatchingSchedulesAreMovedOnWithoutRunning) {
    Make();
    const std::string id = scheduler->AddJob("april 31", "0 0 31 4 *", "m", "main", "", {});
    scheduler->AddJob("weekday 7", "0 9 * * 7", "m", "main", "", {});
    // April 31 never occurs, so the next run is a fallback one hour after now: 10:02:30 gives
    // 11:02:30.
    EXPECT_TRUE(scheduler->GetJob(id)->next_run_is_fallback);
    EXPECT_EQ(Text(scheduler->GetJob(id)->nextRun), "2026-03-10T11:02:30Z");
    StartRecording();
    clock->WaitForSleep(1);
    // Each pass at 11:30 to 14:30 moves it on without running it; after the 14:30 pass it is
    // 15:30, an hour later.
    for (int hour = 11; hour <= 14; ++hour) AdvanceTo("2026-03-10T" + std::to_string(hour) + ":30:00Z");
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(Text(scheduler->GetJob(id)->nextRun), "2026-03-10T15:30:00Z");
    int warnings = 0;
    // The job's warning is logged once, not on each pass.
    for (const std::string& line : log.Lines()) warnings += line.rfind("[warning] Cron job 'april 31'", 0) == 0;
    EXPECT_EQ(warnings, 1);

    // Asked for by hand, it does run.
    AfterWake([&] { ASSERT_TRUE(scheduler->TriggerJob(id)); });
    EXPECT_EQ(RunNames(), std::vector<std::string>{"april 31"});
}

ORVEX_THREADED_TEST(CronSchedulerTest, TriggeredJobRunsInTheNextPassEvenWhenDisabled);
TEST_F(CronSchedulerTest, TriggeredJobRunsInTheNextPassEvenWhenDisabled) {
    Make();
    const std::string id = scheduler->AddJob("j", "0 0 1 1 *", "m", "main", "", {});
    ASSERT_TRUE(scheduler->SetEnabled(id, false));
    StartRecording();
    clock->WaitForSleep(1);
    // A disabled job that is due only on January 1 still runs in the pass its trigger wakes.
    AfterWake([&] { ASSERT_TRUE(scheduler->TriggerJob(id)); });
    EXPECT_EQ(runs.size(), 1u);
    // The clock was never moved, so lastRun is the start time, 10:02:30.
    EXPECT_EQ(Text(scheduler->GetJob(id)->lastRun), "2026-03-10T10:02:30Z");
}

ORVEX_THREADED_TEST(CronSchedulerTest, ThrowingCallbackIsLoggedAndRescheduled);
TEST_F(CronSchedulerTest, ThrowingCallbackIsLoggedAndRescheduled) {
    Make();
    const std::string id = scheduler->AddJob("boom", "*/5 * * * *", "m", "main", "", {});
    // The exception is logged with the job's name and message, and the job is still moved on to
    // 10:10.
    StartRecording([](const CronJob&) { throw std::runtime_error("model down"); });
    clock->WaitForSleep(1);
    AdvanceTo("2026-03-10T10:05:00Z");
    EXPECT_TRUE(HasLine("[error] Cron job 'boom' failed: model down"));
    EXPECT_EQ(Text(scheduler->GetJob(id)->nextRun), "2026-03-10T10:10:00Z");
}

ORVEX_THREADED_TEST(CronSchedulerTest, JobRemovedDuringItsRunIsNotWrittenBack);
TEST_F(CronSchedulerTest, JobRemovedDuringItsRunIsNotWrittenBack) {
    Make(FileText());
    scheduler->AddJob("keep", "0 11 * * *", "m", "main", "", {});
    scheduler->AddJob("self-removing", "*/5 * * * *", "m", "main", "", {});
    // The run removes its own job; the pass's write of run times must not bring it back into the
    // list or the file.
    StartRecording([this](const CronJob& job) { scheduler->RemoveJob(job.id); });
    clock->WaitForSleep(1);
    AdvanceTo("2026-03-10T10:05:00Z");
    EXPECT_EQ(RunNames(), std::vector<std::string>{"self-removing"});
    ASSERT_EQ(scheduler->ListJobs().size(), 1u);
    const nlohmann::json file = nlohmann::json::parse(ReadFile());
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0]["name"], "keep");
}

ORVEX_THREADED_TEST(CronSchedulerTest, PassThatRanWritesTheRunTimes);
TEST_F(CronSchedulerTest, PassThatRanWritesTheRunTimes) {
    Make(FileText());
    scheduler->AddJob("j", "*/5 * * * *", "m", "main", "", {});
    // Adding a job writes it to the file before any run, without a lastRun.
    EXPECT_FALSE(nlohmann::json::parse(ReadFile())[0].contains("lastRun"));
    StartRecording();
    clock->WaitForSleep(1);
    AdvanceTo("2026-03-10T10:05:00Z");
    // After the pass, both times are written in UTC text form.
    const nlohmann::json job = nlohmann::json::parse(ReadFile())[0];
    EXPECT_EQ(job["lastRun"], "2026-03-10T10:05:00Z");
    EXPECT_EQ(job["nextRun"], "2026-03-10T10:10:00Z");
}

}  // namespace
}  // namespace orvex::legacy
