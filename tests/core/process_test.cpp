// Child processes: what a real child sees (argv, environment, working
// directory, descriptors, signal state), and holding, waiting for and
// terminating it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/landlock.h"
#include "platform/process.h"
#include "support/child_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// A missing file gives an empty string, because the stream just fails and nothing is copied.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits on NUL terminators, as printf with a trailing NUL and env -0 write them; text after the
// last NUL is dropped, and an empty argument yields an empty part between two NULs.
std::vector<std::string> SplitNul(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
        parts.push_back(text.substr(start, nul - start));
    }
    return parts;
}

// Waits for the child to finish successfully and reads a file it wrote.
std::string AwaitFile(ChildProcess& child, const std::filesystem::path& path) {
    // EXPECT rather than ASSERT, because this helper returns a value; the file is read even if the
    // child failed, so the caller's comparison still shows what was written.
    EXPECT_TRUE(child.Wait(30s));
    EXPECT_EQ(child.ExitCode(), 0);
    return ReadFile(path);
}

// A child script that records its argv, environment and working directory.
constexpr char kReportScript[] =
    "out=$1; shift; "
    "printf '%s\\0' \"$@\" > \"$out.argv\"; "
    "env -0 > \"$out.env\"; "
    "pwd -P > \"$out.cwd\"";

ORVEX_THREADED_SUITE(LaunchProcess);
TEST(LaunchProcess, ChildSeesArgvUnquotedAndWorkingDirectory) {
    TempDir dir;
    // The space in the folder name checks that the working directory reaches the child as one
    // path.
    const auto work = dir.path() / "work dir";
    std::filesystem::create_directory(work);
    const auto out = dir.path() / "report";
    // Arguments chosen to break quoting or shell parsing: spaces, quotes, a trailing backslash, an
    // empty string, a tab, shell metacharacters and a two-byte UTF-8 character, each expected in
    // the child byte for byte.
    const std::vector<std::string> child_args = {
        "plain", "with space", "a\"b", "C:\\my dir\\", "", "tab\there", "$HOME `x` ;|&", "caf\xC3\xA9",
    };
    // After -c, "sh" becomes $0 and the report path becomes $1, which the script shifts off so
    // that "$@" is exactly the test arguments.
    std::vector<std::string> args = {"/bin/sh", "-c", kReportScript, "sh", out.string()};
    args.insert(args.end(), child_args.begin(), child_args.end());

    ChildProcess child = LaunchProcess(args, {}, work.string());
    ASSERT_TRUE(child);
    EXPECT_GT(child.Pid(), 0);
    // The .cwd file is the script's last write, so once the child has exited all three reports are
    // complete.
    AwaitFile(child, out.string() + ".cwd");
    EXPECT_EQ(SplitNul(ReadFile(out.string() + ".argv")), child_args);
    // pwd -P resolves links, so the expectation uses the canonical path in case the temporary
    // folder itself lies under a link.
    EXPECT_EQ(ReadFile(out.string() + ".cwd"),
              std::filesystem::canonical(work).string() + "\n");
}

