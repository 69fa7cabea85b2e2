// The keeper of a session's calls holds whatever its host and its commands
// do: a host that ignores SIGCHLD gets its results, a keeper that a
// command stops or a tracer holds keeps no wait open for ever, the host's
// death ends what its calls left even where a forked child of the host
// holds the keeper's socket, the host's descriptors do not grow with the
// calls that left something, and a later confined call of a session may
// stop what an earlier one left running while everything else stays out of
// its reach. A keeper whose limits a process lowered still holds and ends
// the session's processes; a keeper with nothing left goes with the call
// that left nothing, and is no zombie of the host; ending a session waits
// out none of the keeper's own helpers; a command is never sent twice; a
// call keeper that cannot be continued keeps no wait open; a call whose
// command kills or stops its keepers answers at its time-out or stop; and
// what the engine ends is the session's when it is signalled, every
// thread's child included.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "confinement/session_confinement.h"
#include "platform/call_keeper.h"
#include "platform/landlock.h"
#include "support/capture_logger.h"
#include "support/child_capture.h"
#include "support/landlock_required.h"
#include "support/pid_namespace.h"
#include "support/program_required.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/threaded_tests.h"
#include "support/write_file.h"
#include "tools/confinement_scene.h"
#include "tools/process_runner.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ReadFile;

constexpr char kChildEnv[] = "ORVEX_TEST_SESSION_KEEPER_CHILD";
constexpr char kNamespaceEnv[] = "ORVEX_TEST_SESSION_KEEPER_NAMESPACE";
constexpr char kForkerEnv[] = "ORVEX_TEST_SESSION_KEEPER_FORKER";

