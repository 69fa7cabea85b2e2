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
// a large host would have, since a confined child is started by hand; and
// the making of the rules alone (BM_PrepareRules). Goal: confinement adds
// under 1 ms per command (added_median_us under 1000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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
        context.confined_command = confined ? session.Prepare({context.workspace_dir}) : nullptr;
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
    if (!session.Prepare({context.workspace_dir})) {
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
// Landlock ruleset over the workspace, the temporary folder and the devices).
void BM_PrepareRules(benchmark::State& state) {
    orvex::test::TempDir workspace;
    orvex::SessionConfinement session(nullptr, "bench");
    const std::vector<std::string> dirs{workspace.path().string()};
    if (!session.Prepare(dirs)) {
        state.SkipWithError("no usable Landlock");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(session.Prepare(dirs));
}
BENCHMARK(BM_PrepareRules)->Unit(benchmark::kMicrosecond);

void HostSizes(benchmark::internal::Benchmark* bench) {
    bench->ArgName("host_MiB")->Arg(0)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
BENCHMARK_CAPTURE(BM_StartCommand, true, Command::True)->Apply(HostSizes);
BENCHMARK_CAPTURE(BM_StartCommand, bash_tool, Command::BashTool)->Apply(HostSizes);

}  // namespace

BENCHMARK_MAIN();