TEST(LaunchProcess, EnvironmentWithAndWithoutExtras) {
    TempDir dir;
    ScopedEnv env;
    // These Python variables exist only in the SDK's environment; the expectations below require
    // every spelling, whatever its case, to be dropped once extras are given, with
    // PYTHONIOENCODING=utf-8 in their place.
    env.Set("PythonUtf8", "1");
    env.Set("pythonioencoding", "latin-1");
    env.Set("PYTHONIOENCODING", "ascii");
    env.Set("ORVEX_PORT", "1111");  // stale value inherited from a parent
    env.Set("ORVEX_TEST_KEEP", "kept");

    const auto run = [&](const std::vector<std::string>& extra) {
        // The file name includes the number of extras, so the two runs below (three extras, then
        // none) write separate reports.
        const auto out = dir.path() / ("report" + std::to_string(extra.size()));
        ChildProcess child =
            LaunchProcess({"/bin/sh", "-c", kReportScript, "sh", out.string()}, extra, "");
        EXPECT_TRUE(child);
        AwaitFile(child, out.string() + ".cwd");
        std::multimap<std::string, std::string> vars;
        for (const auto& entry : SplitNul(ReadFile(out.string() + ".env"))) {
            // An entry without '=' is kept with an empty value rather than skipped.
            const size_t eq = entry.find('=');
            vars.emplace(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
        }
        return vars;
    };

    // The trailing empty string checks that an empty extra is accepted; ORVEX_PORT=5000 must
    // replace the inherited 1111, not sit beside it, as the count of one below shows.
    const auto with_extras = run({"ORVEX_PORT=5000", "ORVEX_PLUGIN_CONFIG={\"a\": \"b c\"}", ""});
    EXPECT_EQ(with_extras.count("PythonUtf8"), 0u);
    EXPECT_EQ(with_extras.count("pythonioencoding"), 0u);
    ASSERT_EQ(with_extras.count("PYTHONIOENCODING"), 1u);
    EXPECT_EQ(with_extras.find("PYTHONIOENCODING")->second, "utf-8");
    ASSERT_EQ(with_extras.count("ORVEX_PORT"), 1u);
    EXPECT_EQ(with_extras.find("ORVEX_PORT")->second, "5000");
    EXPECT_EQ(with_extras.find("ORVEX_PLUGIN_CONFIG")->second, "{\"a\": \"b c\"}");
    EXPECT_EQ(with_extras.find("ORVEX_TEST_KEEP")->second, "kept");

    // No extras: the SDK's environment unchanged, Python variables included.
    const auto inherited = run({});
    EXPECT_EQ(inherited.find("PythonUtf8")->second, "1");
    EXPECT_EQ(inherited.find("pythonioencoding")->second, "latin-1");
    EXPECT_EQ(inherited.find("PYTHONIOENCODING")->second, "ascii");
    EXPECT_EQ(inherited.find("ORVEX_PORT")->second, "1111");
}

TEST(LaunchProcess, NoInheritedDescriptorAboveStderr) {
    TempDir dir;
    // Descriptors a careless host might leave inheritable (no close-on-exec),
    // moved to numbers the shell never uses itself.
    int raw_pipe[2];
    ASSERT_EQ(::pipe(raw_pipe), 0);
    const int raw_file = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(raw_file, 0);
    // dup2 leaves close-on-exec clear on the new descriptor, so all four numbers would pass
    // through a plain exec; the test expects none of them in the child.
    const std::vector<int> leaked = {::dup2(raw_pipe[0], 100), ::dup2(raw_pipe[1], 101),
                                     ::dup2(raw_file, 102), ::dup2(raw_file, 250)};
    ::close(raw_pipe[0]);
    ::close(raw_pipe[1]);
    ::close(raw_file);
    ASSERT_EQ(leaked, (std::vector<int>{100, 101, 102, 250}));

    const auto out = dir.path() / "fds";
    // For 0, 1, 2 and each leaked number, the script checks /proc/$$/fd, the shell's own
    // descriptor table, and writes only the numbers that exist.
    std::vector<std::string> args = {
        "/bin/sh", "-c",
        "out=$1; shift; for n in 0 1 2 \"$@\"; do if [ -e /proc/$$/fd/$n ]; then echo $n; fi; done > \"$out\"",
        "sh", out.string()};
    for (int fd : leaked) args.push_back(std::to_string(fd));
    ChildProcess child = LaunchProcess(args, {"ORVEX_PORT=1"}, "");
    ASSERT_TRUE(child);
    const std::string listing = AwaitFile(child, out);
    // Closed only after the child has exited, so they stayed open in the parent for the whole
    // launch.
    for (int fd : leaked) ::close(fd);
    // Standard streams are there; none of the host's descriptors is.
    EXPECT_EQ(listing, "0\n1\n2\n");
}

TEST(LaunchProcess, FailuresStartNothing) {
    TempDir dir;
    // Three failures at or before exec: no argv, a bare name not on PATH, and a working directory
    // that does not exist; each must give an empty handle.
    EXPECT_FALSE(LaunchProcess({}, {}, ""));
    EXPECT_FALSE(LaunchProcess({"orvex-no-such-program-xyz"}, {}, ""));
    EXPECT_FALSE(LaunchProcess({"/bin/true"}, {}, (dir.path() / "missing").string()));
    std::string error;
    SpawnOptions options;
    options.args = {(dir.path() / "nope").string()};
    // With an error out-parameter, SpawnChild must fill in a message when the program path does
    // not exist.
    EXPECT_FALSE(SpawnChild(options, &error));
    EXPECT_FALSE(error.empty());
}

TEST(LaunchProcess, SearchesOnlyAbsolutePathEntries) {
    TempDir dir;
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directory(bin);
    const auto marker = dir.path() / "ran";
    {
        // The inner scope closes the stream, so the script is complete on disk before chmod and
        // the launches.
        std::ofstream script(bin / "orvex-test-tool");
        script << "#!/bin/sh\ntouch \"" << marker.string() << "\"\n";
    }
    ::chmod((bin / "orvex-test-tool").c_str(), 0755);

    const auto old_cwd = std::filesystem::current_path();
    // Moving into the temporary folder means the relative entries bin and . would find the tool if
    // they were searched.
    std::filesystem::current_path(dir.path());
    ScopedEnv env;
    env.Set("PATH", "bin:.:/usr/bin:/bin");  // relative entries only
    // Here only relative entries could hold the tool, so this launch must fail; the next PATH
    // names the same folder absolutely and must succeed.
    ChildProcess relative = LaunchProcess({"orvex-test-tool"}, {}, "");
    env.Set("PATH", "/usr/bin:" + bin.string() + ":/bin");
    ChildProcess absolute = LaunchProcess({"orvex-test-tool"}, {}, "");
    // A relative path with a slash is taken from the SDK's directory, not
    // the child's working directory.
    ChildProcess by_path = LaunchProcess({"bin/orvex-test-tool"}, {}, "/");
    // Restored before any ASSERT, so a failure cannot leave the rest of the tests running in the
    // temporary folder.
    std::filesystem::current_path(old_cwd);

    EXPECT_FALSE(relative);
    ASSERT_TRUE(absolute);
    ASSERT_TRUE(absolute.Wait(30s));
    EXPECT_EQ(absolute.ExitCode(), 0);
    EXPECT_TRUE(std::filesystem::exists(marker));
    ASSERT_TRUE(by_path);
    ASSERT_TRUE(by_path.Wait(30s));
    EXPECT_EQ(by_path.ExitCode(), 0);
}

ORVEX_THREADED_SUITE(SpawnChild);
TEST(SpawnChild, SignalStateIsResetInChild) {
    // The library blocks SIGPIPE in its threads and hosts often ignore it;
    // neither may reach the programs it starts.
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    // The previous disposition is saved and restored after the spawns; until then, every run
    // starts with SIGPIPE ignored.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t old_mask;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    sigaddset(&block, SIGUSR1);
    // SIGUSR1 is blocked as well, so the check after the Landlock run can tell that the caller's
    // own mask came back unchanged.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

    // Every way of spawning: posix_spawn, the fork of a child that dies with
    // its parent, and (where the kernel has Landlock) a confined child
    // started on the calling thread, whose mask that thread gets back.
    std::vector<test::CapturedRun> runs;
    for (bool die_with_parent : {false, true}) {
        // grep prints the child's own SigBlk and SigIgn lines from /proc, hex masks of its blocked
        // and ignored signals.
        runs.push_back(test::RunAndCapture({"grep", "-E", "^(SigBlk|SigIgn):", "/proc/self/status"}, die_with_parent));
    }
    TempDir dir;
    const LandlockRuleset ruleset = LandlockRuleset::ForWrites({dir.path().string()}, "", nullptr);
    if (ruleset.valid()) {
        // The confined run starts on this thread, so afterwards this thread's mask must again hold
        // SIGUSR1 and SIGPIPE, and still not SIGTERM.
        runs.push_back(test::RunAndCapture({"grep", "-E", "^(SigBlk|SigIgn):", "/proc/self/status"}, false, &ruleset));
        sigset_t now;
        ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
        EXPECT_TRUE(sigismember(&now, SIGUSR1) && sigismember(&now, SIGPIPE) && !sigismember(&now, SIGTERM));
    }

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);

    for (const test::CapturedRun& run : runs) {
        ASSERT_TRUE(run.started);
        std::istringstream lines(run.output);
        std::map<std::string, unsigned long long> masks;
        for (std::string line; std::getline(lines, line);) {
            const size_t colon = line.find(':');
            // Signal n is bit n-1 of the hex mask, so SIGPIPE (13 on Linux) is bit 12, the value
            // 0x1000.
            masks[line.substr(0, colon)] = std::stoull(line.substr(colon + 1), nullptr, 16);
        }
        ASSERT_EQ(masks.size(), 2u) << run.output;
        // No signal at all may be blocked in the child, while only SIGPIPE is required to be
        // un-ignored; other ignored signals are allowed.
        EXPECT_EQ(masks["SigBlk"], 0u);
        EXPECT_EQ(masks["SigIgn"] & (1ull << (SIGPIPE - 1)), 0u);
    }
}