bool Ended(int pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

bool Gone(int pid) {
    return !fs::exists("/proc/" + std::to_string(pid));
}

char State(int pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

template <typename Condition>
bool WaitFor(Condition done) {
    const auto deadline = Clock::now() + 90s;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Of `pids`, those that have not ended once all have, or the wait's bound
// has passed.
std::vector<int> StillRunning(const std::vector<int>& pids) {
    std::vector<int> running;
    WaitFor([&] {
        running.clear();
        for (const int pid : pids)
            if (!Ended(pid)) running.push_back(pid);
        return running.empty();
    });
    return running;
}

int ReadPid(const fs::path& file) {
    std::istringstream in(ReadFile(file));
    int pid = 0;
    in >> pid;
    return pid;
}

// The test named `name` of this program, run in a child process of its
// own (for what must not touch the shared test process: its signal
// dispositions, its descriptor limit, its death).
test::CapturedRun RunChildTest(const std::string& name, const std::string& role = "1") {
    test::ScopedEnv env;
    env.Set(kChildEnv, role);
    return test::RunAndCapture(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name, "--gtest_also_run_disabled_tests"});
}

bool InChild() {
    return std::getenv(kChildEnv) != nullptr;
}

// A run of `command` in bash under `session` (a keeper of its own when
// null), unconfined.
// A call of `command` in bash, in `workdir`, its output discarded.
SpawnOptions BashCall(std::string command, std::string workdir) {
    SpawnOptions options;
    options.args = {"/bin/bash", "-c", std::move(command)};
    options.workdir = std::move(workdir);
    options.stdout_fd = kDevNullFd;
    options.stderr_fd = kDevNullFd;
    return options;
}

ProcessRunResult RunBash(const std::string& command, const std::string& dir,
                         const std::shared_ptr<SessionKeeper>& session, int32_t timeout_ms = 0) {
    bool timed_out = false;
    return run_process_with_timeout({"/bin/bash", "-c", command}, {}, timeout_ms, timed_out, dir,
                                    kMaxRetainedOutputPerStream, nullptr, -1, session);
}

// ---------------------------------------------------------------------------
// A host that ignores SIGCHLD

TEST(SessionKeeperTest, DISABLED_IgnoringHost) {
    if (!InChild()) GTEST_SKIP() << "run by AHostThatIgnoresSigchldGetsItsResults";
    ASSERT_NE(::signal(SIGCHLD, SIG_IGN), SIG_ERR);
    test::TempDir dir;
    const std::string where = dir.path().string();
    // A call alone, and calls of a session, answered and stopped.
    ProcessRunResult alone = RunBash("echo hi", where, nullptr);
    EXPECT_EQ(alone.exit_code, 0);
    EXPECT_EQ(alone.output, "hi\n");
    auto session = std::make_shared<SessionKeeper>();
    ProcessRunResult first = RunBash("echo hi; sleep 31536501 & echo $! > left", where, session);
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(first.output, "hi\n");
    const int left = ReadPid(dir.path() / "left");
    ASSERT_GT(left, 0);
    EXPECT_TRUE(session->HasDescendant(left));
    ProcessRunResult timed = RunBash("sleep 31536502", where, session, 100);
    EXPECT_EQ(timed.exit_code, -3);
    session->BeginEnd(500ms, 60000ms);
    EXPECT_TRUE(session->WaitEnded(Clock::now() + 90s));
    EXPECT_TRUE(Gone(left) || Ended(left));
}

TEST(SessionKeeperTest, AHostThatIgnoresSigchldGetsItsResults) {
    const test::CapturedRun run = RunChildTest("SessionKeeperTest.DISABLED_IgnoringHost");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// ---------------------------------------------------------------------------
// Keepers stopped or traced

// A tracer of `pid` in a child of its own (PTRACE_SEIZE with `options`),
// which then runs `hold`: its answer is the tracer's exit status (Done).
// Without one, it sends PTRACE_INTERRUPT: the keeper stops and stays
// stopped, as SIGCONT cannot continue a tracee, until the tracer is killed.
class Tracer {
public:
    explicit Tracer(int pid)
        : Tracer(pid, 0, [pid] {
              if (::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) return false;
              for (;;) ::pause();
          }) {}
    Tracer(int pid, long options, const std::function<bool()>& hold) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const char ok = ::ptrace(PTRACE_SEIZE, pid, nullptr, options) == 0 ? 1 : 0;
            (void)!::write(ready[1], &ok, 1);
            ::_exit(ok == 1 && hold() ? 0 : 1);
        }
        ::close(ready[1]);
        char ok = 0;
        attached_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
    }
    ~Tracer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool attached() const { return attached_; }
    // Waits for the tracer's end: whether `hold` did what it was to.
    bool Done() {
        int status = 0;
        const bool done = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = -1;
        return done;
    }

private:
    pid_t pid_ = -1;
    bool attached_ = false;
};

// Beyond a call's time-out or stop, how long its answer may take on a
// loaded machine: the stop's grace, the engine's margin for a keeper that
// does not end the call, and the keeper's start for a time-out, well short
// of the five seconds a keeper that does not answer is given.
constexpr auto kAnswerMargin = 3s;

// How a command holds its keepers while the call is stopped.
struct KeeperHold {
    const char* name;
    bool traced;       // else stopped
    bool session_too;  // the session's keeper as well as the call's
};

const KeeperHold kKeeperHolds[] = {
    {"stopped", false, false},
    {"traced", true, false},
    {"traced, with the session's keeper", true, true},
};

// Whichever way a command holds its keepers, the call's stop and the
// session's end return, the stop within its margin (a keeper a tracer
// holds is given up, and the engine ends the shell it held), the model's
// result says what may run on, and no keeper is left a zombie.
TEST(SessionKeeperTest, AStoppedOrTracedKeeperKeepsNoWaitOpen) {
    test::TempDir dir;
    const std::string where = dir.path().string();
    const fs::path keeper_file = dir.path() / "keeper";
    // The keepers are not dumpable: only root attaches to them.
    const bool may_trace = ::geteuid() == 0;
    for (const KeeperHold& hold : kKeeperHolds) {
        const bool traced = hold.traced;
        if (traced && !may_trace) continue;
        SCOPED_TRACE(hold.name);
        auto session = std::make_shared<SessionKeeper>();
        // The call keeper is held while the command runs; the stop must get
        // past it.
        fs::remove(keeper_file);
        CallKeeper call = session->Run(BashCall("echo $PPID > keeper; exec sleep 31536511", where), false);
        ASSERT_TRUE(call);
        ASSERT_TRUE(WaitFor([&] { return ReadPid(keeper_file) > 0; }));
        const int call_keeper = ReadPid(keeper_file);
        const int shell = call.ShellPid();
        std::unique_ptr<Tracer> tracer;
        std::unique_ptr<Tracer> session_tracer;
        if (traced) {
            tracer = std::make_unique<Tracer>(call_keeper);
            ASSERT_TRUE(tracer->attached());
            ASSERT_TRUE(WaitFor([&] { return State(call_keeper) == 't'; }));
        } else {
            ASSERT_EQ(::kill(call_keeper, SIGSTOP), 0);
            ASSERT_TRUE(WaitFor([&] { return State(call_keeper) == 'T'; }));
        }
        if (hold.session_too) {
            session_tracer = std::make_unique<Tracer>(session->KeeperPid());
            ASSERT_TRUE(session_tracer->attached());
            ASSERT_TRUE(WaitFor([&] { return State(session->KeeperPid()) == 't'; }));
        }
        const auto asked = Clock::now();
        call.Stop(300ms);
        EXPECT_LE(Clock::now() - asked, 300ms + kAnswerMargin);
        EXPECT_FALSE(call.ShellRunning());
        if (traced) {
            // Given up, killed through its pidfd; the engine ended the shell
            // it held, which is named no more.
            EXPECT_TRUE(call.Lost());
            EXPECT_EQ(call.LostProcesses(), std::vector<int>{});
            EXPECT_TRUE(Ended(shell));
        } else {
            // Continued, it did its work.
            EXPECT_FALSE(call.Lost());
            EXPECT_TRUE(call.ExitCode() == 128 + SIGTERM || call.ExitCode() == 128 + SIGKILL) << call.ExitCode();
        }
        if (hold.session_too) {
            // Asked what the session left, a session keeper a tracer holds
            // keeps no one waiting: it is taken to hold something.
            const auto questioned = Clock::now();
            EXPECT_EQ(session->LeftRunning(), 1);
            EXPECT_LE(Clock::now() - questioned, kAnswerMargin);
        }
        session_tracer.reset();
        tracer.reset();
        EXPECT_TRUE(WaitFor([&] { return Gone(call_keeper); })) << "the session's keeper reaps it";

        // What a call left, with the session's keeper itself stopped or
        // traced at the end.
        ProcessRunResult run = RunBash("sleep 31536512 & echo $! > left", where, session);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        const int left = ReadPid(dir.path() / "left");
        const int keeper = session->KeeperPid();
        ASSERT_GT(keeper, 0);
        if (traced) {
            tracer = std::make_unique<Tracer>(keeper);
            ASSERT_TRUE(tracer->attached());
            ASSERT_TRUE(WaitFor([&] { return State(keeper) == 't'; }));
        } else {
            ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
            ASSERT_TRUE(WaitFor([&] { return State(keeper) == 'T'; }));
        }
        session->BeginEnd(500ms, 2000ms);
        const bool ended = session->WaitEnded(Clock::now() + 10s);
        EXPECT_FALSE(session->Running());
        if (traced) {
            EXPECT_FALSE(ended);
            const std::vector<int> lost = session->LostProcesses();
            EXPECT_NE(std::find(lost.begin(), lost.end(), left), lost.end());
        } else {
            EXPECT_TRUE(ended);
            EXPECT_TRUE(Gone(left) || Ended(left));
        }
        tracer.reset();
        // Nothing is left a zombie of the host, and what ran on goes here.
        EXPECT_FALSE(session->Running());
        EXPECT_TRUE(WaitFor([&] {
            session->Running();
            return Gone(keeper);
        }));
        if (!Ended(left)) ::kill(left, SIGKILL);
        if (!Ended(shell)) ::kill(shell, SIGKILL);
    }
    if (!may_trace) GTEST_SKIP() << "needs root: ptrace of a keeper, which is not dumpable (the stopped case ran)";
}

// ---------------------------------------------------------------------------
// The host dies, a forked child of it holding the keeper's socket

TEST(SessionKeeperTest, DISABLED_ForkingHost) {
    if (!InChild()) GTEST_SKIP() << "run by AHostsDeathEndsWhatItsCallsLeftWhateverItsChildrenHold";
    const fs::path dir = std::getenv(kChildEnv);
    auto session = std::make_shared<SessionKeeper>();
    ProcessRunResult run = RunBash("sleep 31536521 & echo $! > left", dir.string(), session);
    ASSERT_EQ(run.exit_code, 0);
    // A worker forked after the call holds every descendant of the host's.
    const pid_t worker = ::fork();
    if (worker == 0) {
        for (;;) ::pause();
    }
    test::WriteFile(dir / "worker", std::to_string(worker));
    for (;;) ::pause();  // until the test kills this host
}

TEST(SessionKeeperTest, AHostsDeathEndsWhatItsCallsLeftWhateverItsChildrenHold) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.Set(kChildEnv, dir.path().string());
    SpawnOptions options;
    options.args = {fs::read_symlink("/proc/self/exe").string(),
                    "--gtest_filter=SessionKeeperTest.DISABLED_ForkingHost", "--gtest_also_run_disabled_tests"};
    options.stdout_fd = kDevNullFd;
    ChildProcess host = SpawnChild(options);
    ASSERT_TRUE(host);
    ASSERT_TRUE(WaitFor([&] { return ReadPid(dir.path() / "worker") > 0; }));
    const int left = ReadPid(dir.path() / "left");
    const int worker = ReadPid(dir.path() / "worker");
    ASSERT_GT(left, 0);
    EXPECT_FALSE(Ended(left));
    ::kill(host.Pid(), SIGKILL);
    host.Wait();
    EXPECT_TRUE(WaitFor([&] { return Ended(left); }));
    EXPECT_FALSE(Ended(worker)) << "the worker held the socket throughout";
    ::kill(worker, SIGKILL);
}

