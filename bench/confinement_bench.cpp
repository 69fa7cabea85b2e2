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
// against the usual base/workspace, per command of a session
// (BM_PrepareRulesHomeHoldingBase, added_median_us) and made afresh
// (BM_MakeRulesHomeHoldingBase). Goal: confinement adds under 1 ms per
// command (added_median_us under 1000), and so does the home layout over
// the usual one.
//
// BM_FirstCall: a session's first call of /bin/true under its keeper,
// confined (with Landlock ABI 6 in the session's scope, and as root in its
// IPC namespace and mount view, all made for it) against unconfined, on a
// machine of 30, 1,000 and 5,000 mounts (ArgName mounts): the benchmark
// mounts what it adds in a mount namespace of its own, which nothing
// outside sees, and needs root for it. A call after which nothing of the
// session runs is a first call too: the keeper exits then. And
// BM_CallInALiveSession: such a call in a session whose keeper, scope and
// view live on (an earlier call left a process running).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "platform/landlock.h"
#include "support/temp_dir.h"
#include "tools/process_runner.h"
#include "confinement/session_confinement.h"
#include "tools/shell_tools.h"
#include "tools/tool_registry.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Command { True, BashTool };

double Median(std::vector<double> samples) {
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

// Runs `once(false)` and `once(true)` (each giving microseconds) in every
// iteration, taking turns at going first so that neither gains from what the
// other left in the caches, and reports the median of each (counters
// `<plain>_median_us` and `<other>_median_us`) and of their differences
// (added_median_us).
template <typename Once>
void MeasurePairs(benchmark::State& state, const Once& once, const std::string& plain, const std::string& other) {
    std::vector<double> plain_runs, other_runs, added;
    bool other_first = false;
    for (auto _ : state) {
        if (other_first) other_runs.push_back(once(true));
        plain_runs.push_back(once(false));
        if (!other_first) other_runs.push_back(once(true));
        added.push_back(other_runs.back() - plain_runs.back());
        other_first = !other_first;
    }
    state.counters[plain + "_median_us"] = Median(plain_runs);
    state.counters[other + "_median_us"] = Median(other_runs);
    state.counters["added_median_us"] = Median(added);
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
    MeasurePairs(state, start_once, "unconfined", "confined");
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

// A home folder of `entries` entries (folders, files and a few links, as a
// home has them) under `dir`, holding the base directory in .orvex, which
// holds a workspace of the usual layout.
std::filesystem::path MakeHome(const std::filesystem::path& dir, int entries) {
    namespace fs = std::filesystem;
    const fs::path home = dir / "home";
    fs::create_directories(home / ".orvex" / "workspace");
    std::ofstream(home / ".orvex" / "SOUL.md") << "soul";
    for (int i = 1; i < entries; ++i) {  // .orvex is one of them
        const fs::path entry = home / ("entry" + std::to_string(i));
        if (i % 30 == 0) {
            fs::create_directory_symlink(dir, entry);
        } else if (i % 3 == 0) {
            fs::create_directories(entry / "inner");
        } else {
            std::ofstream(entry) << i;
        }
    }
    return home;
}

// The rules for a command in a workspace that is a home folder of range(0)
// entries holding the base directory, against those for a command in the
// usual layout, each as a session of its own makes them: the first command
// lists the home folder, later ones find it as it was.
void BM_PrepareRulesHomeHoldingBase(benchmark::State& state) {
    orvex::test::TempDir dir;
    const std::filesystem::path home = MakeHome(dir.path(), static_cast<int>(state.range(0)));
    // A home folder as commands meet it: not changed in the last seconds
    // (rules from a folder listed right after a change serve one command).
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::string base = (home / ".orvex").string();
    orvex::SessionConfinement usual_session(nullptr, "bench-usual");
    orvex::SessionConfinement home_session(nullptr, "bench-home");
    const std::vector<std::string> usual{(home / ".orvex" / "workspace").string()};
    const std::vector<std::string> whole_home{home.string()};
    if (!home_session.Prepare(whole_home, base)) {
        state.SkipWithError("no usable Landlock");
        return;
    }
    const auto prepare_once = [&](bool in_home) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(in_home ? home_session.Prepare(whole_home, base) : usual_session.Prepare(usual, base));
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    MeasurePairs(state, prepare_once, "usual", "home");
}
BENCHMARK(BM_PrepareRulesHomeHoldingBase)->ArgName("entries")->Arg(300)->Unit(benchmark::kMicrosecond);

// The same rules made afresh every time, as for the first command of a
// session or after the home folder changed: a rule for each of its entries.
void BM_MakeRulesHomeHoldingBase(benchmark::State& state) {
    orvex::test::TempDir dir;
    const std::filesystem::path home = MakeHome(dir.path(), static_cast<int>(state.range(0)));
    const std::string base = (home / ".orvex").string();
    const std::vector<std::string> usual{(home / ".orvex" / "workspace").string()};
    const std::vector<std::string> whole_home{home.string()};
    std::string error;
    if (!orvex::LandlockRuleset::ForWrites(whole_home, base, &error).valid()) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto make_once = [&](bool in_home) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(orvex::LandlockRuleset::ForWrites(in_home ? whole_home : usual, base, &error));
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    MeasurePairs(state, make_once, "usual", "home");
}
BENCHMARK(BM_MakeRulesHomeHoldingBase)->ArgName("entries")->Arg(300)->Unit(benchmark::kMicrosecond);

// The mounts of this thread's mount namespace: the lines of its table.
int MountCount() {
    std::ifstream table("/proc/self/mountinfo");
    int count = 0;
    for (std::string line; std::getline(table, line);) ++count;
    return count;
}

// A mount namespace of this thread's own (private: nothing mounted in it
// reaches the machine) holding at least `mounts` mounts, binds of one
// folder on a tmpfs of its own; the thread goes back to its namespace when
// this is destroyed. The engine's keepers started meanwhile are its
// children, and take this namespace with them.
class MountedMachine {
public:
    explicit MountedMachine(int mounts) : home_(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)) {
        if (!home_.valid() || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = std::string("needs root: a mount namespace of its own: ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        const std::filesystem::path top = dir_.path();
        if (::mount("orvex-bench", top.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
            error_ = std::string("tmpfs: ") + std::strerror(errno);
            return;
        }
        std::filesystem::create_directories(top / "source");
        for (int i = MountCount(); i < mounts; ++i) {
            const std::filesystem::path at = top / std::to_string(i);
            std::filesystem::create_directories(at);
            if (::mount((top / "source").c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                error_ = std::string("bind mount: ") + std::strerror(errno);
                return;
            }
        }
    }
    ~MountedMachine() {
        if (entered_) ::setns(home_.get(), CLONE_NEWNS);
    }
    MountedMachine(const MountedMachine&) = delete;
    MountedMachine& operator=(const MountedMachine&) = delete;

    const std::string& error() const { return error_; }

private:
    orvex::UniqueFd home_;
    bool entered_ = false;
    orvex::test::TempDir dir_;
    std::string error_;
};

void BM_FirstCall(benchmark::State& state) {
    MountedMachine machine(static_cast<int>(state.range(0)));
    if (!machine.error().empty()) {
        state.SkipWithError(machine.error().c_str());
        return;
    }
    orvex::test::TempDir workspace;
    const std::string ws = workspace.path().string();
    if (!orvex::SessionConfinement(nullptr, "probe").Prepare({ws}, "")) {
        state.SkipWithError("no usable Landlock");
        return;
    }
    state.counters["mounts"] = MountCount();
    // A session of its own for each call, made and ended outside the time.
    const auto first_call = [&](bool confined) {
        orvex::SessionConfinement session(nullptr, "bench");
        const auto start = Clock::now();
        const std::shared_ptr<const orvex::ConfinedCommand> command = confined ? session.Prepare({ws}, "") : nullptr;
        bool timed_out = false;
        benchmark::DoNotOptimize(orvex::run_process_with_timeout({"/bin/true"}, {}, 0, timed_out, ws,
                                                                 orvex::kMaxRetainedOutputPerStream, command.get(), -1,
                                                                 session.Keeper()));
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    MeasurePairs(state, first_call, "unconfined", "confined");
}
BENCHMARK(BM_FirstCall)->ArgName("mounts")->Arg(30)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A call of /bin/true in a session whose keeper, scope and view live on
// (its first call left a process running), confined against unconfined:
// what each call of such a session costs, the check that the host's mounts
// and the session's folders are as they were among it.
void BM_CallInALiveSession(benchmark::State& state) {
    orvex::test::TempDir workspace;
    const std::string ws = workspace.path().string();
    orvex::SessionConfinement session(nullptr, "bench");
    const std::shared_ptr<const orvex::ConfinedCommand> first = session.Prepare({ws}, "");
    if (!first) {
        state.SkipWithError("no usable Landlock");
        return;
    }
    bool timed_out = false;
    orvex::run_process_with_timeout({"/bin/sh", "-c", "sleep 31536811 > /dev/null 2>&1 &"}, {}, 0, timed_out, ws,
                                    orvex::kMaxRetainedOutputPerStream, first.get(), -1, session.Keeper());
    const auto call = [&](bool confined) {
        const auto start = Clock::now();
        const std::shared_ptr<const orvex::ConfinedCommand> command = confined ? session.Prepare({ws}, "") : nullptr;
        benchmark::DoNotOptimize(orvex::run_process_with_timeout({"/bin/true"}, {}, 0, timed_out, ws,
                                                                 orvex::kMaxRetainedOutputPerStream, command.get(), -1,
                                                                 session.Keeper()));
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    MeasurePairs(state, call, "unconfined", "confined");
}
BENCHMARK(BM_CallInALiveSession)->Unit(benchmark::kMicrosecond)->UseRealTime();

void HostSizes(benchmark::internal::Benchmark* bench) {
    bench->ArgName("host_MiB")->Arg(0)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
BENCHMARK_CAPTURE(BM_StartCommand, true, Command::True)->Apply(HostSizes);
BENCHMARK_CAPTURE(BM_StartCommand, bash_tool, Command::BashTool)->Apply(HostSizes);

}  // namespace

BENCHMARK_MAIN();