TEST(SpawnChild, OutputPipesAndDevNull) {
    for (bool die_with_parent : {false, true}) {
        int fds[2];
        // O_CLOEXEC keeps both pipe ends out of the child, except the write end handed over as its
        // stderr.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        SpawnOptions options;
        options.args = {"/bin/sh", "-c", "echo out; echo err >&2; cat; echo done"};
        options.stdout_fd = kDevNullFd;
        options.stderr_fd = fds[1];
        options.die_with_parent = die_with_parent;
        ChildProcess child = SpawnChild(options);
        ::close(fds[1]);
        ASSERT_TRUE(child);
        std::string got;
        char buffer[256];
        // Reads until end of file, which comes once every copy of the write end, including the
        // child's stderr, is closed.
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) got.append(buffer, n);
        ::close(fds[0]);
        ASSERT_TRUE(child.Wait(30s));
        // stdout discarded, stdin at end of file at once (cat returns).
        EXPECT_EQ(got, "err\n") << die_with_parent;
        EXPECT_EQ(child.ExitCode(), 0);
    }
}

ORVEX_THREADED_SUITE(ChildProcess);
TEST(ChildProcess, DyingWithTheParentOutlivesTheThreadThatStartedIt) {
    // Linux sends the parent-death signal when the forking thread ends;
    // the library's callers start the sidecar from threads that come and go.
    ChildProcess child;
    // The thread that launched the child has ended by the time of the next checks; the child still
    // running a second later shows that the death signal follows the process, not that thread.
    std::thread([&child] { child = LaunchProcess({"sleep", "60"}, {}, ""); }).join();
    ASSERT_TRUE(child);
    EXPECT_FALSE(child.Wait(1s));
    EXPECT_TRUE(child.IsAlive());
    child.Terminate();
    // ExitCode reports a child killed by a signal as 128 plus the signal number, here 128 + 15 =
    // 143.
    EXPECT_EQ(child.ExitCode(), 128 + SIGTERM);
}