// ---------------------------------------------------------------------------
// Descriptors

constexpr int kLoweredLimit = 256;
constexpr int kCallsLeavingSomething = 300;

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(SessionKeeperTest, DISABLED_LowLimitHost) {
    if (!InChild()) GTEST_SKIP() << "run by DescriptorsDoNotGrowWithTheCallsThatLeftSomething";
    const rlimit lowered{kLoweredLimit, kLoweredLimit};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    test::TempDir dir;
    const std::string where = dir.path().string();
    test::CaptureLogger log;
    ConfinementRegistry registry(log.logger());
    auto part = registry.ForSession("s1");
    // The first call prepares what the process keeps (the keeper's image).
    ASSERT_EQ(RunBash("sleep 31536531 &", where, part->Keeper()).exit_code, 0);
    const int before = OpenDescriptors();
    for (int i = 1; i < kCallsLeavingSomething; ++i) {
        const ProcessRunResult run = RunBash("sleep 31536531 &", where, part->Keeper());
        ASSERT_EQ(run.exit_code, 0) << "call " << i << ": " << run.failure;
    }
    EXPECT_LE(OpenDescriptors(), before);
    // A fresh session beside it works as well.
    auto fresh = registry.ForSession("s2");
    const ProcessRunResult run = RunBash("echo hi", where, fresh->Keeper());
    EXPECT_EQ(run.output, "hi\n");
    registry.DiscardSession("s1");
    EXPECT_FALSE(part->Keeper()->Running());
}

TEST(SessionKeeperTest, DescriptorsDoNotGrowWithTheCallsThatLeftSomething) {
    const test::CapturedRun run = RunChildTest("SessionKeeperTest.DISABLED_LowLimitHost");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// ---------------------------------------------------------------------------
// A session's calls and what its earlier calls left

using test::Scene;

// A dev server started by one confined call is stopped by a later one of
// the same session, unasked; another session's process, the session's
// keeper and the host stay out of reach (`kill -0` asks the kernel only).
TEST(SessionKeeperTest, ALaterCallOfTheSessionStopsWhatAnEarlierOneLeft) {
    ORVEX_REQUIRE_LANDLOCK_ABI(kLandlockAbiScopes);
    Scene scene(ApprovalDecision::Denied);
    Scene other(ApprovalDecision::Denied);
    other.context_.session_id = "s2";
    other.context_.confinement = other.confinements_->ForSession("s2");
    scene.Run("sleep 31536541 & echo $! > server.pid");
    other.Run("sleep 31536542 & echo $! > other.pid");
    const int server = ReadPid(scene.ws_ / "server.pid");
    const int stranger = ReadPid(other.ws_ / "other.pid");
    ASSERT_GT(server, 0);
    ASSERT_GT(stranger, 0);
    const int keeper = scene.context_.confinement->Keeper()->KeeperPid();
    ASSERT_GT(keeper, 0);

    for (const int target : {stranger, keeper, static_cast<int>(::getpid())}) {
        const std::string result = scene.Run("kill -0 " + std::to_string(target));
        EXPECT_NE(result.find("Operation not permitted"), std::string::npos) << target << ": " << result;
    }
    EXPECT_EQ(scene.Run("kill $(cat server.pid) && echo stopped"), "stopped\n");
    EXPECT_TRUE(WaitFor([&] { return Ended(server); }));
    EXPECT_TRUE(scene.asked_.empty());
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>(5, true));
    EXPECT_FALSE(Ended(stranger));
}

// ---------------------------------------------------------------------------
// What a keeper knows of its tree, and when it goes

// The session keeper's pid, as a call's shell finds it: its call keeper's
// parent.
constexpr char kWriteKeeper[] = "read -r _ _ _ keeper _ < /proc/$PPID/stat; echo $keeper > keeper; ";

// Whether `pid` is a zombie child of this process.
bool OurZombie(int pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return false;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    int parent = 0;
    fields >> state >> parent;
    return state == "Z" && parent == ::getpid();
}

// A process of the user (a command run unconfined may do it) lowers the
// keeper's descriptor limit so far that it can open nothing: the keeper
// does not take that for "nothing runs", stays, and ends what the session
// left when the session ends.
TEST(SessionKeeperTest, ALoweredDescriptorLimitNeitherFreesNorHidesTheSessionsProcesses) {
    test::TempDir dir;
    const std::string where = dir.path().string();
    auto session = std::make_shared<SessionKeeper>();
    const ProcessRunResult run = RunBash("sleep 31536561 & echo $! > left", where, session);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const int left = ReadPid(dir.path() / "left");
    const int keeper = session->KeeperPid();
    ASSERT_GT(left, 0);
    ASSERT_GT(keeper, 0);
    const rlimit four{4, 4};
    ASSERT_EQ(::prlimit(keeper, RLIMIT_NOFILE, &four, nullptr), 0);
    EXPECT_GT(session->LeftRunning(), 0);
    EXPECT_FALSE(session->ReleaseIfIdle());
    EXPECT_TRUE(session->Running());
    EXPECT_TRUE(session->HasDescendant(left));
    EXPECT_FALSE(Ended(left));
    session->BeginEnd(500ms, 60000ms);
    EXPECT_TRUE(session->WaitEnded(Clock::now() + 90s));
    EXPECT_TRUE(WaitFor([&] { return Ended(left); }));
}

