// What the model is told when the keeper is the trouble: a call whose
// keeper its command killed ran (and says so), descriptors that ran out and
// a kernel that refuses executable memory files are named, and a keeper
// that could not be prepared is prepared anew at the next call.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/landlock.h"
#include "support/landlock_required.h"
#include "support/pid_namespace.h"
#include "support/program_required.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/confinement_scene.h"
#include "tools/shell_tools.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Scene;

constexpr char kChildEnv[] = "ORVEX_TEST_KEEPER_MESSAGES_CHILD";

// The Bash tool's answer for `command`, run alone (no session).
std::string RunAlone(const std::string& command, const std::string& dir) {
    ToolContext context;
    context.workspace_dir = dir;
    try {
        return run_bash_tool(context, nlohmann::json{{"command", command}}, find_bash_executable());
    } catch (const std::exception& e) {
        return std::string("Error: ") + e.what();
    }
}

// The Bash tool's answer for `command` in the scene's session, under a
// time-out of `timeout_ms`.
std::string RunTimed(Scene& scene, const std::string& command, int timeout_ms) {
    try {
        return scene.tools_->Execute(scene.context_, "Bash",
                                     nlohmann::json{{"command", command}, {"timeout", timeout_ms}});
    } catch (const std::exception& e) {
        return std::string("Error: ") + e.what();
    }
}

// A command that kills its call keeper ran, and says so; it still ends at
// its time-out (the session's keeper, which it cannot signal, holds the
// call), so what it would do after the time-out never happens.
TEST(KeeperMessagesTest, AKeeperKilledByItsCommandLeavesACallThatSaysItRan) {
    for (const bool landlock : {true, false}) {
        SCOPED_TRACE(landlock ? "confined where the kernel can" : "without Landlock");
        std::optional<test::ScopedLandlockUnavailable> no_landlock;
        if (!landlock) no_landlock.emplace();
        Scene scene(ApprovalDecision::Denied);
        const std::string command =
            "echo $$ > shell.pid; kill -KILL $PPID; echo ran > ran.txt; sleep 31536551; echo late > late.txt";
        const std::string result = RunTimed(scene, command, 1000);
        EXPECT_EQ(result.rfind("Error: Command timed out after 1000 ms\nthe command ran", 0), 0u) << result;
        const int shell = test::ReadPid(scene.ws_ / "shell.pid");
        ASSERT_GT(shell, 0);
        EXPECT_TRUE(fs::exists(scene.ws_ / "ran.txt"));
        // Ended by the time the call answered: nothing after it runs.
        EXPECT_TRUE(test::Ended(shell)) << result;
        scene.confinements_->DiscardSession("s1");
        EXPECT_FALSE(fs::exists(scene.ws_ / "late.txt"));
    }
}

// A command that kills every keeper of its call (its own and the session's)
// is held by nothing but the shell's pidfd: its call still ends at its
// time-out, not as the keepers go, and ends the shell then; a call without
// a time-out ends when the command does. Both say the command ran.
TEST(KeeperMessagesTest, ACommandThatKillsEveryKeeperEndsAtItsTimeOutOrItsEnd) {
    // Unconfined (approved), so that the command may signal its keepers.
    test::ScopedLandlockUnavailable no_landlock;
    // The shell goes on once its call keeper has gone (its parent changed).
    const std::string kill_keepers =
        "echo $$ > shell.pid; k=$PPID; s=$(awk '{print $4}' /proc/$k/stat); kill -KILL $k $s; "
        "while [ \"$(awk '{print $4}' /proc/$$/stat)\" = $k ]; do sleep 0.01; done; ";
    {
        SCOPED_TRACE("with a time-out");
        Scene scene(ApprovalDecision::Approved);
        const std::string result =
            RunTimed(scene, kill_keepers + "echo ran > ran.txt; sleep 31536561; echo late > late.txt", 1000);
        EXPECT_EQ(result.rfind("Error: Command timed out after 1000 ms\nthe command ran", 0), 0u) << result;
        EXPECT_TRUE(fs::exists(scene.ws_ / "ran.txt"));
        const int shell = test::ReadPid(scene.ws_ / "shell.pid");
        ASSERT_GT(shell, 0);
        EXPECT_TRUE(test::Ended(shell)) << result;
        scene.confinements_->DiscardSession("s1");
        EXPECT_FALSE(fs::exists(scene.ws_ / "late.txt"));
    }
    {
        SCOPED_TRACE("without a time-out");
        Scene scene(ApprovalDecision::Approved);
        const std::string result = scene.Run(kill_keepers + "echo done > done.txt");
        EXPECT_NE(result.find("the command ran"), std::string::npos) << result;
        EXPECT_TRUE(fs::exists(scene.ws_ / "done.txt")) << "the call answered before its command ended: " << result;
        const int shell = test::ReadPid(scene.ws_ / "shell.pid");
        ASSERT_GT(shell, 0);
        EXPECT_TRUE(test::Ended(shell)) << result;
    }
}

