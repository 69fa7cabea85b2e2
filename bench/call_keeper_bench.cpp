// What a shell call and the end of a session cost beside the other
// processes of the machine: each call runs under a keeper of its own, which
// knows what the call left without looking at any other process, so neither
// cost should grow with their number.
//
//   call_keeper_bench
//
// Cases, each with range(0) other processes sleeping on the machine
// (others: 10, 2,000, 6,000; forked copies of this program that only wait):
//   BM_TrueCall: `true` through the Bash tool of a session (unconfined, so
//     that only the keeper's part is measured), the way a turn runs it;
//   BM_EndSessionWithOneLeftover: ending a session one of whose calls left
//     `sleep` running (SIGTERM ends it at once), as orvex_session_destroy
//     does; the call that leaves it is not timed;
//   BM_EndConfinedSessionWithOneLeftover (others: 10): the same for a
//     session whose call ran confined in the session's scoped domain
//     (Landlock ABI 6; skipped below it), whose scoped process the keeper
//     kills at once rather than wait out.
// Goal: with 6,000 others a `true` call within 1.3 times its cost with 10,
// and the ending within a few milliseconds of its cost with 10; the
// confined ending within a few milliseconds of the unconfined one (it took
// the whole half-second grace when the scoped process was waited out).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "confinement/confined_command.h"
#include "confinement/session_confinement.h"
#include "platform/landlock.h"
#include "support/temp_dir.h"
#include "tools/shell_tools.h"
#include "tools/tool_registry.h"

namespace {

using Clock = std::chrono::steady_clock;

// `count` processes that sleep until they are killed: copies of this one,
// which touch nothing and only wait.
class OtherProcesses {
public:
    explicit OtherProcesses(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                for (;;) ::pause();
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~OtherProcesses() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    OtherProcesses(const OtherProcesses&) = delete;
    OtherProcesses& operator=(const OtherProcesses&) = delete;

    size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

struct BashCall {
    orvex::test::TempDir workspace;
    orvex::ToolContext context;
    std::string bash = orvex::find_bash_executable();

    explicit BashCall(std::shared_ptr<orvex::SessionConfinement> part) {
        context.workspace_dir = workspace.path().string();
        context.confinement = std::move(part);
    }
    void Run(const std::string& command) { orvex::run_bash_tool(context, nlohmann::json{{"command", command}}, bash); }
};

void BM_TrueCall(benchmark::State& state) {
    const OtherProcesses others(static_cast<int>(state.range(0)));
    BashCall call(std::make_shared<orvex::SessionConfinement>(nullptr, "bench", false));
    for (auto _ : state) call.Run("true");
    state.counters["others"] = static_cast<double>(others.size());
}

void BM_EndSessionWithOneLeftover(benchmark::State& state) {
    const OtherProcesses others(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto part = std::make_shared<orvex::SessionConfinement>(nullptr, "bench", false);
        BashCall call(part);
        call.Run("sleep 1000 &");
        const auto start = Clock::now();
        part->End();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["others"] = static_cast<double>(others.size());
}

void BM_EndConfinedSessionWithOneLeftover(benchmark::State& state) {
    if (orvex::LandlockAbiVersion() < orvex::kLandlockAbiScopes) {
        state.SkipWithError("needs Landlock ABI 6");
        return;
    }
    const OtherProcesses others(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto part = std::make_shared<orvex::SessionConfinement>(nullptr, "bench", true);
        BashCall call(part);
        call.context.confined_command = part->Prepare({call.workspace.path().string()}, "");
        if (!call.context.confined_command) {
            state.SkipWithError("no rules could be made");
            return;
        }
        call.Run("sleep 1000 &");
        const auto start = Clock::now();
        part->End();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["others"] = static_cast<double>(others.size());
}

void OtherCounts(benchmark::internal::Benchmark* bench) {
    bench->ArgName("others")->Arg(10)->Arg(2000)->Arg(6000)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_TrueCall)->Apply(OtherCounts)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EndSessionWithOneLeftover)->Apply(OtherCounts)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_EndConfinedSessionWithOneLeftover)
    ->ArgName("others")
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