// Whatever limit a process lowers the keeper's to, 0 included: a call is
// refused at once with its cause, and the session's end still ends what it
// left.
TEST(SessionKeeperTest, AtAnyDescriptorLimitACallIsRefusedWithItsCauseAndTheEndLeavesNothing) {
    for (const rlim_t limit : {0, 3, 8}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        test::TempDir dir;
        const std::string where = dir.path().string();
        auto session = std::make_shared<SessionKeeper>();
        const ProcessRunResult run = RunBash("setsid sleep 31536562 & echo $! > left", where, session);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        const int left = ReadPid(dir.path() / "left");
        ASSERT_GT(left, 0);
        const rlimit lowered{limit, limit};
        ASSERT_EQ(::prlimit(session->KeeperPid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
        std::string error;
        int number = 0;
        EXPECT_FALSE(session->Run(BashCall("echo ran >> runs", where), false, &error, &number));
        if (limit > 0) {
            EXPECT_EQ(number, EMFILE) << error;
            EXPECT_NE(error.find("the session's keeper has run out of file descriptors"), std::string::npos) << error;
        } else {
            EXPECT_NE(error.find("could not receive the call's descriptors"), std::string::npos) << error;
        }
        EXPECT_FALSE(fs::exists(dir.path() / "runs"));
        EXPECT_GT(session->LeftRunning(), 0);
        session->BeginEnd(500ms, 60000ms);
        EXPECT_TRUE(session->WaitEnded(Clock::now() + 90s));
        EXPECT_TRUE(WaitFor([&] { return Ended(left); }));
    }
}

// A command that kills its call keeper (it may signal it) still ends at the
// engine's stop: the session's keeper holds the call, stops its group, and
// the call is lost, not ended cleanly.
TEST(SessionKeeperTest, ACommandThatKillsItsCallKeeperEndsAtTheStop) {
    test::TempDir dir;
    const std::string where = dir.path().string();
    auto session = std::make_shared<SessionKeeper>();
    CallKeeper call =
        session->Run(BashCall("kill -KILL $PPID; echo $$ > shell; sleep 31536563; echo late > late", where), false);
    ASSERT_TRUE(call);
    ASSERT_TRUE(WaitFor([&] { return ReadPid(dir.path() / "shell") > 0; }));
    const int shell = ReadPid(dir.path() / "shell");
    EXPECT_TRUE(call.ShellRunning());
    call.Stop(300ms);
    EXPECT_FALSE(call.ShellRunning());
    EXPECT_TRUE(call.Lost());
    EXPECT_FALSE(call.LostBeforeStart());
    EXPECT_TRUE(Ended(shell));
    session->BeginEnd(500ms, 60000ms);
    EXPECT_TRUE(session->WaitEnded(Clock::now() + 90s));
    EXPECT_FALSE(fs::exists(dir.path() / "late"));
}

// A command that kills its call keeper is told it ran, whichever comes
// first, its kill or its call keeper's word that it started (many at once,
// so that both orders come): with a time-out it ends at the stop, and
// without one the call ends as soon as its shell does, learned from the
// shell itself, not from a call keeper that can no longer tell it.
TEST(SessionKeeperTest, ACommandThatKillsItsCallKeeperIsToldItRanWhateverRunsFirst) {
    test::TempDir dir;
    const std::string where = dir.path().string();
    const int runs = 2 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    std::vector<ProcessRunResult> results(runs);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < runs; ++i) {
            threads.emplace_back([&, i] {
                const bool timed = i % 2 == 0;
                const std::string n = std::to_string(i);
                const std::string command = "echo $$ > sh." + n + "; kill -KILL $PPID; echo ran > ran." + n +
                                            (timed ? "; sleep 31536564; echo late > late." + n : "");
                auto session = std::make_shared<SessionKeeper>();
                results[i] = RunBash(command, where, session, timed ? 1000 : 0);
                session->BeginEnd(500ms, 60000ms);
                session->WaitEnded(Clock::now() + 90s);
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    for (int i = 0; i < runs; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        const ProcessRunResult& run = results[i];
        EXPECT_EQ(run.exit_code, i % 2 == 0 ? -3 : -1) << run.failure << run.output;
        EXPECT_TRUE(run.keeper_lost) << run.failure;
        EXPECT_FALSE(run.keeper_lost_before_start);
        EXPECT_TRUE(fs::exists(dir.path() / ("ran." + std::to_string(i))));
        const int shell = ReadPid(dir.path() / ("sh." + std::to_string(i)));
        ASSERT_GT(shell, 0);
        EXPECT_TRUE(Ended(shell) || Gone(shell));
        EXPECT_FALSE(fs::exists(dir.path() / ("late." + std::to_string(i))));
    }
}
ORVEX_THREADED_TEST(SessionKeeperTest, ACommandThatKillsItsCallKeeperIsToldItRanWhateverRunsFirst);

// A call that leaves nothing takes its session's keeper with it, reaped
// at once; a keeper whose leftover ends by itself stays (no zombie) until
// the session's next call, which takes it.
TEST(SessionKeeperTest, AKeeperWithNothingLeftIsNoZombieOfTheHost) {
    test::TempDir dir;
    const std::string where = dir.path().string();
    auto session = std::make_shared<SessionKeeper>();
    ProcessRunResult run = RunBash(std::string(kWriteKeeper) + "echo hi", where, session);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    int keeper = ReadPid(dir.path() / "keeper");
    ASSERT_GT(keeper, 0);
    EXPECT_TRUE(WaitFor([&] { return !OurZombie(keeper); }));
    EXPECT_FALSE(session->Running());

    run = RunBash(std::string(kWriteKeeper) + "(until [ -e go ]; do sleep 0.01; done; echo $BASHPID > gone) &", where,
                  session);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    keeper = ReadPid(dir.path() / "keeper");
    ASSERT_GT(keeper, 0);
    test::WriteFile(dir.path() / "go", "");
    ASSERT_TRUE(WaitFor([&] { return ReadPid(dir.path() / "gone") > 0; }));
    const int leftover = ReadPid(dir.path() / "gone");
    ASSERT_TRUE(WaitFor([&] { return Gone(leftover) || Ended(leftover); }));
    EXPECT_FALSE(OurZombie(keeper));
    run = RunBash("true", where, session);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(WaitFor([&] { return !OurZombie(keeper); }));
    EXPECT_FALSE(session->Running());
}

// The scoped process of a session's confined calls ignores SIGTERM; it is
// the keeper's own, killed at once, so an ending whose processes all go on
// SIGTERM needs no SIGKILL, however long the grace.
TEST(SessionKeeperTest, EndingASessionWaitsOutNoneOfTheKeepersOwnHelpers) {
    ORVEX_REQUIRE_LANDLOCK_ABI(kLandlockAbiScopes);
    Scene scene(ApprovalDecision::Denied);
    scene.Run("sleep 31536571 & echo $! > left.pid");
    const int left = ReadPid(scene.ws_ / "left.pid");
    ASSERT_GT(left, 0);
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>{true});
    const std::shared_ptr<SessionKeeper> keeper = scene.context_.confinement->Keeper();
    ASSERT_TRUE(keeper->Running());
    keeper->BeginEnd(60000ms, 60000ms);
    EXPECT_TRUE(keeper->WaitEnded(Clock::now() + 150s));
    EXPECT_TRUE(keeper->EndedWithinGrace());
    EXPECT_TRUE(WaitFor([&] { return Ended(left); }));
}

// A leftover kills every new call keeper of its session as soon as it
// shows: whichever moment it hits, no command runs twice, and each call
// answers.
TEST(SessionKeeperTest, ACommandWhoseCallKeeperIsKilledRunsAtMostOnce) {
    test::TempDir dir;
    const std::string where = dir.path().string();
    auto session = std::make_shared<SessionKeeper>();
    const ProcessRunResult killer = RunBash(
        std::string(kWriteKeeper) +
            "(me=$BASHPID; echo $me > killer; while :; do for p in $(cat /proc/$keeper/task/$keeper/children); do "
            "[ \"$p\" = \"$me\" ] || kill -KILL $p 2>/dev/null; done; done) &",
        where, session);
    ASSERT_EQ(killer.exit_code, 0) << killer.output;
    ASSERT_TRUE(WaitFor([&] { return ReadPid(dir.path() / "killer") > 0; }));
    constexpr int kCalls = 20;
    for (int i = 0; i < kCalls; ++i) {
        const ProcessRunResult run = RunBash("echo " + std::to_string(i) + " >> runs", where, session);
        if (run.exit_code == 0) continue;
        EXPECT_EQ(run.exit_code, -1);
        EXPECT_TRUE(run.keeper_lost || !run.failure.empty()) << i << ": " << run.output;
    }
    std::istringstream runs(ReadFile(dir.path() / "runs"));
    std::vector<int> seen(kCalls, 0);
    for (int i; runs >> i;) {
        ASSERT_TRUE(i >= 0 && i < kCalls);
        ++seen[i];
    }
    for (int i = 0; i < kCalls; ++i) EXPECT_LE(seen[i], 1) << "call " << i << " ran " << seen[i] << " times";
    session->BeginEnd(500ms, 60000ms);
    EXPECT_TRUE(session->WaitEnded(Clock::now() + 90s));
}

// Refuses this process's pidfd_open (EMFILE, as a host out of descriptors
// gets) and, with `signals`, its pidfd_send_signal (EPERM), on every
// thread: a seccomp filter, for a host of its own.
bool RefusePidfdCalls(bool signals) {
    const auto send_signal = static_cast<__u32>(signals ? SYS_pidfd_send_signal : SYS_pidfd_open);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, send_signal, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

// In a host that can neither open a pidfd nor signal through one (a
// seccomp filter refuses both), a call keeper its command stopped cannot
// be continued: the stop and the hand-over of what the call left still
// return, by their bounds, and say the call keeper was lost.
TEST(SessionKeeperTest, DISABLED_NoPidfdHost) {
    if (!InChild()) GTEST_SKIP() << "run by ACallKeeperWithoutAPidfdKeepsNoWaitOpen";
    test::TempDir dir;
    const std::string where = dir.path().string();
    auto session = std::make_shared<SessionKeeper>();
    // The session's keeper starts before the filter.
    ASSERT_EQ(RunBash("sleep 31536581 &", where, session).exit_code, 0);
    ASSERT_TRUE(session->Running());
    ASSERT_TRUE(RefusePidfdCalls(true));

    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stop" : "hand-over");
        fs::remove(dir.path() / "keeper");
        fs::remove(dir.path() / "go");
        // The command stops its call keeper only once the call has
        // started: a call keeper stopped before it told the start is
        // another case.
        const std::string command = std::string("until [ -e go ]; do sleep 0.01; done; echo $PPID > keeper; "
                                                "kill -STOP $PPID") +
                                    (stop ? "; sleep 31536582" : "");
        CallKeeper call = session->Run(BashCall(command, where), false);
        ASSERT_TRUE(call);
        test::WriteFile(dir.path() / "go", "");
        ASSERT_TRUE(WaitFor([&] { return ReadPid(dir.path() / "keeper") > 0; }));
        const int call_keeper = ReadPid(dir.path() / "keeper");
        ASSERT_TRUE(WaitFor([&] { return State(call_keeper) == 'T'; }));
        if (stop) {
            call.Stop(100ms);
        } else {
            EXPECT_EQ(call.TakeLeftovers(), nullptr);
        }
        EXPECT_FALSE(call.ShellRunning());
        EXPECT_TRUE(call.Lost());
    }
    session->BeginEnd(500ms, 60000ms);
    EXPECT_TRUE(session->WaitEnded(Clock::now() + 90s));
}

TEST(SessionKeeperTest, ACallKeeperWithoutAPidfdKeepsNoWaitOpen) {
    const test::CapturedRun run = RunChildTest("SessionKeeperTest.DISABLED_NoPidfdHost");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// ---------------------------------------------------------------------------
// A call whose command kills or stops its keepers

// The commands' kills: the shell goes on once its call keeper is gone (its
// parent changed), and becomes a sleep that only a signal ends.
struct KeeperKill {
    const char* name;
    const char* kill;  // $k: the call keeper, $s: the session's keeper
    bool session_lost;
};

const KeeperKill kKeeperKills[] = {
    {"kills its call keeper and the session's", "kill -KILL $k $s", true},
    {"stops the session's keeper and kills its call keeper", "kill -STOP $s; kill -KILL $k", false},
};

// In a host that opens no pidfd of its own (a seccomp filter refuses
// pidfd_open): the engine holds the shell by the pidfd its call keeper
// sent. Each form answers at its time-out or stop, not before and within
// kAnswerMargin after, says the command ran, and its shell has ended; a
// session keeper killed is told in that call's result.
TEST(SessionKeeperTest, DISABLED_KilledKeepersHost) {
    if (!InChild()) GTEST_SKIP() << "run by ACallWhoseKeepersAreKilledOrStoppedAnswersAtItsTimeOutOrStop";
    test::TempDir dir;
    const std::string where = dir.path().string();
    constexpr int32_t kTimeoutMs = 2000;
    struct Row {
        const KeeperKill* form;
        bool timed;
        std::shared_ptr<SessionKeeper> session;
        std::string name;
    };
    std::vector<Row> rows;
    for (const KeeperKill& form : kKeeperKills) {
        for (const bool timed : {true, false}) {
            rows.push_back({&form, timed, std::make_shared<SessionKeeper>(), std::to_string(rows.size())});
            // What a first call leaves keeps the keeper, which must start
            // before the filter: the processes the host starts inherit it.
            const ProcessRunResult first =
                RunBash("sleep 31536632 & echo $! > left." + rows.back().name, where, rows.back().session);
            ASSERT_EQ(first.exit_code, 0) << first.failure;
        }
    }
    ASSERT_TRUE(RefusePidfdCalls(false));
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.form->name) + (row.timed ? ", timed out" : ", stopped"));
        const std::string shell_file = "shell." + row.name;
        const std::string command = std::string("k=$PPID; s=$(awk '{print $4}' /proc/$k/stat); ") + row.form->kill +
                                    "; while [ \"$(awk '{print $4}' /proc/$$/stat)\" = $k ]; do sleep 0.01; "
                                    "done; echo $$ > " +
                                    shell_file + "; exec sleep 31536631";
        // Stopped once the command has done its kill.
        Clock::time_point stopped_at{};
        const auto is_cancelled = [&] {
            if (row.timed || ReadPid(dir.path() / shell_file) <= 0) return false;
            if (stopped_at == Clock::time_point{}) stopped_at = Clock::now();
            return true;
        };
        bool timed_out = false;
        const auto started_at = Clock::now();
        const ProcessRunResult run =
            run_process_with_timeout({"/bin/bash", "-c", command}, is_cancelled, row.timed ? kTimeoutMs : 0, timed_out,
                                     where, kMaxRetainedOutputPerStream, nullptr, -1, row.session);
        const auto answered_at = Clock::now();
        const int shell = ReadPid(dir.path() / shell_file);
        ASSERT_GT(shell, 0) << "the command did not kill its keepers before the call ended: " << run.failure;
        EXPECT_TRUE(Ended(shell)) << "the call answered with its shell running";
        EXPECT_EQ(run.exit_code, -3);
        EXPECT_EQ(timed_out, row.timed);
        EXPECT_TRUE(run.keeper_lost);
        EXPECT_FALSE(run.keeper_lost_before_start);
        // The session keeper's loss is told in the call that met it.
        EXPECT_EQ(run.losses.size(), row.form->session_lost ? 1u : 0u);
        if (row.timed) {
            EXPECT_GE(answered_at - started_at, std::chrono::milliseconds(kTimeoutMs));
            EXPECT_LE(answered_at - started_at, std::chrono::milliseconds(kTimeoutMs) + kAnswerMargin);
        } else {
            EXPECT_LE(answered_at - stopped_at, kAnswerMargin);
        }
        row.session->BeginEnd(500ms, 60000ms);
        row.session->WaitEnded(Clock::now() + 90s);
        // A lost keeper's leftover cannot be proven here (no pidfd opens).
        const int left = ReadPid(dir.path() / ("left." + row.name));
        if (left > 0 && !Ended(left)) ::kill(left, SIGKILL);
        if (!Ended(shell)) ::kill(shell, SIGKILL);
    }
}

TEST(SessionKeeperTest, ACallWhoseKeepersAreKilledOrStoppedAnswersAtItsTimeOutOrStop) {
    const test::CapturedRun run = RunChildTest("SessionKeeperTest.DISABLED_KilledKeepersHost");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// A shell held by its pidfd alone whose tree holds more processes than the
// engine keeps pidfds for, and more children of one process than a level of
// the keeper's own walk takes: the stop ends every one of them, none is
// orphaned alive out of reach.
TEST(SessionKeeperTest, EveryProcessBelowAShellHeldAloneEndsAtTheStop) {
    test::TempDir dir;
    auto session = std::make_shared<SessionKeeper>();
    // Stopped once the tree has started.
    const auto is_cancelled = [&] {
        return ReadPid(dir.path() / "shell") > 0;
    };
    bool timed_out = false;
    const ProcessRunResult run = run_process_with_timeout(
        {"/bin/bash", "-c",
         "k=$PPID; s=$(awk '{print $4}' /proc/$k/stat); kill -KILL $k $s; "
         "while [ \"$(awk '{print $4}' /proc/$$/stat)\" = $k ]; do sleep 0.01; done; "
         "for i in $(seq 1100); do sleep 31536661 & echo $! >> kids; done; echo $$ > shell; exec sleep 31536662"},
        is_cancelled, 0, timed_out, dir.path().string(), kMaxRetainedOutputPerStream, nullptr, -1, session);
    EXPECT_EQ(run.exit_code, -3);
    EXPECT_TRUE(run.keeper_lost);
    std::istringstream in(ReadFile(dir.path() / "kids"));
    std::vector<int> pids;
    for (int pid; in >> pid;) pids.push_back(pid);
    pids.push_back(ReadPid(dir.path() / "shell"));
    ASSERT_EQ(pids.size(), 1101u);
    const std::vector<int> running = StillRunning(pids);
    EXPECT_TRUE(running.empty()) << running.size() << " still run";
    for (const int pid : running) ::kill(pid, SIGKILL);
    session->BeginEnd(500ms, 2000ms);
    session->WaitEnded(Clock::now() + 30s);
}

// ---------------------------------------------------------------------------
// What the engine ends is the session's when it is signalled

// A shell whose keepers its command killed is held by its pidfd alone. Once
// it has gone and a process outside every session took its pid (steered
// through ns_last_pid, in a PID namespace of the test's own), the call's
// stop signals nothing of that process, nor of the child it started, which
// the shell's number now leads to.
TEST(SessionKeeperTest, DISABLED_FreedShellPidHost) {
    const char* outer = std::getenv(kNamespaceEnv);
    if (outer == nullptr) GTEST_SKIP() << "run by AProcessThatTookTheShellsPidIsNeverSignalled";
    ASSERT_NE(test::PidNamespace(), outer);
    // The shell comes to this process once its keepers are gone.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    test::TempDir dir;
    auto session = std::make_shared<SessionKeeper>();
    CallKeeper call = session->Run(BashCall("until [ -e go ]; do sleep 0.01; done; k=$PPID; "
                                            "s=$(awk '{print $4}' /proc/$k/stat); kill -KILL $k $s; echo $$ > shell; "
                                            "exec sleep 31536641",
                                            dir.path().string()),
                                   false);
    ASSERT_TRUE(call);
    test::WriteFile(dir.path() / "go", "");
    ASSERT_TRUE(WaitFor([&] { return ReadPid(dir.path() / "shell") > 0; }));
    const int shell = ReadPid(dir.path() / "shell");
    ASSERT_TRUE(WaitFor([&] { return ParentOf(shell) == ::getpid(); }));
    // The engine finds both keepers gone, and holds the shell by its pidfd.
    ASSERT_TRUE(WaitFor([&] {
        call.ShellRunning();
        return call.Lost();
    }));
    ASSERT_TRUE(call.ShellRunning());
    // The shell goes, and is reaped here; an unrelated process takes its
    // pid and starts a child.
    ASSERT_EQ(::kill(shell, SIGKILL), 0);
    ASSERT_EQ(::waitpid(shell, nullptr, 0), shell);
    SpawnOptions taker;
    taker.args = {"sh", "-c", "sleep 31536642 & echo $! > child; echo $$ > taker; wait"};
    taker.workdir = dir.path().string();
    ASSERT_TRUE(test::SteerNextPid(shell));
    ChildProcess process = SpawnChild(taker);
    ASSERT_TRUE(process);
    ASSERT_TRUE(WaitFor([&] { return ReadPid(dir.path() / "child") > 0; }));
    ASSERT_EQ(ReadPid(dir.path() / "taker"), shell) << "steering failed";
    const int child = ReadPid(dir.path() / "child");

    call.Stop(300ms);
    EXPECT_FALSE(call.ShellRunning());
    for (const int pid : {shell, child}) {
        EXPECT_FALSE(Ended(pid)) << pid;
        EXPECT_NE(State(pid), 'T') << pid;
    }
    ::kill(child, SIGKILL);
    ::kill(shell, SIGKILL);
    process.Wait();
}

TEST(SessionKeeperTest, AProcessThatTookTheShellsPidIsNeverSignalled) {
    ORVEX_REQUIRE_PROGRAM("unshare");
    const test::CapturedRun run =
        test::RunInOwnPidNamespace(kNamespaceEnv, "SessionKeeperTest.DISABLED_FreedShellPidHost");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// A process that forks one child from a second thread, which stays, and
// one from its main thread; it writes "<itself> <main thread's child>
// <thread's child>" to forker.pids in its folder, and waits.
TEST(SessionKeeperTest, DISABLED_ThreadForker) {
    if (std::getenv(kForkerEnv) == nullptr) GTEST_SKIP() << "run by AThreadsChildIsNamedAndEndedAfterAKeeperLoss";
    const auto start_sleep = [] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", "31536651", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    std::thread forker([&] {
        const pid_t pid = start_sleep();
        (void)!::write(ready[1], &pid, sizeof pid);
        for (;;) ::pause();
    });
    pid_t from_thread = 0;
    ASSERT_EQ(::read(ready[0], &from_thread, sizeof from_thread), static_cast<ssize_t>(sizeof from_thread));
    const pid_t from_main = start_sleep();
    test::WriteFile("forker.pids.new",
                    std::to_string(::getpid()) + " " + std::to_string(from_main) + " " + std::to_string(from_thread));
    fs::rename("forker.pids.new", "forker.pids");
    for (;;) ::pause();
}

// The session's keeper is killed while a leftover of the session runs that
// forked a child from a thread of its own: the next call names that child
// with the rest, and the session's end ends it.
TEST(SessionKeeperTest, AThreadsChildIsNamedAndEndedAfterAKeeperLoss) {
    test::TempDir dir;
    const std::string where = dir.path().string();
    test::ScopedEnv env;
    env.Set(kForkerEnv, "1");
    auto session = std::make_shared<SessionKeeper>();
    // This program, as this process runs it (whatever became of its file).
    const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
    ProcessRunResult run = RunBash(self +
                                       " --gtest_filter=SessionKeeperTest.DISABLED_ThreadForker "
                                       "--gtest_also_run_disabled_tests >/dev/null 2>&1 & "
                                       "until [ -s forker.pids ]; do sleep 0.01; done",
                                   where, session, 90000);
    ASSERT_EQ(run.exit_code, 0) << "the forker did not start: " << run.output;
    std::istringstream in(ReadFile(dir.path() / "forker.pids"));
    std::vector<int> pids(3, 0);
    in >> pids[0] >> pids[1] >> pids[2];
    for (const int pid : pids) ASSERT_GT(pid, 0);
    const int keeper = session->KeeperPid();
    ASSERT_GT(keeper, 0);
    ASSERT_EQ(::kill(keeper, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return Ended(keeper); }));

    run = RunBash("true", where, session);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    ASSERT_EQ(run.losses.size(), 1u);
    for (const int pid : pids) {
        EXPECT_NE(std::find(run.losses[0].pids.begin(), run.losses[0].pids.end(), pid), run.losses[0].pids.end())
            << pid << " is not named";
    }
    session->BeginEnd(500ms, 60000ms);
    session->WaitEnded(Clock::now() + 90s);
    for (const int pid : pids) {
        EXPECT_TRUE(Gone(pid) || Ended(pid)) << pid << " still runs";
        if (!Ended(pid)) ::kill(pid, SIGKILL);
    }
}

