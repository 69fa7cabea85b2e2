// Shell tool overhead and throughput, and ConversationSearch over a large
// store.
//
//   shell_tools_bench                      all cases
//   ORVEX_BENCH_SEARCH_SESSIONS=200 ...    a smaller search store (default 10000)
//
// Goals: per-call overhead of the Bash tool under 5 ms over `bash -c true`;
// `head -c 200M /dev/zero | base64` at 200 MB/s or more with under 32 MiB of
// peak memory growth; a search over 10,000 sessions of 200 messages under
// 1 s with under 64 MiB of peak memory growth.
#include <benchmark/benchmark.h>

#include "bench_memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/json_util.h"
#include "core/message.h"
#include "core/message_store.h"
#include "core/session_manager.h"
#include "core/utils.h"
#include "gate/risk_classifier.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "tools/conversation_search_tool.h"
#include "tools/shell_tools.h"
#include "tools/tool_output.h"

namespace fs = std::filesystem;

namespace {

using orvex::json;


using ScratchDir = orvex::test::TempDir;

template <class Body>
void measure_with_memory(benchmark::State& state, Body&& body) {
    long growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Memory an earlier run left to the allocator would be reused and
        // hide this run's peak: hand it back first.
        malloc_trim(0);
        orvex::bench::ResetPeakMemory();
        const long before = orvex::bench::StatusKib("VmRSS");
        state.ResumeTiming();
        body();
        state.PauseTiming();
        growth = std::max(growth, orvex::bench::StatusKib("VmHWM") - before);
        state.ResumeTiming();
    }
    state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
}

orvex::ToolContext shell_context(const fs::path& dir) {
    orvex::ToolContext context;
    context.workspace_dir = dir.string();
    context.is_cancelled = [] { return false; };
    return context;
}

// Wall time per call of a case that makes 100 calls per iteration.
void set_per_call_ms(benchmark::State& state, std::chrono::steady_clock::time_point start) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.counters["per_call_ms"] = ms / (100.0 * static_cast<double>(state.iterations()));
}