// A command that kills the session's scoped process (it shares its scope)
// is told so, once, and so is the log: later commands run in a new scope
// and cannot signal what ran in the old one, which the session's keeper
// still holds and ends with the session. Told whether the keeper stays
// (something runs) or exits at once (nothing does).
TEST(KeeperMessagesTest, AScopedProcessKilledByACommandIsALoss) {
    ORVEX_REQUIRE_LANDLOCK_ABI(kLandlockAbiScopes);
    for (const bool leftover : {true, false}) {
        SCOPED_TRACE(leftover ? "something left running" : "nothing left running");
        Scene scene(ApprovalDecision::Denied);
        const std::string kill_scope =
            "s=$(awk '{print $4}' /proc/$PPID/stat); echo $s > scope.pid; kill -KILL $s; "
            "while [ -e /proc/$s ]; do sleep 0.01; done; echo killed";
        const std::string result =
            scene.Run(std::string(leftover ? "sleep 31536552 & echo $! > left.pid; " : "") + kill_scope);
        EXPECT_EQ(result.rfind("killed\n", 0), 0u) << result;
        EXPECT_NE(result.find("The session's scoped process was killed by signal 9"), std::string::npos) << result;
        EXPECT_NE(result.find("later commands run in a new scope"), std::string::npos) << result;
        EXPECT_TRUE(scene.log_.Contains("[warning] The scoped process of session s1 was killed by signal 9"));
        // Told once; the next call runs in a new scope.
        const std::string next = scene.Run("echo next");
        EXPECT_EQ(next, "next\n");
        if (leftover) {
            const int left = test::ReadPid(scene.ws_ / "left.pid");
            ASSERT_GT(left, 0);
            EXPECT_FALSE(test::Ended(left));
            scene.confinements_->DiscardSession("s1");
            EXPECT_TRUE(test::Ended(left));
        }
    }
}

// A session keeper killed between two calls, during a call, or during a
// call's time-out is told once, in the result of the call that found it,
// and logged once; the session's end logs no loss a call told, and says
// nothing ran on that it ended.
TEST(KeeperMessagesTest, EachLossOfTheSessionsKeeperIsToldOnceAndLoggedOnce) {
    // Unconfined (approved), so that a command may signal its keeper.
    test::ScopedLandlockUnavailable no_landlock;
    Scene scene(ApprovalDecision::Approved);
    // The session's keeper leads the session the shell runs in.
    const std::string note_keeper = "awk '{print $6}' /proc/$$/stat > keeper.pid";
    const std::string told = "The session's keeper was killed by signal 9";
    const std::string logged = "The keeper of session s1 was killed by signal 9";
    // Between calls: the first call leaves something, so that its keeper
    // stays; a process of the user kills it; the next call tells it.
    EXPECT_EQ(scene.Run("sleep 31536553 >/dev/null 2>&1 & " + note_keeper + "; echo one"), "one\n");
    const int keeper = test::ReadPid(scene.ws_ / "keeper.pid");
    ASSERT_GT(keeper, 0);
    ASSERT_EQ(::kill(keeper, SIGKILL), 0);
    while (!test::Ended(keeper)) ::usleep(1000);
    const std::string two = scene.Run("echo two");
    EXPECT_EQ(two.rfind("two\n", 0), 0u) << two;
    EXPECT_NE(two.find(told), std::string::npos) << two;
    EXPECT_EQ(scene.log_.Count(logged), 1u);
    EXPECT_EQ(scene.Run("echo three"), "three\n");
    // During a call's time-out: the result of that call tells it, on a
    // line of its own.
    const std::string timed = RunTimed(scene, note_keeper + "; kill -KILL $(cat keeper.pid); sleep 31536554", 1000);
    EXPECT_EQ(timed.rfind("Error: Command timed out after 1000 ms\n" + told, 0), 0u) << timed;
    EXPECT_EQ(scene.log_.Count(logged), 2u);
    EXPECT_EQ(scene.Run("echo four"), "four\n");
    scene.confinements_->DiscardSession("s1");
    EXPECT_EQ(scene.log_.Count(logged), 2u);
    EXPECT_FALSE(scene.log_.Contains("still there after SIGKILL"));
}