// ---------------------------------------------------------------------------
// A keeper lost, stopped before its first word, or leaving helpers to a
// subreaper host

// A session keeper killed by a command is no clean end: the call says it
// was lost and names what the session had left, and that leftover, though
// it left its session, does not outlive the session's end, later keepers
// of the session notwithstanding.
TEST(SessionKeeperTest, AKilledKeeperIsALossAndWhatItHeldEndsWithTheSession) {
    test::TempDir dir;
    const std::string where = dir.path().string();
    // One leftover that left its session, and more of them than a result
    // names: each is known, and ends with the session.
    for (const int more : {0, 150}) {
        SCOPED_TRACE(std::to_string(more) + " more");
        auto session = std::make_shared<SessionKeeper>();
        ProcessRunResult run = RunBash("setsid sleep 31536591 >/dev/null 2>&1 & echo $! > left; for i in $(seq " +
                                           std::to_string(more) + "); do sleep 31536592 & echo $! >> more; done",
                                       where, session);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(run.losses.empty());
        std::istringstream in(ReadFile(dir.path() / "more"));
        std::vector<int> left{ReadPid(dir.path() / "left")};
        for (int pid; in >> pid;) left.push_back(pid);
        ASSERT_GT(left[0], 0);
        ASSERT_EQ(left.size(), 1u + more);
        ASSERT_TRUE(WaitFor([&] { return session->HasDescendant(left[0]); }));

        run = RunBash(std::string(kWriteKeeper) + "kill -KILL $keeper", where, session);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        ASSERT_EQ(run.losses.size(), 1u);
        EXPECT_FALSE(run.losses[0].scope);
        EXPECT_NE(run.losses[0].what.find("was killed by signal 9"), std::string::npos) << run.losses[0].what;
        std::vector<int> named = run.losses[0].pids;
        std::sort(named.begin(), named.end());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(named, left);
        EXPECT_FALSE(session->Running());
        EXPECT_GT(session->LeftRunning(), 0) << "a lost keeper's processes are not taken to be gone";
        for (const int pid : left) EXPECT_FALSE(Ended(pid)) << pid;

        // A later call has a keeper of its own, which never held the leftover.
        run = RunBash("true", where, session);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(run.losses.empty()) << run.losses[0].what;
        session->BeginEnd(500ms, 2000ms);
        EXPECT_FALSE(session->WaitEnded(Clock::now() + 10s)) << "a loss is no clean end";
        const std::vector<int> running = StillRunning(left);
        EXPECT_TRUE(running.empty()) << running.size() << " still run";
        for (const int pid : running) ::kill(pid, SIGKILL);
        fs::remove(dir.path() / "more");
    }
}

