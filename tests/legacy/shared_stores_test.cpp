// Several session stores and cron schedulers over one folder, as several
// contexts of one process and several processes see it: every acknowledged
// change is there after a restart, each cron slot runs once, ids never
// collide, and a full or read-only disk or a lock held by another process
// fails the change and leaves memory and files as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "legacy/cron_scheduler.h"
#include "legacy/session_key_store.h"
#include "manual_cron_clock.h"
#include "store_lock_holder.h"
#include "support/capture_logger.h"
#include "support/scoped_time_zone.h"
#include "support/scoped_tmpfs.h"
#include "support/self_child.h"
#include "support/temp_dir.h"

namespace orvex::legacy {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::system_clock;

// For stores that many contexts and processes change at once: the test is
// whether changes are lost, not how long a waiter may be kept out.
constexpr std::chrono::milliseconds kPatientLock{std::chrono::minutes(2)};

// How a store's sessions look from outside: key -> display name and the
// texts of its transcript, in order.
struct SessionView {
    std::string name;
    std::vector<std::string> texts;
    bool operator==(const SessionView&) const = default;
};
using StoreView = std::map<std::string, SessionView>;

StoreView View(const SessionManager& store) {
    StoreView view;
    for (const SessionEntry& entry : store.ListSessions()) {
        SessionView& session = view[entry.sessionKey];
        session.name = entry.displayName;
        for (const TranscriptEntry& line : store.LoadHistory(entry.sessionKey, 0)) {
            session.texts.push_back(line.message ? line.message->GetTextContent() : "<none>");
        }
    }
    return view;
}

std::string Describe(const StoreView& view) {
    std::ostringstream out;
    for (const auto& [key, session] : view) {
        out << key << " '" << session.name << "' [";
        for (const std::string& text : session.texts) out << text << ";";
        out << "]\n";
    }
    return out.str();
}

// Every line of the transcript continues the line before it.
void ExpectOneChain(const std::vector<TranscriptEntry>& lines) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].parent_id, "");
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].parent_id, lines[i - 1].id) << "line " << i;
}

// ---- Session stores ----------------------------------------------------------

class SharedSessionStore : public ::testing::Test {
protected:
    fs::path dir() const { return temp_.path() / "agents" / "ops" / "sessions"; }
    std::unique_ptr<SessionManager> Open(std::chrono::milliseconds lock_timeout = kStoreLockTimeout) {
        return std::make_unique<SessionManager>(dir(), log_.logger(), "/w", lock_timeout);
    }

    test::TempDir temp_;
    test::CaptureLogger log_;
};

