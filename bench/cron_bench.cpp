// The older library's cron jobs: next-run searches (against npm croner in the
// same run) and cron.json load and save with 10,000 jobs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "legacy/cron_expression.h"
#include "legacy/cron_scheduler.h"
#include "support/child_capture.h"
#include "support/node_runtime.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvex::legacy::CronExpression;
using orvex::legacy::CronScheduler;
using Clock = std::chrono::system_clock;

// Both read these alike, and each matches within a year of the start.
const std::vector<std::string> kMatching = {"*/15 9-17 * * 1-5", "0 12 13 * 5", "30 8 1 * 1",
                                            "0 0 1 1 *",         "5 4 * * 0",   "0 22 * 6-8 1-5"};
// Days that no month has: neither finds a time.
const std::vector<std::string> kNeverMatching = {"0 0 31 4 *", "0 0 30 2 *"};
// Tuesday 2026-03-10 14:37:25 UTC.
constexpr int64_t kStart = 1773153445;


void NextRun(benchmark::State& state, const std::vector<std::string>& texts, bool parse_each_time) {
    // Pins the time zone so that the searches from kStart give the same times on every machine.
    orvex::test::ScopedTimeZone zone("UTC0");
    std::vector<CronExpression> expressions;
    // Parsed once, before timing, for the runs that time the search alone.
    for (const std::string& text : texts) expressions.emplace_back(text);
    const Clock::time_point start{std::chrono::seconds(kStart)};
    size_t i = 0;
    for (auto _ : state) {
        // Cycles through the texts: with the six matching ones, iteration 7 uses text 0 again.
        const size_t k = i++ % texts.size();
        if (parse_each_time) {
            // Here parsing is inside the timed loop, so the row shows what a parse adds to a
            // search.
            benchmark::DoNotOptimize(CronExpression(texts[k]).NextRun(start));
        } else {
            benchmark::DoNotOptimize(expressions[k].NextRun(start));
        }
    }
}

void BM_CronNextRunMatching(benchmark::State& state) { NextRun(state, kMatching, false); }
void BM_CronNextRunNeverMatching(benchmark::State& state) { NextRun(state, kNeverMatching, false); }
void BM_CronParseAndNextRunMatching(benchmark::State& state) { NextRun(state, kMatching, true); }
void BM_CronParseAndNextRunNeverMatching(benchmark::State& state) { NextRun(state, kNeverMatching, true); }

// The stepped walk that the fast search replaces, for scale.
void BM_CronMinuteWalkNeverMatching(benchmark::State& state) {
    orvex::test::ScopedTimeZone zone("UTC0");
    // Only the first never-matching text, so each iteration walks the whole span without a match.
    const CronExpression expression(kNeverMatching[0]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(expression.NextRunByMinuteWalk(Clock::time_point{std::chrono::seconds(kStart)}));
    }
}

void Croner(benchmark::State& state, const std::vector<std::string>& texts, int calls) {
    const fs::path tests_dir = ORVEX_TEST_SOURCE_DIR;
    // Skips rather than fails where Node or the croner package is absent.
    if (!orvex::test::NodeOnPath() || !fs::exists(tests_dir / "node_modules" / "croner")) {
        state.SkipWithError("node or tests/node_modules/croner missing");
        for (auto _ : state) {
        }
        return;
    }
    // The script sits in bench beside the tests folder.
    const fs::path script = tests_dir.parent_path() / "bench" / "croner_next_bench.mjs";
    nlohmann::json result;
    // Each iteration starts one node process, which makes `calls` searches itself and prints its
    // timings as JSON.
    for (auto _ : state) {
        const orvex::test::CapturedRun run =
            orvex::test::RunAndCapture({"node", script.string(), tests_dir.string(), nlohmann::json(texts).dump(),
                                        std::to_string(kStart), std::to_string(calls)});
        // Parsing without exceptions yields a discarded value on bad output, which the object
        // check below turns into a skip.
        result = nlohmann::json::parse(run.output, nullptr, false);
        if (!result.is_object()) {
            state.SkipWithError("croner_next_bench.mjs failed");
            return;
        }
        // With manual time, the row shows node's own median per call, not the cost of starting
        // node.
        state.SetIterationTime(result["median_ns"].get<double>() / 1e9);
    }
    // Taken from the last run; with Iterations(1) that is the only one.
    state.counters["min_ns"] = result["min_ns"].get<double>();
    state.counters["median_ns"] = result["median_ns"].get<double>();
    state.counters["max_ns"] = result["max_ns"].get<double>();
}