// Every number up to the highest open one taken, so that the limit decides
// exactly how many more may open.
int FillDescriptorHoles() {
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < highest;) {
    }
    int top = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        top = std::max(top, std::stoi(entry.path().filename().string()));
    }
    return top;
}

// In a process of its own, which has not prepared the keeper yet: the
// output pipes fit under the limit, the keeper's memory file does not.
TEST(KeeperMessagesTest, DISABLED_DescriptorsHost) {
    if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "run by RunningOutOfDescriptorsIsNamedAndNotKept";
    test::TempDir dir;
    const std::string where = dir.path().string();
    // Bash is looked up before the limit falls.
    ASSERT_FALSE(find_bash_executable().empty());
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const int top = FillDescriptorHoles();
    // Two pipes and one more: the keeper's image takes two.
    const rlimit lowered{static_cast<rlim_t>(top + 1 + 5), before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::string failed = RunAlone("echo hi", where);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(failed.rfind("Error: Failed to execute: echo hi\n", 0), 0u) << failed;
    EXPECT_NE(failed.find("run out of file descriptors (EMFILE)"), std::string::npos) << failed;
    // The next call prepares the keeper anew.
    EXPECT_EQ(RunAlone("echo hi", where), "hi\n");
}

TEST(KeeperMessagesTest, RunningOutOfDescriptorsIsNamedAndNotKept) {
    test::ScopedEnv env;
    env.Set(kChildEnv, "1");
    const test::CapturedRun run = test::RunAndCapture({fs::read_symlink("/proc/self/exe").string(),
                                                       "--gtest_filter=KeeperMessagesTest.DISABLED_DescriptorsHost",
                                                       "--gtest_also_run_disabled_tests"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// A host whose descriptor limit is 64 (soft), as some set it: commands run,
// alone and in a session, confined where the kernel can.
TEST(KeeperMessagesTest, DISABLED_Limit64Host) {
    if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "run by ALowDescriptorLimitRunsCommands";
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    test::TempDir dir;
    EXPECT_EQ(RunAlone("echo hi", dir.path().string()), "hi\n");
    Scene scene(ApprovalDecision::Denied);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(scene.Run("echo hi"), "hi\n");
}

TEST(KeeperMessagesTest, ALowDescriptorLimitRunsCommands) {
    test::ScopedEnv env;
    env.Set(kChildEnv, "1");
    const test::CapturedRun run = test::RunAndCapture({fs::read_symlink("/proc/self/exe").string(),
                                                       "--gtest_filter=KeeperMessagesTest.DISABLED_Limit64Host",
                                                       "--gtest_also_run_disabled_tests"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// In a PID namespace of its own, whose memfd_noexec setting no other
// process shares.
TEST(KeeperMessagesTest, DISABLED_NoExecutableMemfdHost) {
    const char* outer = std::getenv(kChildEnv);
    if (outer == nullptr) GTEST_SKIP() << "run by AKernelThatRefusesExecutableMemfdsIsNamed";
    ASSERT_NE(test::PidNamespace(), outer);
    {
        std::ofstream setting("/proc/sys/vm/memfd_noexec");
        setting << "2";
    }
    ASSERT_EQ(test::ReadFile("/proc/sys/vm/memfd_noexec"), "2\n");
    test::TempDir dir;
    const std::string failed = RunAlone("echo hi", dir.path().string());
    EXPECT_EQ(failed.rfind("Error: Failed to execute: echo hi\n", 0), 0u) << failed;
    EXPECT_NE(failed.find("vm.memfd_noexec=2"), std::string::npos) << failed;
}

TEST(KeeperMessagesTest, AKernelThatRefusesExecutableMemfdsIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: vm.memfd_noexec of a PID namespace of its own";
    ORVEX_REQUIRE_PROGRAM("unshare");
    if (!fs::exists("/proc/sys/vm/memfd_noexec")) GTEST_SKIP() << "the kernel has no memfd_noexec (before 6.3)";
    const test::CapturedRun run =
        test::RunInOwnPidNamespace(kChildEnv, "KeeperMessagesTest.DISABLED_NoExecutableMemfdHost");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace orvex
