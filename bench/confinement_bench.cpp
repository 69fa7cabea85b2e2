// Starting a command confined by the kernel against starting it unconfined:
// each iteration starts the same command twice and waits for it, once
// unconfined and once confined with its rules made afresh, as the gate makes
// them for every call. The two runs of an iteration see the same machine, so
// the median of their differences (counter added_median_us) holds even where
// other work makes single times vary; unconfined_median_us and
// confined_median_us are the medians of each.
//
//   confinement_bench
//
// Cases: /bin/true through the process runner and `true` through the Bash
// tool, each also with 1 GiB of memory in use by the process (host_MiB), as
// a large host would have, since a confined child is started by hand; the
// making of the rules alone (BM_PrepareRules); and the making of the rules
// for a workspace that is a home folder of 300 entries holding the base
// directory, where every entry beside the base gets a rule of its own,
// against the usual base/workspace (BM_PrepareRulesHomeHoldingBase,
// added_median_us). Goal: confinement adds under 1 ms per command
// (added_median_us under 1000), and so does the home layout over the usual
// one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "tools/process_runner.h"
#include "tools/session_confinement.h"
#include "tools/shell_tools.h"
#include "tools/tool_registry.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Command { True, BashTool };

double Median(std::vector<double> samples) {
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

void BM_StartCommand(benchmark::State& state, Command command) {
    // Memory the host uses, touched so that every page is mapped.
    std::vector<char> host(static_cast<size_t>(state.range(0)) << 20, 1);
    benchmark::DoNotOptimize(host.data());
    orvex::test::TempDir workspace;
    orvex::SessionConfinement session(nullptr, "bench");
    orvex::ToolContext context;
    context.workspace_dir = workspace.path().string();
    const std::string bash = orvex::find_bash_executable();
    const nlohmann::json params{{"command", "true"}};
    // One start and wait; microseconds.
    const auto start_once = [&](bool confined) {
        const auto start = Clock::now();
        context.confined_command = confined ? session.Prepare({context.workspace_dir}, "") : nullptr;
        if (command == Command::True) {
            bool timed_out = false;
            benchmark::DoNotOptimize(
                orvex::run_process_with_timeout({"/bin/true"}, {}, 0, timed_out, context.workspace_dir,
                                                orvex::kMaxRetainedOutputPerStream, context.confined_command.get()));
        } else {
            benchmark::DoNotOptimize(orvex::run_bash_tool(context, params, bash));
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    if (!session.Prepare({context.workspace_dir}, "")) {
        state.SkipWithError("no usable Landlock");
        return;
    }
    std::vector<double> unconfined, confined, added;
    bool confined_first = false;
    for (auto _ : state) {
        // Taking turns at going first, so that neither gains from what the
        // other left in the caches.
        if (confined_first) confined.push_back(start_once(true));
        unconfined.push_back(start_once(false));
        if (!confined_first) confined.push_back(start_once(true));
        added.push_back(confined.back() - unconfined.back());
        confined_first = !confined_first;
    }
    state.counters["unconfined_median_us"] = Median(unconfined);
    state.counters["confined_median_us"] = Median(confined);
    state.counters["added_median_us"] = Median(added);
}

// The engine's own part alone: the rules the gate makes for one call (a
// Landlock ruleset over the workspace, the temporary folder and the devices)
// in the usual layout, the workspace inside the base directory.
void BM_PrepareRules(benchmark::State& state) {
    orvex::test::TempDir dir;
    const std::filesystem::path base = dir.path() / "base";
    std::filesystem::create_directories(base / "workspace");
    orvex::SessionConfinement session(nullptr, "bench");
    const std::vector<std::string> dirs{(base / "workspace").string()};
    if (!session.Prepare(dirs, base.string())) {
        state.SkipWithError("no usable Landlock");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(session.Prepare(dirs, base.string()));
}
BENCHMARK(BM_PrepareRules)->Unit(benchmark::kMicrosecond);

// The rules for a workspace that is a home folder of range(0) entries
// (folders, files and a few links, as a home has them) holding the base
// directory in .orvex, each iteration against the usual layout's.
void BM_PrepareRulesHomeHoldingBase(benchmark::State& state) {
    namespace fs = std::filesystem;
    orvex::test::TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path base = home / ".orvex";
    fs::create_directories(base / "workspace");
    std::ofstream(base / "SOUL.md") << "soul";
    const int entries = static_cast<int>(state.range(0));
    for (int i = 1; i < entries; ++i) {  // .orvex is one of them
        const fs::path entry = home / ("entry" + std::to_string(i));
        if (i % 30 == 0) {
            fs::create_directory_symlink(dir.path(), entry);
        } else if (i % 3 == 0) {
            fs::create_directories(entry / "inner");
        } else {
            std::ofstream(entry) << i;
        }
    }
    orvex::SessionConfinement session(nullptr, "bench");
    const std::vector<std::string> usual{(base / "workspace").string()};
    const std::vector<std::string> whole_home{home.string()};
    if (!session.Prepare(whole_home, base.string())) {
        state.SkipWithError("no usable Landlock");
        return;
    }
    const auto once = [&](const std::vector<std::string>& dirs) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(session.Prepare(dirs, base.string()));
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    std::vector<double> plain, in_home, added;
    bool home_first = false;
    for (auto _ : state) {
        if (home_first) in_home.push_back(once(whole_home));
        plain.push_back(once(usual));
        if (!home_first) in_home.push_back(once(whole_home));
        added.push_back(in_home.back() - plain.back());
        home_first = !home_first;
    }
    state.counters["usual_median_us"] = Median(plain);
    state.counters["home_median_us"] = Median(in_home);
    state.counters["added_median_us"] = Median(added);
}
BENCHMARK(BM_PrepareRulesHomeHoldingBase)->ArgName("entries")->Arg(300)->Unit(benchmark::kMicrosecond);

void HostSizes(benchmark::internal::Benchmark* bench) {
    bench->ArgName("host_MiB")->Arg(0)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
BENCHMARK_CAPTURE(BM_StartCommand, true, Command::True)->Apply(HostSizes);
BENCHMARK_CAPTURE(BM_StartCommand, bash_tool, Command::BashTool)->Apply(HostSizes);

}  // namespace

BENCHMARK_MAIN();