void BM_CronerNextRunMatching(benchmark::State& state) { Croner(state, kMatching, 200000); }
void BM_CronerNextRunNeverMatching(benchmark::State& state) { Croner(state, kNeverMatching, 200); }

// ---- cron.json with 10,000 jobs ----------------------------------------------

constexpr int kJobs = 10000;

// Writes cron.json with kJobs jobs in an array indented by two spaces.
fs::path WriteJobFile(const fs::path& dir) {
    nlohmann::json jobs = nlohmann::json::array();
    for (int i = 0; i < kJobs; ++i) {
        // Hex ids from 0x10000000 keep all ids unique and eight digits long: job 0 is
        // cron_10000000 and job 9999 is cron_1000270f.
        jobs.push_back({{"id", fmt::format("cron_{:x}", 0x10000000 + i)},
                        {"name", "Daily report " + std::to_string(i)},
                        {"schedule", i % 2 == 0 ? "*/15 9-17 * * 1-5" : "0 8 * * 1"},
                        {"message", "Summarise yesterday's tickets and post the summary to the team channel."},
                        {"agentId", "main"},
                        {"model", "openai/gpt-4o"},
                        {"workspaceDir", "/home/user/projects/reports"},
                        {"enabled", true},
                        {"nextRun", "2026-03-10T14:45:00Z"}});
    }
    const fs::path file = dir / "cron.json";
    std::ofstream(file) << jobs.dump(2) << "\n";
    return file;
}

void BM_CronJsonLoad10k(benchmark::State& state) {
    orvex::test::ScopedTimeZone zone("UTC0");
    orvex::test::TempDir dir;
    const fs::path file = WriteJobFile(dir.path());
    for (auto _ : state) {
        // Each iteration builds a new scheduler, which reads the file; the size check makes sure
        // that every job was loaded.
        CronScheduler scheduler(nullptr, file.string());
        if (scheduler.ListJobs().size() != kJobs) state.SkipWithError("jobs missing");
    }
}

// A change rewrites the whole file (under the job-list mutex).
void BM_CronJsonSave10k(benchmark::State& state) {
    orvex::test::ScopedTimeZone zone("UTC0");
    orvex::test::TempDir dir;
    const fs::path file = WriteJobFile(dir.path());
    // Built outside the loop, so only the save is timed.
    CronScheduler scheduler(nullptr, file.string());
    const std::string first = scheduler.ListJobs().at(0).id;
    // Starts at false because every job is written enabled, so the first call is a real change.
    bool enabled = false;
    for (auto _ : state) {
        if (!scheduler.SetEnabled(first, enabled)) state.SkipWithError("job missing");
        // Flips every iteration so that each call changes the job again.
        enabled = !enabled;
    }
}

// Used by ComputeStatistics over the five repetitions, so the vector is never empty.
double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Five repetitions, each also reported as its min and max beside the library's own statistics.
BENCHMARK(BM_CronNextRunMatching)->Repetitions(5)->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);
BENCHMARK(BM_CronNextRunNeverMatching)->Repetitions(5)->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);
BENCHMARK(BM_CronParseAndNextRunMatching)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);
BENCHMARK(BM_CronParseAndNextRunNeverMatching)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);
// Fixed at three iterations, since each walk takes milliseconds.
BENCHMARK(BM_CronMinuteWalkNeverMatching)->Unit(benchmark::kMillisecond)->Iterations(3);
// One iteration each, because node already repeats the search and reports its median.
BENCHMARK(BM_CronerNextRunMatching)->UseManualTime()->Iterations(1);
BENCHMARK(BM_CronerNextRunNeverMatching)->UseManualTime()->Iterations(1);
// One load per repetition, as each reads the whole file.
BENCHMARK(BM_CronJsonLoad10k)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);
// One save per repetition; the scheduler is built anew each time from the same file, in which
// every job is enabled.
BENCHMARK(BM_CronJsonSave10k)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);

}  // namespace

BENCHMARK_MAIN();
