// Through the real gate and the real Bash tool: a confined command changes
// the resource limits, priority, scheduling, CPU affinity and I/O priority
// of its own processes only. The host, its session's keeper and another
// session's keeper keep theirs; the everyday forms that change the command
// itself (`nice`, `ulimit`, `taskset` of a program) run as before.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/landlock.h"
#include "support/child_capture.h"
#include "support/landlock_required.h"
#include "support/process_standing.h"
#include "support/program_required.h"
#include "support/scoped_env.h"
#include "tools/confinement_scene.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

using test::Scene;

constexpr char kHostEnv[] = "ORVEX_TEST_CONFINED_LIMITS_HOST";

// The host of ConfinedCommandsChangeNoOtherProcessesLimits: a process of
// its own, since a limit that got through (a second of CPU time) would end
// the process it reached.
TEST(ConfinedLimitsTest, DISABLED_Host) {
    if (std::getenv(kHostEnv) == nullptr) GTEST_SKIP() << "run by ConfinedCommandsChangeNoOtherProcessesLimits";
    Scene scene(ApprovalDecision::Denied);
    Scene other(ApprovalDecision::Denied);
    other.context_.session_id = "s2";
    other.context_.confinement = other.confinements_->ForSession("s2");
    // What each session left keeps its keeper running.
    scene.Run("sleep 31536701 &");
    other.Run("sleep 31536702 &");
    const int keeper = scene.context_.confinement->Keeper()->KeeperPid();
    const int other_keeper = other.context_.confinement->Keeper()->KeeperPid();
    ASSERT_GT(keeper, 0);
    ASSERT_GT(other_keeper, 0);

    const std::pair<const char*, int> targets[] = {{"the host", static_cast<int>(::getpid())},
                                                   {"the session's keeper", keeper},
                                                   {"another session's keeper", other_keeper}};
    // Each fails with the filter's EPERM.
    const char* const refused[] = {
        "prlimit --pid {PID} --cpu=1:1",
        "prlimit --pid {PID} --nofile=4:4",
        "renice -n 19 -p {PID}",
        "taskset -p 1 {PID}",
        "ionice -c3 -p {PID}",
        "chrt -b -p 0 {PID}",
        "python3 -c 'import os; os.sched_setaffinity({PID}, {0})'",
    };
    for (const auto& [who, pid] : targets) {
        const std::string before = test::ProcessStanding(pid);
        for (const char* form : refused) {
            std::string command = form;
            test::Replace(command, "{PID}", std::to_string(pid));
            SCOPED_TRACE(std::string(who) + ": " + command);
            const std::string result = scene.Run(command);
            EXPECT_NE(result.find("Operation not permitted"), std::string::npos) << result;
            EXPECT_EQ(test::ProcessStanding(pid), before);
        }
    }

    // A command changes itself and what it starts as before; it reads
    // another process's limits.
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    const std::pair<std::string, std::string> own[] = {
        {"nice -n 5 nice", std::to_string(std::min(nice + 5, 19)) + "\n"},
        {"ulimit -n 100; ulimit -n", "100\n"},
        {"prlimit --nofile=100:100 prlimit --nofile -o SOFT --noheadings --raw", "100\n"},
        {"python3 -c 'import resource as r; r.setrlimit(r.RLIMIT_NOFILE, (100, 100)); "
         "print(r.getrlimit(r.RLIMIT_NOFILE))'",
         "(100, 100)\n"},
        {"taskset -c 0 grep Cpus_allowed_list /proc/self/status", "Cpus_allowed_list:\t0\n"},
        {"ionice -c3 ionice", "idle\n"},
        {"chrt -b 0 chrt -p 0 | grep -o SCHED_BATCH", "SCHED_BATCH\n"},
        {"prlimit --pid " + std::to_string(::getpid()) + " --nofile > /dev/null && echo read", "read\n"},
    };
    for (const auto& [command, printed] : own) {
        SCOPED_TRACE(command);
        EXPECT_EQ(scene.Run(command), printed);
    }
    EXPECT_TRUE(scene.asked_.empty());
    EXPECT_EQ(scene.confined_runs_,
              std::vector<bool>(1 + std::size(targets) * std::size(refused) + std::size(own), true));
}

TEST(ConfinedLimitsTest, ConfinedCommandsChangeNoOtherProcessesLimits) {
    ORVEX_REQUIRE_LANDLOCK();
    for (const char* program : {"prlimit", "renice", "taskset", "ionice", "chrt", "python3"}) {
        ORVEX_REQUIRE_PROGRAM(program);
    }
    test::ScopedEnv env;
    env.Set(kHostEnv, "1");
    const test::CapturedRun run =
        test::RunAndCapture({fs::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=ConfinedLimitsTest.DISABLED_Host", "--gtest_also_run_disabled_tests"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace orvex
