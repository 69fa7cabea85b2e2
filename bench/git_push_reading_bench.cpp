// The gate's reading of a push whose destination depends on the branch: a
// repository whose configuration holds `pairs` branch and remote sections
// (each branch tracking a remote of its own: 0.9 MB at 12,000 pairs, near
// the 1 MiB a file may hold), and a line that switches branches before a
// plain push, so that every branch's remote may be the destination. Goal:
// linear in the configuration's size; the largest answers within a second.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gate/risk_classifier.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A repository git's setup accepts, on main, with `pairs` branches and remotes.
void make_repository(const fs::path& top, int pairs) {
    const fs::path git = top / ".git";
    fs::create_directories(git / "objects");
    fs::create_directories(git / "refs" / "heads");
    std::ofstream(git / "HEAD") << "ref: refs/heads/main\n";
    std::ofstream config(git / "config");
    config << "[core]\n\trepositoryformatversion = 0\n\tbare = false\n";
    for (int n = 0; n < pairs; ++n) {
        const std::string id = std::to_string(n);
        config << "[remote \"r" << id << "\"]\n\turl = h:" << id << "\n[branch \"b" << id << "\"]\n\tremote = r" << id
               << "\n\tmerge = b" << id << "\n";
    }
}

void BM_PushAfterHeadMoves(benchmark::State& state) {
    orvex::test::TempDir dir;
    // The engine's folder and the workspace in it, as the engine hands them.
    const fs::path ws = dir.path() / "ws";
    make_repository(ws, static_cast<int>(state.range(0)));
    const std::string line = "git checkout -q b1 && git push -q";
    const std::vector<std::string> roots = {dir.path().string(), ws.string()};
    int verdict = 0;
    for (auto _ : state) {
        verdict = orvex::classify_command_risk(line, roots, ws, orvex::CommandConfinement::Writes);
        benchmark::DoNotOptimize(verdict);
    }
    // 0: read to the end and let through (every remote is another host's);
    // a verdict that asks may have stopped short of the reading measured.
    state.counters["verdict"] = verdict;
    state.counters["config_KiB"] = static_cast<double>(fs::file_size(ws / ".git" / "config")) / 1024.0;
}
BENCHMARK(BM_PushAfterHeadMoves)
    ->Arg(3000)
    ->Arg(6000)
    ->Arg(12000)
    ->ArgName("pairs")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
