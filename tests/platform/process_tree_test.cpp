// The process tree as the engine walks it: each process is proven by its
// parent through pidfds before it is reached, so that a process that took
// the pid of one the walk had frozen is never reached through that pid.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pidfd.h"
#include "platform/proc_reader.h"
#include "platform/process.h"
#include "support/pid_namespace.h"
#include "support/program_required.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/write_file.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::WaitFor;

constexpr char kNamespaceEnv[] = "ORVEX_TEST_PROCESS_TREE_NAMESPACE";

// A parent whose child the walk freezes; the child dies before its own
// children are read (another process of the tree kills it, say), its parent
// reaps it, and a process outside the tree takes its pid (steered through
// ns_last_pid, in a PID namespace of the test's own) and starts a child.
// The walk reaches neither: that pid leads to a process that is no longer
// the one frozen.
TEST(ProcessTreeTest, DISABLED_FreedPidHost) {
    const char* outer = std::getenv(kNamespaceEnv);
    if (outer == nullptr) GTEST_SKIP() << "run by AFrozenChildsFreedPidLeadsNowhere";
    ASSERT_NE(test::PidNamespace(), outer);
    test::TempDir dir;
    SpawnOptions parent_options;
    parent_options.args = {"sh", "-c", "sleep 31536711 & echo $! > child; wait; exec sleep 31536712"};
    parent_options.workdir = dir.path().string();
    ChildProcess parent = SpawnChild(parent_options);
    ASSERT_TRUE(parent);
    ASSERT_TRUE(WaitFor([&] { return test::ReadPid(dir.path() / "child") > 0; }));
    const int child = test::ReadPid(dir.path() / "child");
    const UniqueFd parent_pidfd(OpenPidfd(parent.Pid()));
    ASSERT_TRUE(parent_pidfd.valid());

    std::vector<int> reached;
    ChildProcess taker;
    WalkBelow(parent.Pid(), parent_pidfd.get(), kMaxWalkDepth, kMaxHeld, [&](int pid, int pidfd, const ProcessStat&) {
        reached.push_back(pid);
        SignalThroughPidfd(pidfd, SIGSTOP);
        if (pid != child) return kWalkBelow;
        SignalThroughPidfd(pidfd, SIGKILL);
        if (!WaitFor([&] { return !fs::exists("/proc/" + std::to_string(child)); })) return 0;
        SpawnOptions options;
        options.args = {"sh", "-c", "sleep 31536713 & echo $! > taker_child; echo $$ > taker; wait"};
        options.workdir = dir.path().string();
        if (!test::SteerNextPid(child)) return 0;
        taker = SpawnChild(options);
        WaitFor([&] { return test::ReadPid(dir.path() / "taker_child") > 0; });
        return kWalkBelow;
    });
    ASSERT_TRUE(taker);
    ASSERT_EQ(test::ReadPid(dir.path() / "taker"), child) << "steering failed";
    const int taker_child = test::ReadPid(dir.path() / "taker_child");
    ASSERT_GT(taker_child, 0);
    EXPECT_EQ(reached, std::vector<int>{child});
    ::kill(taker_child, SIGKILL);
    ::kill(child, SIGKILL);
    ::kill(parent.Pid(), SIGKILL);
    taker.Wait();
    parent.Wait();
}

TEST(ProcessTreeTest, AFrozenChildsFreedPidLeadsNowhere) {
    ORVEX_REQUIRE_PROGRAM("unshare");
    const test::CapturedRun run = test::RunInOwnPidNamespace(kNamespaceEnv, "ProcessTreeTest.DISABLED_FreedPidHost");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace orvex
