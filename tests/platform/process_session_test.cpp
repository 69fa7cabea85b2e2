// Processes by the session they belong to: what a shell left running in its
// session is found and ended (SIGKILL for what ignores SIGTERM), a session
// whose leader lives counts as another one and is left alone, and processes
// are found by a whole entry of their environment.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/process_session.h"
#include "support/write_file.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether a process has ended: gone, or a zombie no one reaped yet.
bool Ended(int pid) {
    const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

std::string NameOf(int pid) {
    return test::ReadFile("/proc/" + std::to_string(pid) + "/comm");
}

// Waits with a generous deadline until `count` processes run in `session`,
// each of them sleep by now (the shells before it have done their part).
std::vector<int> WaitForSleepers(int session, size_t count) {
    const auto deadline = Clock::now() + 60s;
    for (;;) {
        const std::vector<int> members = ProcessesInSessions({session});
        const bool ready = members.size() == count && std::all_of(members.begin(), members.end(),
                                                                  [](int pid) { return NameOf(pid) == "sleep\n"; });
        if (ready || Clock::now() > deadline) return members;
        std::this_thread::sleep_for(10ms);
    }
}

TEST(ProcessSessionTest, EndsWhatAShellLeftInItsSessionAndNothingElse) {
    // A shell in a session of its own leaves two sleeps behind, one of them
    // deaf to SIGTERM.
    SpawnOptions options;
    options.new_session = true;
    options.args = {"/bin/sh", "-c", "sleep 31536010 & sh -c \"trap '' TERM; exec sleep 31536011\" & exit 0"};
    ChildProcess shell = SpawnChild(options);
    ASSERT_TRUE(shell);
    const int session = shell.Pid();
    shell.Wait();
    const std::vector<int> members = WaitForSleepers(session, 2);
    ASSERT_EQ(members.size(), 2u);

    // A leader that lives: its session is another one.
    options.args = {"sleep", "31536012"};
    ChildProcess leader = SpawnChild(options);
    ASSERT_TRUE(leader);
    EXPECT_EQ(SessionsWithProcesses({leader.Pid(), session, leader.Pid()}), std::vector<int>{session});
    EXPECT_TRUE(ProcessesInSessions({leader.Pid()}).empty());

    const SessionsEnding ending = EndProcessSessions({session, leader.Pid()}, 200ms, 60s);
    EXPECT_EQ(ending.terminated, 2u);
    EXPECT_EQ(ending.killed, 1u) << "only the one deaf to SIGTERM";
    EXPECT_EQ(ending.remaining, 0u);
    for (const int pid : members) EXPECT_TRUE(Ended(pid)) << pid;
    EXPECT_TRUE(SessionsWithProcesses({session}).empty());
    EXPECT_TRUE(leader.IsAlive());
}

TEST(ProcessSessionTest, FindsProcessesByAWholeEnvironmentEntry) {
    SpawnOptions options;
    options.args = {"sleep", "31536013"};
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "ORVEX_PROBE=/tmp/probe-folder", "LAST=x"};
    ChildProcess child = SpawnChild(options);
    ASSERT_TRUE(child);
    // Until the exec, the child still has this process's environment.
    const auto deadline = Clock::now() + 60s;
    std::vector<EnvironmentSighting> seen;
    while (seen.empty() && Clock::now() < deadline) {
        seen = ProcessesWithEnvironmentEntry({"ORVEX_PROBE=/tmp/probe", "ORVEX_PROBE=/tmp/probe-folder"});
        if (seen.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].pid, child.Pid());
    EXPECT_EQ(seen[0].session, ::getsid(0));
    EXPECT_EQ(seen[0].entry, 1u) << "a prefix of an entry is no match";
    EXPECT_EQ(seen[0].name, "sleep");
    EXPECT_TRUE(ProcessesWithEnvironmentEntry({"ORVEX_PROBE=/tmp/probe-folder/"}).empty());
}

}  // namespace
}  // namespace orvex