TEST(ChildProcess, WaitExitCodeAndTerminate) {
    ChildProcess exits = LaunchProcess({"/bin/sh", "-c", "exit 7"}, {}, "");
    ASSERT_TRUE(exits);
    ASSERT_TRUE(exits.Wait(30s));
    EXPECT_FALSE(exits.IsAlive());
    EXPECT_EQ(exits.ExitCode(), 7);
    exits.Terminate();  // already reaped: nothing is signalled
    EXPECT_EQ(exits.ExitCode(), 7);

    ChildProcess sleeper = LaunchProcess({"sleep", "60"}, {}, "");
    ASSERT_TRUE(sleeper);
    EXPECT_TRUE(sleeper.IsAlive());
    EXPECT_FALSE(sleeper.Wait(50ms));
    // -1 is the exit code while the child is still running.
    EXPECT_EQ(sleeper.ExitCode(), -1);
    sleeper.Terminate();
    EXPECT_FALSE(sleeper.IsAlive());
    EXPECT_EQ(sleeper.ExitCode(), 128 + SIGTERM);

    // A child that ignores SIGTERM is killed after the grace period. It
    // leaves a file once its trap is in place.
    TempDir dir;
    const auto ready = dir.path() / "ready";
    // The ready file is written only after the trap is set, so the SIGTERM from Terminate cannot
    // kill the shell and the SIGKILL path is really taken.
    ChildProcess stubborn = LaunchProcess(
        {"/bin/sh", "-c", "trap '' TERM; : > \"$1\"; while :; do sleep 1; done", "sh", ready.string()}, {}, "");
    ASSERT_TRUE(stubborn);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(ready));
    // The 100 ms grace period passes without an exit, so Terminate goes on to SIGKILL, reported as
    // 128 + 9 = 137.
    stubborn.Terminate(100ms);
    EXPECT_EQ(stubborn.ExitCode(), 128 + SIGKILL);

    ChildProcess empty;
    EXPECT_FALSE(empty.IsAlive());
    // A default-constructed handle has no child: Wait returns true at once and Pid is 0.
    EXPECT_TRUE(empty.Wait(0ms));
    EXPECT_EQ(empty.Pid(), 0);
}

