// The gate's reading of a push whose destination depends on the branch: a
// repository whose configuration holds `pairs` branch and remote sections
// (each branch tracking a remote of its own, near the 1 MiB a file may
// hold at 7,000), and a line that switches branches before a plain push,
// so that every branch's remote may be the destination. Goal: linear in the
// configuration's size; the largest answers well within a second.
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
        config << "[remote \"r" << id << "\"]\n\turl = https://example.invalid/r" << id
               << ".git\n\tfetch = +refs/heads/*:refs/remotes/r" << id << "/*\n[branch \"b" << id << "\"]\n\tremote = r"
               << id << "\n\tmerge = refs/heads/b" << id << "\n";
    }
}

void BM_PushAfterHeadMoves(benchmark::State& state) {
    orvex::test::TempDir dir;
    make_repository(dir.path(), static_cast<int>(state.range(0)));
    const std::string line = "git checkout -q b1 && git push -q";
    const std::vector<std::string> roots = {dir.path().string()};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            orvex::classify_command_risk(line, roots, dir.path(), orvex::CommandConfinement::Writes));
    }
    state.counters["config_KiB"] = static_cast<double>(fs::file_size(dir.path() / ".git" / "config")) / 1024.0;
}
BENCHMARK(BM_PushAfterHeadMoves)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(7000)
    ->ArgName("pairs")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
