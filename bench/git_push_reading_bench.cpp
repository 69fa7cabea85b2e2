// The gate's reading of a push whose destination depends on the branch: a
// repository whose configuration holds `pairs` branch and remote sections
// (each branch tracking a remote of its own: 0.9 MB at 12,000 pairs, near
// the 1 MiB a file may hold), and a line that switches branches before a
// plain push, so that every branch's remote may be the destination. Goal:
// linear in the configuration's size; the largest answers within a second.
// And a line of many git commands in one repository of many loose refs:
// its layout and refs are read once for the line, not once a command, so
// 800 commands over 19,000 loose refs answer within a second too.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The gate's verdict on `line` in the workspace `ws` of the engine's folder
// `dir`, as the engine hands them, judged over and over. 0: read to the end
// and let through (every remote is another host's); a verdict that asks
// may have stopped short of the reading measured.
void judge(benchmark::State& state, const fs::path& dir, const fs::path& ws, const std::string& line) {
    const std::vector<std::string> roots = {dir.string(), ws.string()};
    int verdict = 0;
    for (auto _ : state) {
        verdict = orvex::classify_command_risk(line, roots, ws, orvex::CommandConfinement::Writes);
        benchmark::DoNotOptimize(verdict);
    }
    state.counters["verdict"] = verdict;
}

void BM_PushAfterHeadMoves(benchmark::State& state) {
    orvex::test::TempDir dir;
    const fs::path ws = dir.path() / "ws";
    make_repository(ws, static_cast<int>(state.range(0)));
    judge(state, dir.path(), ws, "git checkout -q b1 && git push -q");
    state.counters["config_KiB"] = static_cast<double>(fs::file_size(ws / ".git" / "config")) / 1024.0;
}
BENCHMARK(BM_PushAfterHeadMoves)
    ->Arg(3000)
    ->Arg(6000)
    ->Arg(12000)
    ->ArgName("pairs")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A repository git's setup accepts, on main, with `count` loose branches.
void make_loose_refs(const fs::path& top, int count) {
    const fs::path git = top / ".git";
    fs::create_directories(git / "objects");
    fs::create_directories(git / "refs" / "heads");
    std::ofstream(git / "HEAD") << "ref: refs/heads/main\n";
    std::ofstream(git / "config") << "[core]\n\trepositoryformatversion = 0\n\tbare = false\n"
                                  << "[remote \"origin\"]\n\turl = h:r\n";
    const std::string id(40, 'a');
    std::ofstream(git / "refs" / "heads" / "main") << id << "\n";
    for (int n = 0; n < count; ++n) std::ofstream(git / "refs" / "heads" / ("b" + std::to_string(n))) << id << "\n";
}

void BM_ManyGitCommandsOverManyLooseRefs(benchmark::State& state) {
    orvex::test::TempDir dir;
    const fs::path ws = dir.path() / "ws";
    make_loose_refs(ws, static_cast<int>(state.range(1)));
    std::string line;
    for (int64_t n = 0; n < state.range(0); ++n) line += "git log -1 >/dev/null; ";
    judge(state, dir.path(), ws, line + "git push -q origin main");
}
BENCHMARK(BM_ManyGitCommandsOverManyLooseRefs)
    ->Args({200, 19000})
    ->Args({800, 19000})
    ->ArgNames({"commands", "refs"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same repository named in every spelling a line may give it, from a
// linked work tree and a submodule of its own made by git: 800 commands
// joined by "&&", each naming one of them in turn, then the push. Every
// repository is still read once for the line. The push asks (a form with
// --git-dir is no ordinary one), but only once every command was read.
void BM_ManySpellingsOverManyLooseRefs(benchmark::State& state) {
    orvex::test::TempDir dir;
    const fs::path ws = dir.path() / "ws";
    const std::string script =
        "export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t "
        "GIT_CONFIG_NOSYSTEM=1 HOME=\"$0\"; cd \"$0\" && git init -q -b main s && "
        "git -C s commit -q --allow-empty -m s && git init -q -b main ws && cd ws && mkdir sub && "
        ": > sub/f && git add sub && git commit -q -m a && "
        "git -c protocol.file.allow=always submodule -q add ../s m && git commit -q -m m && git remote add origin h:r "
        "&& "
        "git worktree add -q ../t -b t && id=$(git rev-parse main) && i=0 && while [ $i -lt $1 ]; do "
        "echo $id > .git/refs/tags/t$i; i=$((i+1)); done";
    if (std::system(
            ("bash -c '" + script + "' " + dir.path().string() + " " + std::to_string(state.range(1))).c_str()) != 0) {
        state.SkipWithError("git could not make the repositories");
        return;
    }
    const char* spellings[] = {"git log -1",
                               "git -C . log -1",
                               "git -C sub log -1",
                               "git --git-dir=.git log -1",
                               "cd sub && git log -1 && cd ..",
                               "git -C ../t log -1",
                               "git -C m log -1"};
    std::string line;
    for (int64_t n = 0; n < state.range(0); ++n) line += std::string(spellings[n % std::size(spellings)]) + " && ";
    judge(state, dir.path(), ws, line + "git push -q origin main");
}
BENCHMARK(BM_ManySpellingsOverManyLooseRefs)
    ->Args({800, 19000})
    ->ArgNames({"commands", "refs"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