// For a tracer of the session's keeper `keeper` (PTRACE_O_TRACEFORK): holds
// the next call keeper it forks once that has forked its shell, before it
// tells the session's keeper the shell's pid; kills the session's keeper
// then, and lets the call keeper go. Every other stop of a tracee is let go
// at once (a signal is delivered as it came); a forked child starts held,
// and may show before its parent's fork event names it.
bool LoseKeeperAsACallKeeperStarts(int keeper) {
    pid_t call_keeper = 0;
    pid_t shell = 0;
    std::vector<pid_t> started;
    const auto has_started = [&started](pid_t pid) {
        return std::find(started.begin(), started.end(), pid) != started.end();
    };
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, __WALL);
        if (pid < 0) return false;
        if (!WIFSTOPPED(status)) {
            if (pid == keeper) return false;
            continue;
        }
        const int event = status >> 16;
        unsigned long child = 0;
        if (event == PTRACE_EVENT_FORK) ::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child);
        if (event == PTRACE_EVENT_STOP && pid != keeper && pid != call_keeper) {
            started.push_back(pid);
        } else if (event == PTRACE_EVENT_FORK && pid == keeper) {
            if (call_keeper == 0) call_keeper = static_cast<pid_t>(child);
            ::ptrace(PTRACE_CONT, pid, nullptr, 0);
        } else if (event == PTRACE_EVENT_FORK && pid == call_keeper) {
            // Held at its fork until the end.
            shell = static_cast<pid_t>(child);
        } else {
            ::ptrace(PTRACE_CONT, pid, nullptr, event == 0 ? WSTOPSIG(status) : 0);
        }
        // The call keeper runs to its fork; its shell stays held at its
        // start.
        if (call_keeper != 0 && has_started(call_keeper) && shell == 0) {
            std::erase(started, call_keeper);
            ::ptrace(PTRACE_CONT, call_keeper, nullptr, 0);
        }
        if (shell != 0 && has_started(shell)) break;
    }
    ::kill(keeper, SIGKILL);
    for (;;) {
        int status = 0;
        if (::waitpid(keeper, &status, __WALL) < 0) return false;
        if (WIFSIGNALED(status) || WIFEXITED(status)) break;
    }
    return ::ptrace(PTRACE_DETACH, call_keeper, nullptr, 0) == 0 && ::ptrace(PTRACE_DETACH, shell, nullptr, 0) == 0;
}

