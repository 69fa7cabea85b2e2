// A shell call under its keeper, with real processes: what the call leaves
// running stays under the keeper, also what calls setsid or forks twice, and
// ends when asked or when the host lets go of the keeper, also a process
// that ignores SIGTERM, a stopped one and a traced one; with nothing left
// the keeper is gone at once; the stop ends the command's group; confined
// or not.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/call_keeper.h"
#include "platform/landlock.h"
#include "support/landlock_required.h"
#include "support/program_required.h"
#include "support/temp_dir.h"
#include "support/write_file.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::ReadFile;

// Whether a process has ended: gone, or a zombie no one reaped yet.
bool Ended(int pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

template <typename Condition>
bool WaitFor(Condition done) {
    const auto deadline = Clock::now() + 60s;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<int> Pids(const fs::path& file) {
    std::istringstream in(ReadFile(file));
    std::vector<int> pids;
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
}

// The session id /proc shows for `pid`; 0 when it is gone.
int SessionOf(int pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    int parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    return session;
}

// The state letter /proc shows (T: stopped, t: traced).
char State(int pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

class CallKeeperTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            ORVEX_REQUIRE_LANDLOCK();
            std::string error;
            rules_ = LandlockRuleset::ForWrites({dir_.path().string()}, "", &error);
            ASSERT_TRUE(rules_.valid()) << error;
        }
    }

    CallKeeper Start(const std::string& command) {
        SpawnOptions options;
        options.args = {"/bin/bash", "-c", command};
        options.workdir = dir_.path().string();
        options.stdout_fd = kDevNullFd;
        options.stderr_fd = kDevNullFd;
        if (GetParam()) options.confine_writes = &rules_;
        std::string error;
        CallKeeper keeper = CallKeeper::Start(options, &error);
        EXPECT_TRUE(keeper) << error;
        return keeper;
    }

    test::TempDir dir_;
    LandlockRuleset rules_;
};

