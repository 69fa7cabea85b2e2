// Starting a command confined by the kernel against starting it unconfined:
// each iteration starts one command and waits for it, the confined one with
// its rules made afresh as the gate makes them for every call.
//
//   confinement_bench
//
// Cases: /bin/true through the process runner, and `true` through the Bash
// tool. Goal: confinement adds under 1 ms per command, compared by the
// median (counter median_us) of the confined and the unconfined case.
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

void BM_StartCommand(benchmark::State& state, Command command, bool confined) {
    orvex::test::TempDir workspace;
    orvex::SessionConfinement session(nullptr, "bench");
    orvex::ToolContext context;
    context.workspace_dir = workspace.path().string();
    const std::string bash = orvex::find_bash_executable();
    const nlohmann::json params{{"command", "true"}};
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        context.confined_command = confined ? session.Prepare({context.workspace_dir}) : nullptr;
        if (confined && !context.confined_command) {
            state.SkipWithError("no usable Landlock");
            return;
        }
        if (command == Command::True) {
            bool timed_out = false;
            benchmark::DoNotOptimize(orvex::run_process_with_timeout({"/bin/true"}, {}, 0, timed_out,
                                                                     context.workspace_dir,
                                                                     orvex::kMaxRetainedOutputPerStream,
                                                                     context.confined_command.get()));
        } else {
            benchmark::DoNotOptimize(orvex::run_bash_tool(context, params, bash));
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
}

BENCHMARK_CAPTURE(BM_StartCommand, true_unconfined, Command::True, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StartCommand, true_confined, Command::True, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_StartCommand, bash_tool_unconfined, Command::BashTool, false)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_StartCommand, bash_tool_confined, Command::BashTool, true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