// 100 calls of `true` through the Bash tool per iteration.
void BM_BashToolTrue(benchmark::State& state) {
    ScratchDir dir;
    const auto context = shell_context(dir.path());
    const std::string bash = orvex::find_bash_executable();
    const json params{{"command", "true"}};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(orvex::run_bash_tool(context, params, bash));
    }
    set_per_call_ms(state, start);
}
BENCHMARK(BM_BashToolTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 100 calls as a bare spawn of `bash -c true` and a wait.
void BM_BashDirectTrue(benchmark::State& state) {
    const std::string bash = orvex::find_bash_executable();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            orvex::SpawnOptions options;
            options.args = {bash, "-c", "true"};
            options.stdout_fd = orvex::kDevNullFd;
            options.stderr_fd = orvex::kDevNullFd;
            orvex::ChildProcess child = orvex::SpawnChild(options);
            child.Wait();
        }
    }
    set_per_call_ms(state, start);
}
BENCHMARK(BM_BashDirectTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// A line of ordinary commands (builds, tests, git, substitutions in
// arguments and in paths, loops) at least `bytes` long.
std::string ordinary_line(size_t bytes) {
    static const char* const kCommands[] = {"git status --short",
                                            "make -j$(nproc)",
                                            "npm test",
                                            "ls -la src",
                                            "grep -rn TODO src | head -20",
                                            "cd \"$(git rev-parse --show-toplevel)\"",
                                            "python3 -m pytest -q tests",
                                            "$(npm bin)/eslint .",
                                            "cp notes.txt build/notes.txt",
                                            "git add -A && git commit -m wip",
                                            "\"$PYTHON\" -m pip list",
                                            "${CC:-cc} -o build/app main.c",
                                            "for f in src/*.c; do gcc -c \"$f\"; done",
                                            "rm -rf build/out",
                                            "git log --oneline -5",
                                            "tar czf build/src.tgz src"};
    std::string line;
    for (size_t i = 0; line.size() < bytes; ++i) {
        line += kCommands[i % std::size(kCommands)];
        line += "; ";
    }
    return line;
}

// The gate's classification of one Bash command (the pattern tables and the
// reading of the line) on `true` and on lines of 10 KB, 100 KB and 1 MB of
// ordinary commands, unconfined (confined=0) and with writes confined
// (confined=1). Goal: proportionate to the line's length, a few times the
// time one `true` takes to run (BM_BashDirectTrue's per_call_ms) at most
// for a megabyte.
void BM_GateClassify(benchmark::State& state) {
    ScratchDir dir;
    const std::string line = state.range(0) == 0 ? "true" : ordinary_line(static_cast<size_t>(state.range(0)));
    const auto confinement = state.range(1) != 0 ? orvex::CommandConfinement::Writes : orvex::CommandConfinement::None;
    const std::vector<std::string> roots = {dir.path().string()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvex::classify_command_risk(line, roots, dir.path(), confinement));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_GateClassify)
    ->ArgsProduct({{0, 10 << 10, 100 << 10, 1 << 20}, {0, 1}})
    ->ArgNames({"bytes", "confined"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 200 MB of zeros as Base64 (about 270 MB of output) through the tool; only
// the head and tail are kept.
void BM_BashToolBase64Stream(benchmark::State& state) {
    ScratchDir dir;
    const auto context = shell_context(dir.path());
    const std::string bash = orvex::find_bash_executable();
    const json params{{"command", "head -c 200M /dev/zero | base64"}};
    const size_t produced = (200u << 20) / 3 * 4 + (200u << 20) / 57 + 8;  // 76-column lines
    measure_with_memory(state, [&] { benchmark::DoNotOptimize(orvex::run_bash_tool(context, params, bash)); });
    state.SetBytesProcessed(static_cast<int64_t>(produced) * state.iterations());
}
BENCHMARK(BM_BashToolBase64Stream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 128 MiB of line feeds from a Bash command, then cut for the model as a
// turn cuts every tool result. Goal: peak growth under 3x the kept output
// (counter kept_MiB) plus the bounded stream buffers.
void BM_BashToolManyLineFeedsCut(benchmark::State& state) {
    ScratchDir dir;
    const auto context = shell_context(dir.path());
    const std::string bash = orvex::find_bash_executable();
    const json params{{"command", "head -c 128M /dev/zero | tr '\\0' '\\n'"}};
    size_t kept = 0;
    measure_with_memory(state, [&] {
        const std::string output = orvex::run_bash_tool(context, params, bash);
        kept = output.size();
        benchmark::DoNotOptimize(orvex::truncate_tool_output(output));
    });
    state.counters["kept_MiB"] = static_cast<double>(kept) / (1024.0 * 1024.0);
}
BENCHMARK(BM_BashToolManyLineFeedsCut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The cut alone on texts already in memory: 128 MiB of line feeds, and one
// 128 MiB line. Peak growth is what the cut adds beyond its input.
void BM_ToolOutputCut(benchmark::State& state) {
    const std::string text = state.range(0) == 0 ? std::string(128u << 20, '\n') : std::string(128u << 20, 'x');
    measure_with_memory(state, [&] { benchmark::DoNotOptimize(orvex::truncate_tool_output(text)); });
    state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ToolOutputCut)->Arg(0)->Arg(1)->ArgName("one_line")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A store of sessions × 200 messages of about 30 words each, written as
// transcript lines directly (building it through appends would dominate).
class SearchStore {
public:
    explicit SearchStore(int sessions) {
        database_ = std::make_shared<orvex::Database>(dir_.path() / "orvex.db", nullptr);
        const fs::path workspace = dir_.path() / "workspace";
        std::vector<std::string> ids;
        { orvex::SessionManager creates_the_table(nullptr, database_, dir_.path() / "base"); }
        // One transaction: ten thousand sessions created one by one would
        // take longer than everything measured here.
        database_->Execute("BEGIN");
        for (int s = 0; s < sessions; ++s) {
            ids.push_back(orvex::GenerateId());
            database_->ExecutePrepared(
                "INSERT INTO sessions (id, cwd, title, status, created_at, updated_at) VALUES (?, ?, ?, 'completed', ?, ?)",
                [&](orvex::Database::Binder& b) {
                    b.BindText(1, ids.back());
                    b.BindText(2, workspace.string());
                    b.BindText(3, "Session " + std::to_string(s));
                    b.BindInt64(4, 1700000000000 + s);
                    b.BindInt64(5, 1700000000000 + s);
                });
        }
        database_->Execute("COMMIT");
        fs::create_directories(dir_.path() / "base" / "projects" / orvex::SessionManager::WorkspaceFolderName(workspace));
        static const char* const kWords[] = {
            "project", "deploy", "server", "report", "weekly", "database", "migration", "invoice", "customer",
            "schedule", "meeting", "design", "review", "budget", "python", "script", "error", "fix", "test",
            "release", "branch", "merge", "backup", "config", "network", "latency", "cache", "index", "query",
            "user", "the", "a", "and", "to", "of", "in", "for", "with", "on", "is", "we", "it", "that", "this"};
        std::mt19937 rng(42);
        std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
        const fs::path folder = dir_.path() / "base" / "projects" / orvex::SessionManager::WorkspaceFolderName(workspace);
        for (const auto& id : ids) {
            std::ofstream out(folder / (id + ".jsonl"), std::ios::binary);
            std::string parent;
            for (int m = 0; m < 200; ++m) {
                std::string text;
                for (int w = 0; w < 30; ++w) {
                    if (w) text += ' ';
                    text += kWords[pick(rng)];
                }
                orvex::TranscriptEntry entry;
                entry.parent_id = parent;
                entry.message = std::make_shared<orvex::Message>(m % 2 ? "assistant" : "user", text);
                parent = entry.id;
                out << orvex::DumpJson(entry.ToJson()) << '\n';
            }
        }
        manager_ = std::make_shared<orvex::SessionManager>(nullptr, database_, dir_.path() / "base");
    }
    std::shared_ptr<orvex::SessionManager> manager() const { return manager_; }

private:
    ScratchDir dir_;
    std::shared_ptr<orvex::Database> database_;
    std::shared_ptr<orvex::SessionManager> manager_;
};

// Built once for the search cases below.
const SearchStore& search_store() {
    static const SearchStore store([] {
        const char* env = std::getenv("ORVEX_BENCH_SEARCH_SESSIONS");
        return env && *env ? std::atoi(env) : 10000;
    }());
    return store;
}

void BM_ConversationSearch(benchmark::State& state) {
    orvex::ToolContext context;
    context.session_manager = search_store().manager();
    const json params{{"query", "database migration latency on the staging server"}, {"limit", 10}};
    measure_with_memory(state, [&] { benchmark::DoNotOptimize(orvex::ConversationSearch(context, params)); });
    state.counters["sessions"] = static_cast<double>(context.session_manager->ListSessions().size());
}
BENCHMARK(BM_ConversationSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Reading every transcript one after another, for comparison: the floor a
// search on one thread cannot go below.
void BM_LoadAllHistories(benchmark::State& state) {
    const auto manager = search_store().manager();
    measure_with_memory(state, [&] {
        for (const auto& session : manager->ListSessions()) benchmark::DoNotOptimize(manager->LoadHistory(session.id, -1));
    });
}
BENCHMARK(BM_LoadAllHistories)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