// The session's keeper is killed while a call keeper starts, after its
// first word and before it could tell the session's keeper its shell's pid:
// the call did not run and says why, and the keeper's loss is told in that
// call's result, not the next one's.
TEST(SessionKeeperTest, AKeeperLostAsACallKeeperStartsIsToldInThatCall) {
    // The keepers are not dumpable: only root attaches to them.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: ptrace of the session's keeper, which is not dumpable";
    test::TempDir dir;
    const std::string where = dir.path().string();
    auto session = std::make_shared<SessionKeeper>();
    ProcessRunResult run = RunBash("sleep 31536671 & echo $! > left", where, session);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const int left = ReadPid(dir.path() / "left");
    const int keeper = session->KeeperPid();
    Tracer tracer(keeper, PTRACE_O_TRACEFORK, [keeper] { return LoseKeeperAsACallKeeperStarts(keeper); });
    ASSERT_TRUE(tracer.attached());

    run = RunBash("echo ran > ran", where, session);
    EXPECT_TRUE(tracer.Done());
    EXPECT_NE(run.failure.find("could not tell the session's keeper its shell's pid"), std::string::npos)
        << run.failure;
    EXPECT_FALSE(fs::exists(dir.path() / "ran"));
    ASSERT_EQ(run.losses.size(), 1u);
    EXPECT_NE(run.losses[0].what.find("was killed by signal 9"), std::string::npos) << run.losses[0].what;
    EXPECT_EQ(run.losses[0].pids, std::vector<int>{left});

    run = RunBash("echo next", where, session);
    EXPECT_EQ(run.output, "next\n");
    EXPECT_TRUE(run.losses.empty());
    session->BeginEnd(500ms, 2000ms);
    session->WaitEnded(Clock::now() + 10s);
    EXPECT_TRUE(WaitFor([&] { return Gone(left) || Ended(left); }));
}