// /proc/<pid>/stat holds the pid, the command in parentheses and then the state letter; the last
// ')' is used since the command may contain one, and the letter two places after it is Z for a
// zombie; no readable file means no such process.
bool ProcessGone(pid_t pid) {
    // Gone, or a zombie waiting for a reaper that is not us.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!std::getline(stat, content)) return true;
    const size_t close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

TEST(ChildProcess, TerminateReachesTheWholeGroupAndDestructorCleansUp) {
    TempDir dir;
    const auto pidfile = dir.path() / "grandchild";
    pid_t grandchild = 0;
    {
        // The shell backgrounds sleep and writes its pid to a temporary file renamed into place,
        // so the reader never sees a partial number; then it waits.
        ChildProcess child = LaunchProcess(
            {"/bin/sh", "-c", "sleep 60 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; wait", "sh",
             pidfile.string()},
            {}, "");
        ASSERT_TRUE(child);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!std::filesystem::exists(pidfile) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(std::filesystem::exists(pidfile));
        grandchild = std::stoi(ReadFile(pidfile));
        ASSERT_FALSE(ProcessGone(grandchild));
        // Leaving the scope terminates the held child and its group.
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The grandchild is not this process's to reap, so it may linger as a zombie, which
    // ProcessGone counts as gone; the loop gives the signal time to land.
    while (!ProcessGone(grandchild) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ProcessGone(grandchild));
}

TEST(ChildProcess, MovedHandleKeepsTheChild) {
    ChildProcess first = LaunchProcess({"sleep", "60"}, {}, "");
    ASSERT_TRUE(first);
    const pid_t pid = first.Pid();
    ChildProcess second = std::move(first);
    // A moved-from handle tests false and no longer owns the child.
    EXPECT_FALSE(first);
    EXPECT_EQ(second.Pid(), pid);
    ChildProcess third;
    third = std::move(second);
    EXPECT_TRUE(third.IsAlive());
    // No polling follows, so the sleeper must have ended, or at least become a zombie, by the time
    // the assignment returns.
    third = ChildProcess();  // terminates and reaps the sleeper
    EXPECT_TRUE(ProcessGone(pid));
}

TEST(ChildEnvironment, BuildAndPythonVariableNames) {
    ScopedEnv env;
    env.Set("PYTHONUTF8", "1");
    env.Set("ORVEX_PORT", "1111");
    env.Set("ORVEX_TEST_KEEP", "kept");
    // The extras include an empty entry, a repeated name B and an entry without '='.
    const auto block = BuildChildEnvironment({"ORVEX_PORT=5000", "", "B=1", "B=2", "NOEQUALS"});
    const auto pos = [&](const std::string& entry) {
        return std::find(block.begin(), block.end(), entry) - block.begin();
    };
    // pos returns block.size() for an entry that is absent, so an EXPECT_EQ against size means
    // "not in the block".
    const auto size = static_cast<long>(block.size());
    EXPECT_LT(pos("ORVEX_TEST_KEEP=kept"), size);
    // The inherited PYTHONUTF8 and ORVEX_PORT=1111 are gone, and so is B=1 while B=2 stays: a
    // later extra with the same name replaces an earlier one.
    EXPECT_EQ(pos("PYTHONUTF8=1"), size);
    EXPECT_EQ(pos("ORVEX_PORT=1111"), size);
    EXPECT_EQ(pos("B=1"), size);
    // Order: inherited, PYTHONIOENCODING, then the extras as given.
    EXPECT_LT(pos("ORVEX_TEST_KEEP=kept"), pos("PYTHONIOENCODING=utf-8"));
    // The extras follow PYTHONIOENCODING directly, in the order given, and NOEQUALS ends the
    // block.
    EXPECT_EQ(pos("ORVEX_PORT=5000"), pos("PYTHONIOENCODING=utf-8") + 1);
    EXPECT_EQ(pos("B=2"), pos("ORVEX_PORT=5000") + 1);
    EXPECT_EQ(pos("NOEQUALS"), pos("B=2") + 1);
    EXPECT_EQ(size - 1, pos("NOEQUALS"));
    // Empty extras are dropped rather than passed on.
    EXPECT_EQ(std::count(block.begin(), block.end(), ""), 0);

    // The cases fix the rule: the name before '=' must equal PYTHONIOENCODING or PYTHONUTF8
    // ignoring case, and an '=' must be present, so a bare name, a longer or prefixed name, or an
    // empty entry does not match.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"PYTHONIOENCODING=utf-8", true}, {"PythonUtf8=1", true},  {"pythonioencoding=", true},
        {"PYTHONUTF8X=1", false},         {"PYTHONUTF8", false},    {"=C:=C:\\x", false},
        {"XPYTHONUTF8=1", false},         {"PYTHONPATH=/x", false}, {"", false},
    };
    for (const auto& [entry, want] : cases) EXPECT_EQ(IsPythonEncodingVariable(entry), want) << entry;
}

}  // namespace
}  // namespace orvex