INSTANTIATE_TEST_SUITE_P(Confinement, CallKeeperTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Confined" : "Unconfined"; });

TEST_P(CallKeeperTest, EverythingACallLeavesEndsWithItsKeeper) {
    ORVEX_REQUIRE_PROGRAM("setsid");
    ORVEX_REQUIRE_PROGRAM("strace");
    // A traced process below the keeper: ptrace, which a user other than
    // root may be refused (Yama, containers).
    const bool may_trace = ::geteuid() == 0;
    struct Case {
        const char* name;
        const char* command;  // appends the pids to end to ./pids
        char state;           // how the first of them waits (0: any way)
    };
    const Case cases[] = {
        {"setsid", "setsid sleep 31536101 & echo $! >> pids", 0},
        {"double fork", "(sleep 31536102 & echo $! >> pids) & wait", 0},
        {"setsid and double fork", "setsid sh -c 'sleep 31536103 & echo $! >> pids' & wait", 0},
        {"ignores SIGTERM", "sh -c 'trap \"\" TERM; exec sleep 31536104' & echo $! >> pids", 0},
        {"stopped", "sleep 31536105 & echo $! >> pids; kill -STOP $!", 'T'},
        {"stopped, ignores SIGTERM", "sh -c 'trap \"\" TERM; kill -STOP $$; sleep 31536106' & echo $! >> pids", 'T'},
        // The traced process writes its own pid once it runs under strace.
        {"traced",
         "rm -f traced; strace -o /dev/null sh -c 'echo $$ > traced; exec sleep 31536107' & s=$!; "
         "until [ -s traced ]; do sleep 0.01; done; echo $(cat traced) $s >> pids",
         0},
    };
    for (const bool drop : {false, true}) {
        for (const Case& c : cases) {
            if (std::string(c.name) == "traced" && !may_trace) continue;
            SCOPED_TRACE(std::string(c.name) + (drop ? ", dropped" : ", ended"));
            fs::remove(dir_.path() / "pids");
            CallKeeper keeper = Start(c.command);
            ASSERT_TRUE(keeper.WaitShell(60s));
            EXPECT_EQ(keeper.ExitCode(), 0);
            std::unique_ptr<CallLeftovers> left = keeper.TakeLeftovers();
            ASSERT_NE(left, nullptr);
            const std::vector<int> pids = Pids(dir_.path() / "pids");
            ASSERT_FALSE(pids.empty());
            if (c.state != 0) {
                EXPECT_TRUE(WaitFor([&] { return State(pids[0]) == c.state; }));
            }
            for (const int pid : pids) {
                EXPECT_FALSE(Ended(pid)) << pid;
                EXPECT_TRUE(left->HasDescendant(pid)) << pid;
            }
            EXPECT_FALSE(left->HasDescendant(::getpid()));
            EXPECT_FALSE(left->Done());
            if (drop) {
                left.reset();
            } else {
                // A settle long enough for a loaded machine: the keeper
                // returns as soon as the last descendant is gone.
                left->BeginEnd(500ms, 60000ms);
                // True: the keeper saw every descendant gone within its bounds.
                EXPECT_TRUE(left->WaitEnded(Clock::now() + 90s));
                EXPECT_TRUE(left->Done());
            }
            // Every one of them has had its SIGKILL; on a loaded machine
            // dying may take a moment after the keeper's own bounds.
            for (const int pid : pids) EXPECT_TRUE(WaitFor([&] { return Ended(pid); })) << pid;
        }
    }
    if (!may_trace) GTEST_SKIP() << "needs root: ptrace for the traced case (every other case ran)";
}

TEST_P(CallKeeperTest, WithNothingLeftTheKeeperIsGoneAtOnce) {
    const std::pair<const char*, int> cases[] = {
        {"true", 0}, {"exit 7", 7}, {"kill -KILL $$", 137}, {"sleep 0.1 & wait", 0}};
    for (const auto& [command, code] : cases) {
        SCOPED_TRACE(command);
        CallKeeper keeper = Start(command);
        ASSERT_TRUE(keeper.WaitShell(60s));
        EXPECT_FALSE(keeper.ShellRunning());
        EXPECT_EQ(keeper.ExitCode(), code);
        EXPECT_EQ(keeper.TakeLeftovers(), nullptr);
    }
    // Leftovers that go by themselves take their keeper with them: this one
    // goes once the test lets it, after the call has handed it over.
    CallKeeper keeper = Start("(until [ -e go ]; do sleep 0.01; done) &");
    ASSERT_TRUE(keeper.WaitShell(60s));
    std::unique_ptr<CallLeftovers> left = keeper.TakeLeftovers();
    ASSERT_NE(left, nullptr);
    EXPECT_FALSE(left->Done());
    test::WriteFile(dir_.path() / "go", "");
    EXPECT_TRUE(WaitFor([&] { return left->Done(); }));
}

// The stop ends the command's group; what left the group stays for the end.
TEST_P(CallKeeperTest, StopEndsTheCommandsGroup) {
    ORVEX_REQUIRE_PROGRAM("setsid");
    CallKeeper keeper =
        Start("sleep 31536110 & echo $! >> pids; setsid sleep 31536111 & echo $! >> pids; sleep 31536112");
    ASSERT_TRUE(WaitFor([&] { return Pids(dir_.path() / "pids").size() == 2; }));
    // Only once the second has a session of its own has it left the group.
    const int moved = Pids(dir_.path() / "pids")[1];
    ASSERT_TRUE(WaitFor([&] { return SessionOf(moved) == moved; }));
    EXPECT_TRUE(keeper.ShellRunning());
    EXPECT_FALSE(keeper.WaitShell(10ms));
    keeper.Stop(300ms);
    EXPECT_FALSE(keeper.ShellRunning());
    // SIGTERM ends bash; on a loaded machine the grace may pass first.
    EXPECT_TRUE(keeper.ExitCode() == 128 + SIGTERM || keeper.ExitCode() == 128 + SIGKILL) << keeper.ExitCode();
    const std::vector<int> pids = Pids(dir_.path() / "pids");
    EXPECT_TRUE(WaitFor([&] { return Ended(pids[0]); }));
    EXPECT_FALSE(Ended(pids[1]));
    std::unique_ptr<CallLeftovers> left = keeper.TakeLeftovers();
    ASSERT_NE(left, nullptr);
    left.reset();
    EXPECT_TRUE(WaitFor([&] { return Ended(pids[1]); }));
}

TEST(CallKeeperStartTest, AProgramThatCannotStartSaysWhy) {
    test::TempDir dir;
    test::WriteFile(dir.path() / "not-a-program", "data");
    fs::permissions(dir.path() / "not-a-program", fs::perms::owner_all);
    const std::pair<std::string, std::string> cases[] = {
        {"/nonexistent/program", "/nonexistent/program: No such file or directory"},
        {"no-such-program-anywhere", "program not found: no-such-program-anywhere"},
        {(dir.path() / "not-a-program").string(), (dir.path() / "not-a-program").string() + ": Exec format error"},
    };
    for (const auto& [program, why] : cases) {
        SpawnOptions options;
        options.args = {program};
        std::string error;
        int error_number = 0;
        EXPECT_FALSE(CallKeeper::Start(options, &error, &error_number));
        EXPECT_EQ(error, why);
    }
}

}  // namespace
}  // namespace orvex