// A process of the user stops every child of the session's keeper as soon
// as it shows, call keepers before their first word included: each is
// continued while the engine waits, and every call runs and answers.
TEST(SessionKeeperTest, AKeeperStoppedRightAfterItsStartIsContinued) {
    test::TempDir dir;
    const std::string where = dir.path().string();
    auto session = std::make_shared<SessionKeeper>();
    const ProcessRunResult stopper = RunBash(
        std::string(kWriteKeeper) +
            "(me=$BASHPID; echo $me > stopper; while :; do read -r -a kids < /proc/$keeper/task/$keeper/children; "
            "for p in \"${kids[@]}\"; do [ \"$p\" = \"$me\" ] || kill -STOP $p 2>/dev/null; done; done) &",
        where, session);
    ASSERT_EQ(stopper.exit_code, 0) << stopper.output;
    ASSERT_TRUE(WaitFor([&] { return ReadPid(dir.path() / "stopper") > 0; }));
    for (int i = 0; i < 5; ++i) {
        const ProcessRunResult run = RunBash("echo " + std::to_string(i), where, session);
        EXPECT_EQ(run.exit_code, 0) << i << ": " << run.failure << run.output;
        EXPECT_EQ(run.output, std::to_string(i) + "\n");
    }
    session->BeginEnd(500ms, 60000ms);
    EXPECT_TRUE(session->WaitEnded(Clock::now() + 90s));
}

// The children of this process that are zombies.
std::vector<int> OurZombies() {
    std::vector<int> zombies;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::istringstream children(ReadFile(task.path() / "children"));
        for (int pid; children >> pid;) {
            if (OurZombie(pid)) zombies.push_back(pid);
        }
    }
    return zombies;
}

// A host that is a child subreaper, or the first process of a PID
// namespace (a host run as a container's init), inherits what its keepers
// leave as they exit: their own helpers (the scoped process, call keepers)
// are reaped, none left a zombie, whether the keeper went with nothing left
// or at the session's end.
TEST(SessionKeeperTest, DISABLED_SubreaperHost) {
    if (!InChild()) GTEST_SKIP() << "run by ASubreaperHostKeepsNoKeeperZombie";
    if (std::string(std::getenv(kChildEnv)) == "init") {
        ASSERT_EQ(::getpid(), 1);
    } else {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    }
    Scene scene(ApprovalDecision::Denied);
    const std::shared_ptr<SessionKeeper> keeper = scene.context_.confinement->Keeper();
    scene.Run("true");
    EXPECT_FALSE(keeper->Running());
    EXPECT_EQ(OurZombies(), std::vector<int>{});
    scene.Run("sleep 31536601 & echo $! > left.pid");
    const int left = ReadPid(scene.ws_ / "left.pid");
    ASSERT_GT(left, 0);
    scene.confinements_->DiscardSession("s1");
    EXPECT_FALSE(keeper->Running());
    EXPECT_TRUE(WaitFor([&] { return Gone(left) || Ended(left); }));
    EXPECT_EQ(OurZombies(), std::vector<int>{});
}

TEST(SessionKeeperTest, ASubreaperHostKeepsNoKeeperZombie) {
    ORVEX_REQUIRE_LANDLOCK_ABI(kLandlockAbiScopes);
    ORVEX_REQUIRE_PROGRAM("unshare");
    for (const std::string role : {"subreaper", "init"}) {
        SCOPED_TRACE(role);
        std::vector<std::string> args;
        if (role == "init") {
            args = {"unshare"};
            if (::geteuid() != 0) args.insert(args.end(), {"--user", "--map-root-user"});
            args.insert(args.end(), {"--pid", "--fork", "--mount-proc"});
        }
        args.insert(args.end(), {fs::read_symlink("/proc/self/exe").string(),
                                 "--gtest_filter=SessionKeeperTest.DISABLED_SubreaperHost",
                                 "--gtest_also_run_disabled_tests"});
        test::ScopedEnv env;
        env.Set(kChildEnv, role);
        const test::CapturedRun run = test::RunAndCapture(args);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    }
}

}  // namespace
}  // namespace orvex
