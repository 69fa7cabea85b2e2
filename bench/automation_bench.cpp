// Automation scheduler and automation-run sessions at scale: one scheduler
// pass over 10,000 due jobs; with 500,000 rows in `automation_runs`, the
// automation session manager's start-up (goal: under 100 ms) and
// orvex_automation_list_sessions (goal: under 200 ms).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "automation/automation_scheduler.h"
#include "automation/automation_session_manager.h"
#include "bench_memory.h"
#include "core/database.h"
#include "core/session_manager.h"
#include "orvex_c.h"

namespace fs = std::filesystem;
using namespace orvex;

namespace {

// Due jobs inserted for the scheduler pass; BM_SchedulerPass waits until its callback has counted
// this many runs.
constexpr int kJobs = 10'000;
// Sessions in the shared fixture, each also given exactly one row in automation_runs.
constexpr int kRuns = 500'000;
// Automations the run rows are spread over: run row i belongs to automation i % 100, so each of
// them owns 5,000 of the 500,000 runs.
constexpr int kRunAutomations = 100;

// mkdtemp fills in the trailing XXXXXX inside pattern's own buffer, so the returned path names the
// new, unique directory.
fs::path MakeScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "orvex-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Runs `sql` once per row index inside one transaction, binding through `bind`.
template <typename Bind>
void BulkInsert(const fs::path& db_path, const char* sql, int rows, Bind bind) {
    sqlite3* db = nullptr;
    if (sqlite3_open(db_path.string().c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
    // All rows go into one transaction, so SQLite commits once rather than once per row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    for (int i = 0; i < rows; ++i) {
        // The callback binds only the varying parameters; every other column takes the literal
        // values written in sql.
        bind(statement, i);
        if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        // Reset rewinds the prepared statement so the next row reuses it without preparing again;
        // the next bind call replaces the old values.
        sqlite3_reset(statement);
    }
    sqlite3_finalize(statement);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void BindText(sqlite3_stmt* statement, int position, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, which is needed because callers pass
    // temporaries such as AutomationId(i) that are destroyed after this call.
    sqlite3_bind_text(statement, position, text.c_str(), -1, SQLITE_TRANSIENT);
}

// The index becomes the last digits of one fixed number, e.g. i = 42 gives
// automation-1700000000042, so each index gets its own id and the same index always rebuilds the
// same id.
std::string AutomationId(int i) { return "automation-" + std::to_string(1'700'000'000'000LL + i); }
std::string SessionId(int i) { return "session-" + std::to_string(i); }

// ---- one pass over 10,000 due jobs -------------------------------------

void BM_SchedulerPass(benchmark::State& state) {
    const fs::path dir = MakeScratchDir();
    // BulkInsert below writes the same file through its own connection, which it opens and closes
    // on each call.
    auto db = std::make_shared<Database>(dir / "orvex.db", nullptr);
    { AutomationScheduler create_table(nullptr, db, nullptr); }
    BulkInsert(dir / "orvex.db",
               "INSERT INTO automations (id, name, prompt, status, schedule, next_run_at, last_run_at, cwd, model, "
               "created_at, updated_at) VALUES (?, 'job', 'prompt', 'active', '0 0 9 * * 1-5', 1, 0, '/w', '', 1, 1)",
               kJobs, [](sqlite3_stmt* s, int i) { BindText(s, 1, AutomationId(i)); });
    std::atomic<int> runs{0};
    for (auto _ : state) {
        state.PauseTiming();
        // The previous pass stored new run times, so setting every next_run_at back to 1 makes all
        // 10,000 jobs due again; this happens outside the timed part.
        db->Execute("UPDATE automations SET next_run_at = 1");
        runs = 0;
        // A fresh scheduler each repetition, so the timed span starts at Start(); the count is
        // atomic because the wait loop reads it while the pass may still be calling this callback.
        auto scheduler = std::make_unique<AutomationScheduler>(nullptr, db, [&](const AutomationJob&) { ++runs; });
        state.ResumeTiming();
        scheduler->Start();
        while (runs.load() < kJobs) std::this_thread::sleep_for(std::chrono::microseconds(200));
        scheduler->Stop();  // returns once the pass has stored the next run times
        state.PauseTiming();
        // Destruction is left out of the time, so only the span from Start to the finished pass is
        // measured.
        scheduler.reset();
        state.ResumeTiming();
    }
    state.counters["jobs"] = kJobs;
    fs::remove_all(dir);
}
BENCHMARK(BM_SchedulerPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- 500,000 automation runs ---------------------------------------------

// A base directory whose database holds 100 automations, 500,000 sessions
// and one run row for each of them (about 95 MB). Built on first use and
// removed when the program ends.
fs::path BuildRunsFixture() {
    const fs::path base = MakeScratchDir();
    const fs::path db_path = base / "orvex.db";
    {
        // Constructing these four objects and dropping them at the end of the block puts in place
        // the tables the inserts below write into, before BulkInsert opens its own connection.
        auto db = std::make_shared<Database>(db_path, nullptr);
        auto sessions = std::make_shared<SessionManager>(nullptr, db, base);
        AutomationScheduler scheduler(nullptr, db, nullptr);
        AutomationSessionManager runs(nullptr, db, sessions);
    }
    BulkInsert(db_path,
               "INSERT INTO automations (id, name, prompt, status, schedule, next_run_at, last_run_at, cwd, "
               "model, created_at, updated_at) VALUES (?, 'job', 'prompt', 'active', '0 0 9 * * *', 4102444800000, "
               "0, '/w', '', 1, 1)",
               kRunAutomations, [](sqlite3_stmt* s, int i) { BindText(s, 1, AutomationId(i)); });
    BulkInsert(db_path,
               "INSERT INTO sessions (id, cwd, title, status, created_at, updated_at, deleted_at, model, "
               "expert_id) VALUES (?, '/w', 'Daily report', 'completed', 1, ?, NULL, 'openai/m1', '')",
               kRuns, [](sqlite3_stmt* s, int i) {
                   BindText(s, 1, SessionId(i));
                   // updated_at grows with i, so no two sessions share a value; session i also
                   // gets run row i below.
                   sqlite3_bind_int64(s, 2, 1'700'000'000'000LL + i);
               });
    BulkInsert(db_path,
               "INSERT INTO automation_runs (thread_id, automation_id, session_id, created_at, updated_at) "
               "VALUES (?, ?, ?, 1, 1)",
               kRuns, [](sqlite3_stmt* s, int i) {
                   BindText(s, 1, "run-" + std::to_string(i));
                   // For example, run 250 belongs to automation 50.
                   BindText(s, 2, AutomationId(i % kRunAutomations));
                   BindText(s, 3, SessionId(i));
               });
    return base;
}

fs::path g_runs_fixture;

const fs::path& RunsFixture() {
    // Built once, by the first benchmark that asks for it, then shared by both run benchmarks;
    // main removes it at exit.
    if (g_runs_fixture.empty()) g_runs_fixture = BuildRunsFixture();
    return g_runs_fixture;
}

using orvex::bench::ResetPeakMemory;
using orvex::bench::StatusKib;

// Peak resident growth of one call ("peak_growth_MB", from VmHWM), memory an
// earlier call left to the allocator handed back first.
struct PeakGrowth {
    // Resident size in KiB taken at Start, which is the baseline for both readings.
    long before = 0;
    // The largest peak rise over all calls, in KiB.
    long growth = 0;
    void Start() {
        // Gives the allocator's free memory back to the system first, so memory freed by the
        // previous repetition still shows as growth when this call reuses it.
        malloc_trim(0);
        ResetPeakMemory();
        before = StatusKib("VmRSS");
    }
    // Peak KiB since the reset minus the baseline, e.g. before 200,000 and VmHWM 260,000 give
    // 60,000, which is kept only if larger than an earlier call's.
    void Stop() { growth = std::max(growth, StatusKib("VmHWM") - before); }
    double Megabytes() const { return static_cast<double>(growth) / 1024; }
};

void BM_AutomationRunsStartup(benchmark::State& state) {
    const fs::path& base = RunsFixture();
    // Opened once, outside the loop, so each timed span covers only the run manager's
    // construction.
    auto db = std::make_shared<Database>(base / "orvex.db", nullptr);
    auto sessions = std::make_shared<SessionManager>(nullptr, db, base);
    PeakGrowth peak;
    for (auto _ : state) {
        state.PauseTiming();
        peak.Start();
        state.ResumeTiming();
        auto runs = std::make_unique<AutomationSessionManager>(nullptr, db, sessions);
        // The timed span also includes one lookup after start-up, and DoNotOptimize keeps its
        // result from being discarded.
        benchmark::DoNotOptimize(runs->GetAutomationIdForSession(SessionId(0)));
        state.PauseTiming();
        peak.Stop();
        // Reset while timing is paused, so teardown is not timed, and before the next Start, so
        // the memory it frees can be trimmed.
        runs.reset();
        state.ResumeTiming();
    }
    state.counters["runs"] = kRuns;
    state.counters["peak_growth_MB"] = peak.Megabytes();
}
BENCHMARK(BM_AutomationRunsStartup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AutomationListSessions(benchmark::State& state) {
    const fs::path& base = RunsFixture();
    orvex_context* ctx = orvex_init(base.string().c_str(), nullptr, nullptr);
    if (!ctx) {
        state.SkipWithError("orvex_init failed");
        return;
    }
    size_t bytes = 0;
    long held = 0;
    PeakGrowth peak;
    for (auto _ : state) {
        state.PauseTiming();
        peak.Start();
        state.ResumeTiming();
        char* json = nullptr;
        if (orvex_automation_list_sessions(ctx, &json) != ORVEX_OK) {
            state.SkipWithError("listing failed");
            break;
        }
        state.PauseTiming();
        // Read right after the listing returns, before the document is measured and freed.
        peak.Stop();
        state.ResumeTiming();
        // Keeps the length of the last document, since every repetition lists the same fixture.
        bytes = std::char_traits<char>::length(json);
        orvex_free_string(json);
        state.PauseTiming();
        // Resident size after orvex_free_string, against the same baseline, keeping the largest
        // value over all repetitions.
        held = std::max(held, StatusKib("VmRSS") - peak.before);
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["peak_growth_MB"] = peak.Megabytes();
    // Resident once the host has freed the document: what the listing left
    // with the allocator.
    state.counters["held_MB"] = static_cast<double>(held) / 1024;
    orvex_free(ctx);
}
BENCHMARK(BM_AutomationListSessions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Set only when a run benchmark built the fixture; the error_code overload keeps a failed
    // removal from throwing at exit.
    if (!g_runs_fixture.empty()) {
        std::error_code ec;
        fs::remove_all(g_runs_fixture, ec);
    }
    return 0;
}