// Two stores of one folder (two contexts) take turns: each sees what the
// other did, none undoes it, and a restart finds exactly what both did.
TEST_F(SharedSessionStore, TwoStoresTakingTurnsKeepEachOthersChanges) {
    auto a = Open();
    auto b = Open();
    StoreView expected;
    struct Step {
        const char* what;
        std::function<void()> act;
    };
    const Step steps[] = {
        {"a creates one",
         [&] {
             a->CreateSession("agent:ops:one", "One", "/w", "");
             expected["agent:ops:one"] = {"One", {}};
         }},
        {"b creates two",
         [&] {
             b->CreateSession("agent:ops:two", "Two", "/w", "");
             expected["agent:ops:two"] = {"Two", {}};
         }},
        {"b renames one",
         [&] {
             b->RenameSession("agent:ops:one", "One*");
             expected["agent:ops:one"].name = "One*";
         }},
        {"a renames two",
         [&] {
             a->RenameSession("agent:ops:two", "Two*");
             expected["agent:ops:two"].name = "Two*";
         }},
        {"a appends to two",
         [&] {
             ASSERT_TRUE(a->AppendText("agent:ops:two", "user", "a1"));
             expected["agent:ops:two"].texts.push_back("a1");
         }},
        {"b appends to two",
         [&] {
             ASSERT_TRUE(b->AppendText("agent:ops:two", "assistant", "b1"));
             expected["agent:ops:two"].texts.push_back("b1");
         }},
        {"b appends to one",
         [&] {
             ASSERT_TRUE(b->AppendText("agent:ops:one", "user", "b2"));
             expected["agent:ops:one"].texts.push_back("b2");
         }},
        {"a resets one",
         [&] {
             a->ResetSession("agent:ops:one");
             expected["agent:ops:one"].texts.clear();
         }},
        {"b appends to one after the reset",
         [&] {
             ASSERT_TRUE(b->AppendText("agent:ops:one", "user", "b3"));
             expected["agent:ops:one"].texts.push_back("b3");
         }},
        {"a creates a child of two",
         [&] {
             a->CreateSession("agent:ops:child", "Child", "/w", "agent:ops:two");
             expected["agent:ops:child"] = {"Child", {}};
         }},
        {"b creates one again (get-or-create)",
         [&] {
             b->CreateSession("agent:ops:one", "Other", "/w", "");
         }},
        {"b deletes two and its child",
         [&] {
             b->DeleteSession("agent:ops:two");
             expected.erase("agent:ops:two");
             expected.erase("agent:ops:child");
         }},
        {"a appends to the deleted two",
         [&] {
             EXPECT_FALSE(a->AppendText("agent:ops:two", "user", "lost"));
         }},
        {"a creates three",
         [&] {
             a->CreateSession("agent:ops:three", "Three", "/w", "");
             expected["agent:ops:three"] = {"Three", {}};
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(View(*a), expected) << Describe(View(*a));
        EXPECT_EQ(View(*b), expected) << Describe(View(*b));
    }
    EXPECT_EQ(a->GetSession("agent:ops:one")->sessionId, b->GetSession("agent:ops:one")->sessionId);
    EXPECT_FALSE(a->GetSession("agent:ops:two"));
    a.reset();
    b.reset();
    EXPECT_EQ(View(*Open()), expected);
}

// The workload of one context: creates, renames, appends to one shared
// session and deletes some of what it made. Every call must succeed.
constexpr int kWorkloadSessions = 12;

void RunSessionWorkload(SessionManager& store, const std::string& tag) {
    for (int i = 0; i < kWorkloadSessions; ++i) {
        const std::string key = "agent:ops:" + tag + "-" + std::to_string(i);
        store.CreateSession(key, "new", "/w", "");
        store.RenameSession(key, "renamed " + std::to_string(i));
        if (!store.AppendText(key, "user", tag)) throw std::runtime_error("append failed");
        if (!store.AppendText("agent:ops:shared", "user", tag + ":" + std::to_string(i))) {
            throw std::runtime_error("shared append failed");
        }
        if (i % 4 == 3) store.DeleteSession(key);
    }
}

TEST(SharedSessionStoreChild, DISABLED_Workload) {
    const char* dir = std::getenv("ORVEX_SHARED_STORE_DIR");
    const char* tag = std::getenv("ORVEX_SHARED_STORE_TAG");
    if (dir == nullptr || tag == nullptr) GTEST_SKIP() << "run by ThreadedContextsAndProcessesKeepEveryChange";
    SessionManager store(dir, nullptr, "/w", kPatientLock);
    RunSessionWorkload(store, tag);
}

// Three contexts on threads of this process and two other processes work on
// one folder at once; a restart finds every session each of them kept, each
// rename, each line, and the shared transcript as one chain.
ORVEX_THREADED_TEST(SharedSessionStore, ThreadedContextsAndProcessesKeepEveryChange);
TEST_F(SharedSessionStore, ThreadedContextsAndProcessesKeepEveryChange) {
    Open()->CreateSession("agent:ops:shared", "Shared", "/w", "");
    std::vector<ChildProcess> children;
    for (const char* tag : {"p1", "p2"}) {
        children.push_back(test::SpawnSelfTest(
            "SharedSessionStoreChild.DISABLED_Workload",
            {"ORVEX_SHARED_STORE_DIR=" + dir().string(), std::string("ORVEX_SHARED_STORE_TAG=") + tag}));
        ASSERT_TRUE(children.back());
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const char* tag : {"t1", "t2", "t3"}) {
        threads.emplace_back([&, tag] {
            try {
                auto store = Open(kPatientLock);
                RunSessionWorkload(*store, tag);
            } catch (const std::exception& e) {
                ADD_FAILURE() << tag << ": " << e.what();
                ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (ChildProcess& child : children) {
        child.Wait();
        EXPECT_EQ(child.ExitCode(), 0);
    }
    ASSERT_EQ(failures.load(), 0);

    auto store = Open();
    const StoreView view = View(*store);
    size_t expected_sessions = 1;
    for (const char* tag : {"p1", "p2", "t1", "t2", "t3"}) {
        for (int i = 0; i < kWorkloadSessions; ++i) {
            const std::string key = std::string("agent:ops:") + tag + "-" + std::to_string(i);
            const auto found = view.find(key);
            if (i % 4 == 3) {
                EXPECT_EQ(found, view.end()) << key << " was deleted";
                continue;
            }
            ++expected_sessions;
            ASSERT_NE(found, view.end()) << key << " was acknowledged but is missing";
            EXPECT_EQ(found->second, (SessionView{"renamed " + std::to_string(i), {tag}})) << key;
        }
    }
    EXPECT_EQ(view.size(), expected_sessions);
    const std::vector<TranscriptEntry> shared = store->LoadHistory("agent:ops:shared", 0);
    EXPECT_EQ(shared.size(), 5u * kWorkloadSessions);
    ExpectOneChain(shared);
    // No two sessions ever shared a transcript.
    std::set<std::string> ids;
    for (const SessionEntry& entry : store->ListSessions()) EXPECT_TRUE(ids.insert(entry.sessionId).second);
}

// What makes every write fail, and how the test makes it.
enum class Failure { FullDisk, ReadOnlyDisk, LockHeld };

struct FailureCase {
    const char* name;
    Failure failure;
};
const FailureCase kFailures[] = {
    {"full disk", Failure::FullDisk},
    {"read-only disk", Failure::ReadOnlyDisk},
    {"lock held by another process", Failure::LockHeld},
};

// Brings one failure about for as long as it lives.
class FailureScope {
public:
    FailureScope(Failure failure, test::ScopedTmpfs& disk, const fs::path& lock_file) : failure_(failure), disk_(disk) {
        switch (failure) {
            case Failure::FullDisk:
                ok_ = disk.Fill();
                break;
            case Failure::ReadOnlyDisk:
                ok_ = disk.SetReadOnly(true);
                break;
            case Failure::LockHeld:
                holder_ = std::make_unique<test::StoreLockHolder>(lock_file);
                ok_ = holder_->held();
                break;
        }
    }
    ~FailureScope() { End(); }
    bool ok() const { return ok_; }
    // Reads still work on a full or read-only disk.
    bool reads_work() const { return failure_ != Failure::LockHeld; }
    void End() {
        if (failure_ == Failure::FullDisk) disk_.Free();
        if (failure_ == Failure::ReadOnlyDisk) disk_.SetReadOnly(false);
        holder_.reset();
    }

private:
    Failure failure_;
    test::ScopedTmpfs& disk_;
    std::unique_ptr<test::StoreLockHolder> holder_;
    bool ok_ = false;
};

// Every change fails and reports it, memory keeps what the file holds, a
// delete leaves the transcript it could not unlist, and after the failure
// ends (and after a restart) the store holds exactly what it held before.
TEST_F(SharedSessionStore, FailedWritesReportAndChangeNothing) {
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.name);
        test::ScopedTmpfs disk(temp_.path() / c.name, 1 << 20);
        ORVEX_REQUIRE_TMPFS(disk);
        const fs::path sessions = disk.path() / "agents" / "ops" / "sessions";
        auto store = std::make_unique<SessionManager>(sessions, log_.logger(), "/w", std::chrono::milliseconds(200));
        store->CreateSession("agent:ops:keep", "Keep", "/w", "");
        ASSERT_TRUE(store->AppendText("agent:ops:keep", "user", "hello"));
        const std::string gone_id = store->CreateSession("agent:ops:gone", "Gone", "/w", "").sessionId;
        ASSERT_TRUE(store->AppendText("agent:ops:gone", "user", "bye"));
        store->CreateSession("agent:ops:fresh", "Fresh", "/w", "");
        const StoreView before = View(*store);
        const std::string keep_id = store->GetSession("agent:ops:keep")->sessionId;

        FailureScope failure(c.failure, disk, sessions / "sessions.json.lock");
        ASSERT_TRUE(failure.ok());
        EXPECT_THROW(store->CreateSession("agent:ops:new", "New", "/w", ""), std::runtime_error);
        EXPECT_THROW(store->RenameSession("agent:ops:keep", "Renamed"), std::runtime_error);
        EXPECT_THROW(store->DeleteSession("agent:ops:gone"), std::runtime_error);
        EXPECT_TRUE(fs::exists(sessions / (gone_id + ".jsonl")));
        EXPECT_THROW(store->ResetSession("agent:ops:keep"), std::runtime_error);
        EXPECT_TRUE(fs::exists(sessions / (keep_id + ".jsonl")));
        std::string why;
        EXPECT_FALSE(store->AppendText("agent:ops:fresh", "user", "unstored", std::nullopt, &why));
        EXPECT_FALSE(why.empty());
        if (failure.reads_work()) {
            EXPECT_EQ(View(*store), before) << Describe(View(*store));
        } else {
            EXPECT_THROW(store->ListSessions(), std::runtime_error);
            EXPECT_THROW(store->LoadHistory("agent:ops:keep", 0), std::runtime_error);
        }
        failure.End();

        EXPECT_EQ(View(*store), before) << Describe(View(*store));
        store.reset();
        EXPECT_EQ(View(SessionManager(sessions, nullptr, "/w")), before);
    }
}

// A transcript that is there but cannot be opened is a failed read, not an
// empty history.
TEST_F(SharedSessionStore, TranscriptThatCannotBeOpenedFailsTheRead) {
    auto store = Open();
    const std::string id = store->CreateSession("agent:ops:loop", "L", "/w", "").sessionId;
    fs::create_symlink(id + ".jsonl", dir() / (id + ".jsonl"));  // a link to itself
    EXPECT_THROW(store->LoadHistory("agent:ops:loop", 0), std::runtime_error);
    EXPECT_TRUE(store->LoadHistory("agent:ops:unknown", 0).empty());
}

// ---- Cron schedulers -----------------------------------------------------------

Clock::time_point At(const std::string& utc) {
    return Clock::time_point(std::chrono::seconds(test::Utc(utc)));
}

std::vector<json> FileJobs(const fs::path& file) {
    std::ifstream in(file);
    const json document = json::parse(in);
    return std::vector<json>(document.begin(), document.end());
}

class SharedCronScheduler : public ::testing::Test {
protected:
    fs::path File() const { return dir_.path() / "cron.json"; }
    std::shared_ptr<CronScheduler> Make(std::shared_ptr<test::ManualCronClock> clock,
                                        std::chrono::milliseconds lock_timeout = kStoreLockTimeout) {
        return std::make_shared<CronScheduler>(log_.logger(), File().string(), std::move(clock), lock_timeout);
    }

    test::ScopedTimeZone zone_{"UTC0"};
    test::TempDir dir_;
    test::CaptureLogger log_;
};

// One job due every minute and three schedulers over its file, each with a
// clock of its own that the test moves to the same minutes: every slot runs
// once, in one of them, and the file marks the slot that comes next.
ORVEX_THREADED_TEST(SharedCronScheduler, EachSlotRunsOnceAcrossSchedulers);
TEST_F(SharedCronScheduler, EachSlotRunsOnceAcrossSchedulers) {
    constexpr int kSchedulers = 3;
    constexpr int kMinutes = 8;
    const auto start = At("2026-03-10T10:00:30Z");
    std::vector<std::shared_ptr<test::ManualCronClock>> clocks;
    std::vector<std::shared_ptr<CronScheduler>> schedulers;
    for (int i = 0; i < kSchedulers; ++i) {
        clocks.push_back(std::make_shared<test::ManualCronClock>(start));
        schedulers.push_back(Make(clocks.back()));
        if (i == 0) schedulers[0]->AddJob("every minute", "* * * * *", "m", "main", "", {});
    }
    std::mutex mutex;
    std::map<Clock::time_point, std::vector<int>> runs;  // slot -> schedulers that ran it
    for (int i = 0; i < kSchedulers; ++i) {
        schedulers[i]->Start([&, i](const CronJob&) {
            std::lock_guard<std::mutex> lock(mutex);
            runs[clocks[i]->Now()].push_back(i);
        });
        clocks[i]->WaitForSleep(1);
    }
    for (int minute = 1; minute <= kMinutes; ++minute) {
        const auto slot = start - std::chrono::seconds(30) + std::chrono::minutes(minute);
        std::vector<int> sleeps;
        for (auto& clock : clocks) sleeps.push_back(clock->Sleeps());
        for (auto& clock : clocks) clock->Set(slot);
        for (int i = 0; i < kSchedulers; ++i) clocks[i]->WaitForSleep(sleeps[i] + 1);
    }
    for (auto& scheduler : schedulers) scheduler->Stop();

    ASSERT_EQ(runs.size(), static_cast<size_t>(kMinutes));
    for (const auto& [slot, by] : runs) EXPECT_EQ(by.size(), 1u) << format_utc_time(slot);
    const json job = FileJobs(File()).at(0);
    EXPECT_EQ(job["lastRun"], "2026-03-10T10:08:00Z");
    EXPECT_EQ(job["nextRun"], "2026-03-10T10:09:00Z");
}

// A child process's scheduler: its clock walks the minutes after the start
// one by one, and each run it makes is one line "<minute>" in a shared file.
ORVEX_THREADED_TEST(SharedCronSchedulerChild, DISABLED_WalkTheMinutes);
TEST(SharedCronSchedulerChild, DISABLED_WalkTheMinutes) {
    const char* file = std::getenv("ORVEX_CRON_FILE");
    const char* runs = std::getenv("ORVEX_CRON_RUNS");
    const char* minutes = std::getenv("ORVEX_CRON_MINUTES");
    if (file == nullptr || runs == nullptr || minutes == nullptr)
        GTEST_SKIP() << "run by EachSlotRunsOnceAcrossProcesses";
    test::ScopedTimeZone zone{"UTC0"};
    const auto start = At("2026-03-10T10:00:00Z");
    auto clock = std::make_shared<test::ManualCronClock>(start);
    CronScheduler scheduler(nullptr, file, clock);
    scheduler.Start([&](const CronJob&) {
        const std::string line =
            std::to_string(std::chrono::duration_cast<std::chrono::minutes>(clock->Now() - start).count()) + "\n";
        const int fd = ::open(runs, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    });
    clock->WaitForSleep(1);
    for (int minute = 1; minute <= std::atoi(minutes); ++minute) {
        const int sleeps = clock->Sleeps();
        clock->Set(start + std::chrono::minutes(minute));
        clock->WaitForSleep(sleeps + 1);
    }
    scheduler.Stop();
}

// The same with three processes, whose clocks walk the same minutes each at
// its own pace: whichever reaches a slot first runs it, and no other does.
ORVEX_THREADED_TEST(SharedCronScheduler, EachSlotRunsOnceAcrossProcesses);
TEST_F(SharedCronScheduler, EachSlotRunsOnceAcrossProcesses) {
    constexpr int kMinutes = 12;
    Make(std::make_shared<test::ManualCronClock>(At("2026-03-10T10:00:00Z")))
        ->AddJob("every minute", "* * * * *", "m", "main", "", {});
    const fs::path runs = dir_.path() / "runs.txt";
    std::vector<ChildProcess> children;
    for (int i = 0; i < 3; ++i) {
        children.push_back(
            test::SpawnSelfTest("SharedCronSchedulerChild.DISABLED_WalkTheMinutes",
                                {"ORVEX_CRON_FILE=" + File().string(), "ORVEX_CRON_RUNS=" + runs.string(),
                                 "ORVEX_CRON_MINUTES=" + std::to_string(kMinutes)}));
        ASSERT_TRUE(children.back());
    }
    for (ChildProcess& child : children) {
        child.Wait();
        EXPECT_EQ(child.ExitCode(), 0);
    }
    std::map<int, int> count;
    std::ifstream in(runs);
    for (int minute; in >> minute;) ++count[minute];
    ASSERT_EQ(count.size(), static_cast<size_t>(kMinutes));
    for (const auto& [minute, n] : count) EXPECT_EQ(n, 1) << "minute " << minute;
}

TEST(SharedCronSchedulerChild, DISABLED_AddJobs) {
    const char* file = std::getenv("ORVEX_CRON_FILE");
    const char* tag = std::getenv("ORVEX_CRON_TAG");
    if (file == nullptr || tag == nullptr) GTEST_SKIP() << "run by ContextsAddingAtOnceLoseNoJob";
    CronScheduler scheduler(nullptr, file, nullptr, kPatientLock);
    for (int i = 0; i < 25; ++i)
        scheduler.AddJob(std::string(tag) + std::to_string(i), "0 0 1 1 *", "m", "main", "", {});
}

// Four contexts on threads and two processes add jobs at once: every job
// is there after a restart, each under its own id, and the contexts see
// each other's jobs. They wait for the lock as long as it takes: a process
// that adds again right after its last add can keep a waiter in another
// process out past the usual time-out, which refuses the add but loses
// nothing.
ORVEX_THREADED_TEST(SharedCronScheduler, ContextsAddingAtOnceLoseNoJob);
TEST_F(SharedCronScheduler, ContextsAddingAtOnceLoseNoJob) {
    std::vector<ChildProcess> children;
    for (const char* tag : {"p1-", "p2-"}) {
        children.push_back(
            test::SpawnSelfTest("SharedCronSchedulerChild.DISABLED_AddJobs",
                                {"ORVEX_CRON_FILE=" + File().string(), std::string("ORVEX_CRON_TAG=") + tag}));
        ASSERT_TRUE(children.back());
    }
    std::vector<std::shared_ptr<CronScheduler>> schedulers;
    for (int i = 0; i < 4; ++i)
        schedulers.push_back(Make(std::make_shared<test::ManualCronClock>(Clock::now()), kPatientLock));
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::set<std::string> ids;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string id = schedulers[t]->AddJob("t" + std::to_string(t) + "-" + std::to_string(i),
                                                             "0 0 1 1 *", "m", "main", "", {});
                std::lock_guard<std::mutex> lock(mutex);
                EXPECT_TRUE(ids.insert(id).second) << id;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (ChildProcess& child : children) {
        child.Wait();
        EXPECT_EQ(child.ExitCode(), 0);
    }

    std::set<std::string> names;
    std::set<std::string> file_ids;
    for (const CronJob& job : CronScheduler(nullptr, File().string()).ListJobs()) {
        names.insert(job.name);
        file_ids.insert(job.id);
    }
    EXPECT_EQ(names.size(), 150u);
    EXPECT_EQ(file_ids.size(), 150u);
    for (const std::string& id : ids) EXPECT_EQ(file_ids.count(id), 1u) << id;
    for (auto& scheduler : schedulers) EXPECT_EQ(scheduler->ListJobs().size(), 150u);
}

// Removing, disabling and enabling in one context reach the others, and a
// restart keeps all of it.
TEST_F(SharedCronScheduler, ChangesOfOneContextReachTheOthers) {
    auto clock = std::make_shared<test::ManualCronClock>(At("2026-03-10T10:00:30Z"));
    auto a = Make(clock);
    auto b = Make(clock);
    const std::string one = a->AddJob("one", "*/5 * * * *", "m", "main", "", {});
    const std::string two = b->AddJob("two", "*/5 * * * *", "m", "main", "", {});
    ASSERT_TRUE(b->SetEnabled(one, false));
    EXPECT_FALSE(a->GetJob(one)->enabled);
    ASSERT_TRUE(a->RemoveJob(two));
    EXPECT_FALSE(b->GetJob(two));
    EXPECT_FALSE(b->RemoveJob(two));
    ASSERT_TRUE(a->SetEnabled(one, true));
    EXPECT_TRUE(b->GetJob(one)->enabled);
    const auto jobs = Make(clock)->ListJobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].id, one);
    EXPECT_TRUE(jobs[0].enabled);
}

// Every change of the job list fails and reports it, and the list in
// memory and in the file (after a restart too) stays what it was.
TEST_F(SharedCronScheduler, FailedWritesReportAndChangeNothing) {
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.name);
        test::ScopedTmpfs disk(dir_.path() / c.name, 1 << 20);
        ORVEX_REQUIRE_TMPFS(disk);
        const fs::path file = disk.path() / "cron.json";
        auto clock = std::make_shared<test::ManualCronClock>(At("2026-03-10T10:00:30Z"));
        auto scheduler =
            std::make_shared<CronScheduler>(log_.logger(), file.string(), clock, std::chrono::milliseconds(200));
        const std::string on = scheduler->AddJob("on", "*/5 * * * *", "m", "main", "", {});
        const std::string off = scheduler->AddJob("off", "*/5 * * * *", "m", "main", "", {});
        ASSERT_TRUE(scheduler->SetEnabled(off, false));
        const std::vector<json> before = FileJobs(file);
        auto listed = [](CronScheduler& s) {
            std::vector<std::string> out;
            for (const CronJob& job : s.ListJobs()) out.push_back(job.id + (job.enabled ? " on" : " off"));
            return out;
        };
        const std::vector<std::string> listed_before = listed(*scheduler);

        FailureScope failure(c.failure, disk, file.string() + ".lock");
        ASSERT_TRUE(failure.ok());
        EXPECT_THROW(scheduler->AddJob("new", "* * * * *", "m", "main", "", {}), std::runtime_error);
        EXPECT_THROW(scheduler->RemoveJob(on), std::runtime_error);
        EXPECT_THROW(scheduler->SetEnabled(off, true), std::runtime_error);
        EXPECT_THROW(scheduler->SetEnabled(on, false), std::runtime_error);
        if (failure.reads_work()) {
            EXPECT_EQ(listed(*scheduler), listed_before);
        }
        failure.End();

        EXPECT_EQ(listed(*scheduler), listed_before);
        EXPECT_EQ(FileJobs(file), before);
        EXPECT_EQ(listed(*std::make_shared<CronScheduler>(nullptr, file.string(), clock)), listed_before);
    }
}

// A slot whose mark cannot be written is not run (another scheduler could
// run it too); the next slot runs once the file takes writes again.
ORVEX_THREADED_TEST(SharedCronScheduler, SlotThatCannotBeMarkedIsNotRun);
TEST_F(SharedCronScheduler, SlotThatCannotBeMarkedIsNotRun) {
    test::ScopedTmpfs disk(dir_.path() / "disk", 1 << 20);
    ORVEX_REQUIRE_TMPFS(disk);
    const fs::path file = disk.path() / "cron.json";
    auto clock = std::make_shared<test::ManualCronClock>(At("2026-03-10T10:00:30Z"));
    auto scheduler =
        std::make_shared<CronScheduler>(log_.logger(), file.string(), clock, std::chrono::milliseconds(200));
    scheduler->AddJob("j", "* * * * *", "m", "main", "", {});
    std::atomic<int> runs{0};
    scheduler->Start([&](const CronJob&) { ++runs; });
    clock->WaitForSleep(1);
    ASSERT_TRUE(disk.SetReadOnly(true));
    int sleeps = clock->Sleeps();
    clock->Set(At("2026-03-10T10:01:00Z"));
    clock->WaitForSleep(sleeps + 1);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(log_.Count("[error] Cron job 'j' not run: Failed to save cron jobs to " + file.string()), 1u);

    ASSERT_TRUE(disk.SetReadOnly(false));
    sleeps = clock->Sleeps();
    clock->Set(At("2026-03-10T10:02:00Z"));
    clock->WaitForSleep(sleeps + 1);
    scheduler->Stop();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(FileJobs(file).at(0)["lastRun"], "2026-03-10T10:02:00Z");
}

}  // namespace
}  // namespace orvex::legacy
