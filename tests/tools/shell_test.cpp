// Bash and PowerShell tools and their process runner, against real shells.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text_encoding.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tools/file_tools_fixture.h"
#include "tools/process_runner.h"
#include "tools/shell_tools.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads the whole file as raw bytes, so line endings and NULs come back unchanged; a file that
// cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using test::error_of;

// A process counts as gone when kill with signal 0 fails, or when it still exists but only as a
// zombie its new parent has not reaped.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    // Killed but not yet reaped by its new parent.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the last ')' and one space; rfind is used because the name in
    // parentheses may itself hold ')'. Example: for "1234 (sleep) Z 1", close is 11 and line[13]
    // is 'Z'.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls every 10 ms until the deadline, then checks once more, so a condition met at the last
// moment still counts and a zero limit still tests it once.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// Runs the real Bash tool in a fresh temporary workspace; stop_ is the cancellation flag tests set
// from another thread to cancel a running command.
class BashToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        bash_ = find_bash_executable();
        ASSERT_FALSE(bash_.empty()) << "bash is needed for these tests";
        context_.workspace_dir = dir_.path().string();
        // The lambda captures this, so context_ must not be used after the fixture is gone.
        context_.is_cancelled = [this] { return stop_.load(); };
    }

    // The extra parameters are copied first, so the command given here replaces any "command" they
    // hold.
    std::string run(const std::string& command, const json& extra = json::object()) {
        json params = extra;
        params["command"] = command;
        return run_bash_tool(context_, params, bash_);
    }
    // For a call expected to fail: gives the text error_of takes from it, and ignores any output.
    std::string run_error(const std::string& command, const json& extra = json::object()) {
        return error_of([&] { run(command, extra); });
    }

    test::TempDir dir_;
    std::string bash_;
    ToolContext context_;
    std::atomic<bool> stop_{false};
};

// The heredoc's delimiter is quoted, so bash expands nothing in it; the file must equal the
// payload plus the line feed the heredoc adds.
TEST_F(BashToolTest, HostileCommandsReachTheShellByteForByte) {
    const std::string payload =
        "it's \"quoted\" $HOME $(echo no) `echo no` \\back\\slash \\' '\\''\n"
        "second line with 'single' and \"double\" and $$ and !bang";
    run("cat > payload.txt <<'__END__'\n" + payload + "\n__END__");
    EXPECT_EQ(read_file(dir_.path() / "payload.txt"), payload + "\n");

    // printf prints each argument followed by '|'; "$((1+2))" expands to 3, while the quoted forms
    // keep their inner quotes.
    EXPECT_EQ(run("printf '%s|' 'a b' \"c'd\" 'e\"f' \"$((1+2))\""), "a b|c'd|e\"f|3|");
    // The quoted "$x" keeps '*' from being globbed; tr drops echo's line feed.
    EXPECT_EQ(run("x='*'; echo \"$x\" | tr -d '\\n'"), "*");
    // Globs that match nothing stay literal; hidden files are not matched.
    EXPECT_EQ(run("mkdir g && cd g && touch .hidden && echo nomatch*; echo *"), "nomatch*\n*\n");
}

// Past the most one argument may hold, the command reaches bash another way;
// nothing else about it changes.
TEST_F(BashToolTest, CommandsLongerThanOneArgumentRunAsAnyOther) {
    // 300 KiB is more than the 128 KiB Linux allows one argument string, and wc -c must count all
    // 307200 bytes.
    const std::string filler(300 * 1024, 'x');
    EXPECT_EQ(run("printf '%s' '" + filler + "' | wc -c"), "307200\n");
    const std::string payload =
        "it's \"quoted\" $HOME $(echo no) `echo no` \\back\\slash \\' '\\''\n"
        "second line with 'single' and \"double\" and $$ and !bang";
    // Each check runs twice, once as is and once behind a comment line of filler that pushes the
    // command past the one-argument limit, so both ways of delivering it must give the same
    // results.
    for (const std::string& padding : {std::string(), "# " + filler + "\n"}) {
        SCOPED_TRACE(padding.empty() ? "short" : "long");
        run(padding + "cat > payload.txt <<'__END__'\n" + payload + "\n__END__");
        EXPECT_EQ(read_file(dir_.path() / "payload.txt"), payload + "\n");
        // The closing line feed is part of the command: without it the
        // backslash would be printed.
        EXPECT_EQ(run(padding + "printf '%s' ok \\\n"), "ok");
        // Neither the shell nor its children hold the descriptor the
        // command came on; standard input is still empty.
        EXPECT_EQ(run(padding + "test -e /dev/fd/3 && echo open; sh -c 'test -e /dev/fd/3 && echo open'; cat; "
                                "read -r line; echo \"rc=$?\""),
                  "rc=1\n");
        // Exit status, partial output and the timeout message must not change on the long path
        // either.
        EXPECT_EQ(run_error(padding + "echo partial; exit 3"), "Command exited 3: partial\n");
        EXPECT_EQ(run_error(padding + "echo begun; sleep 20", json{{"timeout", 300}}),
                  "Command timed out after 300 ms");
    }
    // A NUL, which bash cannot hold in a variable, leaves no part to run.
    EXPECT_EQ(run_error("# " + filler + "\necho a" + std::string(1, '\0') + "echo b"),
              "Command exited 126: bash: the command could not be read whole\n");
}

// Arguments and environment beyond the kernel's limits fail to start, and
// the error says which limit they pass.
TEST_F(BashToolTest, CommandsTheKernelRefusesAsTooLongSayWhy) {
    test::ScopedEnv env;
    // 200000 bytes of value plus the 16 of "ORVEX_TEST_HUGE=" give the 200016 the message names.
    env.Set("ORVEX_TEST_HUGE", std::string(200000, 'h'));
    EXPECT_EQ(run_error("true"), "Failed to execute: true\n" + bash_ +
                                     ": Argument list too long (the environment entry ORVEX_TEST_HUGE is 200016 bytes "
                                     "long, and the kernel takes at most " +
                                     std::to_string(MaxArgumentBytes()) +
                                     " bytes, its closing NUL included, in one entry)");
    // Together past the limit of every stack size: 6 MiB.
    env.Set("ORVEX_TEST_HUGE", std::nullopt);
    // 64 entries of about 100 KB each stay under the per-entry limit but total about 6.4 MB, past
    // 6 MiB, so only the combined limit can be the cause.
    for (int i = 0; i < 64; ++i) env.Set("ORVEX_TEST_BIG_" + std::to_string(i), std::string(100000, 'b'));
    const std::string error = run_error("true");
    // Only the start and end of the message are checked, since the totals it names depend on the
    // rest of the test's environment.
    EXPECT_EQ(
        error.rfind(
            "Failed to execute: true\n" + bash_ + ": Argument list too long (the arguments and environment take ", 0),
        0u)
        << error;
    EXPECT_TRUE(error.ends_with(" for them together)")) << error;
}

TEST_F(BashToolTest, ExitCodesAndResults) {
    EXPECT_EQ(run("true"), "");
    EXPECT_EQ(run("printf hi"), "hi");
    EXPECT_EQ(run_error("echo partial; exit 3"), "Command exited 3: partial\n");
    // The shell kills itself with SIGTERM, so the exit code is 128 + 15 = 143 and there is no
    // output after the colon.
    EXPECT_EQ(run_error("kill -TERM $$"), "Command exited 143: ");
    // A long failing output is shortened like a result: first and last 20 lines.
    const std::string long_error = run_error("for i in $(seq 1 5000); do printf '%08d\\n' $i; done; exit 1");
    EXPECT_EQ(long_error.rfind("Command exited 1: 00000001\n", 0), 0u);
    // 00004981 is the first of the last 20 lines (5000 - 19).
    EXPECT_NE(long_error.find("00000020\n\n... [4960 lines omitted] ...\n\n00004981\n"), std::string::npos);
    // The last 9 characters are "00005000" and its line feed.
    EXPECT_EQ(long_error.substr(long_error.size() - 9), "00005000\n");
    // Standard error is part of the result, after standard output here.
    EXPECT_EQ(run("echo out; echo err >&2"), "out\nerr\n");
    EXPECT_EQ(run("pwd"), dir_.path().string() + "\n");
}

TEST_F(BashToolTest, ParametersAreChecked) {
    // A command that is not a string, or parameters that are not an object, are reported like a
    // command that is missing.
    EXPECT_EQ(error_of([&] { run_bash_tool(context_, json{{"timeout", 5}}, bash_); }),
              "Missing required parameter: command");
    EXPECT_EQ(error_of([&] { run_bash_tool(context_, json{{"command", 5}}, bash_); }),
              "Missing required parameter: command");
    EXPECT_EQ(error_of([&] { run_bash_tool(context_, json::array(), bash_); }),
              "Missing required parameter: command");
    // An empty command is valid and gives empty output.
    EXPECT_EQ(run(""), "");
    // Booleans, null, arrays, objects and non-numeric strings are all refused as timeouts.
    for (const json& bad : {json(true), json(nullptr), json::array(), json::object(), json("5s")}) {
        EXPECT_EQ(run_error("true", json{{"timeout", bad}}), "Parameter 'timeout' must be a number or numeric string")
            << bad.dump();
    }
    // Numeric strings, fractions, zero, negative and large values are all accepted and let a quick
    // command finish; the test does not show how each is bounded.
    for (const json& fine : {json("5000"), json(1500.9), json(0), json(-5), json(900000)}) {
        EXPECT_EQ(run("echo ok", json{{"timeout", fine}}), "ok\n") << fine.dump();
    }
}

TEST_F(BashToolTest, TimeOutEndsTheCommand) {
    const auto start = Clock::now();
    EXPECT_EQ(run_error("echo begun; sleep 20", json{{"timeout", 300}}), "Command timed out after 300 ms");
    const auto elapsed = Clock::now() - start;
    // The elapsed time must reach the timeout and stay far below the 20 s the sleep would take.
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 15s);  // the command alone would take 20 s
    // A numeric string counts the same as a number.
    EXPECT_EQ(run_error("sleep 20", json{{"timeout", "250"}}), "Command timed out after 250 ms");
}

ORVEX_THREADED_TEST(BashToolTest, StopEndsTheCommandAndItsChildrenQuickly);
TEST_F(BashToolTest, StopEndsTheCommandAndItsChildrenQuickly) {
    // The shell writes the background pid to pid.tmp and renames it, so the stopper never reads a
    // half-written pid.
    const auto pid_file = dir_.path() / "pid";
    Clock::time_point stopped_at;
    std::thread stopper([&] {
        // Waits for the background job's pid, then 50 ms more so the shell is in its final sleep;
        // stopped_at is taken before stop_ is set, so the measured time covers the whole
        // cancellation.
        wait_until([&] { return std::filesystem::exists(pid_file) && !read_file(pid_file).empty(); }, 10s);
        std::this_thread::sleep_for(50ms);
        stopped_at = Clock::now();
        stop_ = true;
    });
    const std::string command = "sleep 60 & echo $! > pid.tmp; mv pid.tmp pid; sleep 60";
    const std::string message = run_error(command);
    const auto returned_at = Clock::now();
    stopper.join();
    EXPECT_EQ(message, "Command cancelled: " + command);
    // Far below the minute the command would otherwise run.
    EXPECT_LT(returned_at - stopped_at, 10s);

    // The background sleep must end along with the shell, not only the shell itself.
    const pid_t grandchild = std::stoi(read_file(pid_file));
    // Up to 20 s, since a killed process may linger until reaped; process_gone counts a zombie as
    // gone.
    EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }, 20s)) << "background sleep survived";
}

TEST_F(BashToolTest, BackgroundJobDoesNotHoldTheCall) {
    const auto start = Clock::now();
    // The call must return while the job it started in the background still sleeps for 30 s.
    const std::string out = run("sleep 30 & echo $!");
    EXPECT_LT(Clock::now() - start, 10s);
    const pid_t job = std::stoi(out);
    // Unlike a cancelled call, a call that ends normally leaves its background job alive, so the
    // test kills it itself.
    EXPECT_FALSE(process_gone(job)) << "a job the command started itself is left running";
    ::kill(job, SIGKILL);
}

TEST_F(BashToolTest, StandardInputIsAtEnd) {
    // cat returns at once and read hits end of file with status 1, so standard input is empty and
    // never waits.
    EXPECT_EQ(run("cat; read -r line; echo \"rc=$?\""), "rc=1\n");
}

TEST_F(BashToolTest, OutputIsDecodedToUtf8) {
    // A lone 0xE9 is not valid UTF-8 and is read as Windows-1252, giving é (C3 A9).
    EXPECT_EQ(run("printf '\\xe9'"), "\xC3\xA9");
    // In Windows-1252, 0x80 is the euro sign, E2 82 AC in UTF-8.
    EXPECT_EQ(run("printf 'caf\\xe9 \\x80'"), "caf\xC3\xA9 \xE2\x82\xAC");
    // A leading UTF-8 byte order mark is dropped.
    EXPECT_EQ(run("printf '\\xef\\xbb\\xbfhi'"), "hi");
    // Output that is already valid UTF-8 passes through unchanged.
    EXPECT_EQ(run("printf 'd\\xc3\\xa9j\\xc3\\xa0'"), "d\xC3\xA9j\xC3\xA0");
}

TEST_F(BashToolTest, PythonEncodingDefaultsOnlyWhereMissing) {
    test::ScopedEnv env;
    // PYTHONUTF8 is unset, so the tool sets it to 1, while the PYTHONIOENCODING the user set is
    // kept as is.
    env.Set("PYTHONUTF8", std::nullopt);
    env.Set("PYTHONIOENCODING", "latin-1");
    EXPECT_EQ(run("echo \"$PYTHONUTF8 $PYTHONIOENCODING\""), "1 latin-1\n");
}

TEST_F(BashToolTest, HugeOutputIsBoundedHeadAndTail) {
    // 100000000 bytes of 'a', then "\n" and "the-end\n", make 100000009 bytes; the marker names
    // every byte beyond those retained.
    const std::string out = run("head -c 100000000 /dev/zero | tr '\\0' a; echo; echo the-end");
    // The result stays within the retained bound plus room for the marker.
    EXPECT_LE(out.size(), kMaxRetainedOutputPerStream + 200);
    const std::string marker = "[... " + std::to_string(100000000 + 9 - kMaxRetainedOutputPerStream) +
                               " bytes of stdout omitted ...]";
    EXPECT_NE(out.find(marker), std::string::npos);
    EXPECT_EQ(out.substr(0, 10), "aaaaaaaaaa");
    // The tail keeps the last bytes of the stream, so the end of the output survives.
    EXPECT_EQ(out.substr(out.size() - 10), "a\nthe-end\n");
}

TEST_F(BashToolTest, WorkingDirectoryThatDoesNotExistFailsToStart) {
    // A workspace that does not exist fails before the command starts, and the error names only
    // the command.
    context_.workspace_dir = (dir_.path() / "missing").string();
    EXPECT_EQ(run_error("pwd"), "Failed to execute: pwd");
}

TEST(ProcessRunnerTest, KeepsHeadAndTailOfEachStreamOnCharacterBoundaries) {
    bool timed_out = true;
    // 3000 two-byte characters on stdout, a short line on stderr.
    const std::string script = "for i in $(seq 3000); do printf '\\xc3\\xa9'; done; echo err >&2";
    // 3000 two-byte characters make 6000 bytes against a 1002-byte bound; timed_out starts true,
    // so the call has to clear it.
    ProcessRunResult r = run_process_with_timeout({"/bin/bash", "-c", script}, {}, 0, timed_out, "", 1002);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(IsValidUtf8(r.output));
    const size_t marker = r.output.find(" bytes of stdout omitted ...]\n\n");
    ASSERT_NE(marker, std::string::npos);
    // The head ends, and the tail begins, on whole characters.
    const size_t head_end = r.output.find("\n\n[... ");
    // The head holds only two-byte characters, so an even length means none was split.
    EXPECT_EQ(head_end % 2, 0u);
    EXPECT_NE(r.output.find("err\n"), std::string::npos);
    EXPECT_LT(r.output.size(), 1002 + 100);
}

TEST(ProcessRunnerTest, StandardErrorIsKeptApartToo) {
    bool timed_out = true;
    // The 0.2 s pause orders the two bursts; output merges both streams in that order, while
    // standard_error holds only stderr.
    ProcessRunResult r = run_process_with_timeout(
        {"/bin/bash", "-c", "echo out; echo err >&2; sleep 0.2; echo out2; echo err2 >&2"}, {}, 0, timed_out, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "out\nerr\nout2\nerr2\n");
    EXPECT_EQ(r.standard_error, "err\nerr2\n");
    // Bounded like the merged text: head, marker, tail.
    r = run_process_with_timeout({"/bin/bash", "-c", "head -c 5000 /dev/zero | tr '\\0' e >&2; echo last >&2"}, {}, 0,
                                 timed_out, "", 1000);
    EXPECT_LT(r.standard_error.size(), 1000u + 100);
    EXPECT_EQ(r.standard_error.rfind("eeee", 0), 0u);
    EXPECT_NE(r.standard_error.find(" bytes of stderr omitted ...]\n\n"), std::string::npos);
    EXPECT_TRUE(r.standard_error.ends_with("eeelast\n"));
}

TEST(ProcessRunnerTest, NothingToRun) {
    bool timed_out = true;
    // An empty argument list starts nothing: exit code -1, and no timeout reported.
    EXPECT_EQ(run_process_with_timeout({}, {}, 0, timed_out, "").exit_code, -1);
    EXPECT_FALSE(timed_out);
    const ProcessRunResult missing = run_process_with_timeout({"/nonexistent/program"}, {}, 0, timed_out, "");
    EXPECT_EQ(missing.exit_code, -1);
    // A program that is missing also gives -1, but too_long_error stays empty; it is only for
    // arguments the kernel refuses as too long.
    EXPECT_EQ(missing.too_long_error, "");
}

// A passed descriptor is the only one the child gets beside its standard
// streams, whichever way it is started.
TEST(ProcessRunnerTest, PassedDescriptorReachesTheChildAlone) {
    const UniqueFd data = SealedDataFile("handed over");
    ASSERT_TRUE(data.valid());
    // This descriptor is inherited across exec unless the runner closes it, so its absence in the
    // child shows that the runner does.
    const UniqueFd stray(::open("/dev/null", O_RDONLY));  // not close-on-exec
    ASSERT_TRUE(stray.valid());
    bool timed_out = true;
    // With `exit` last, bash runs ls as a child rather than in its own
    // place: ls lists the shell's descriptors.
    const ProcessRunResult r =
        run_process_with_timeout({"/bin/bash", "-c", "cat <&3; echo; ls /proc/$$/fd; exit"}, {}, 0, timed_out, "",
                                 kMaxRetainedOutputPerStream, nullptr, data.get());
    EXPECT_EQ(r.exit_code, 0);
    // cat reads the data from descriptor 3, and the shell holds only 0 to 3, so the stray
    // descriptor never reached it.
    EXPECT_EQ(r.output, "handed over\n0\n1\n2\n3\n");
    // Sealed: no one writes to it.
    EXPECT_LT(::write(data.get(), "x", 1), 0);
}

// Started by posix_spawn, or by hand where a descriptor is passed: either
// way the error names the argument the kernel refused and its limit.
TEST(ProcessRunnerTest, ArgumentTooLongNamesTheLimit) {
    const UniqueFd data = SealedDataFile("unused");
    const size_t limit = MaxArgumentBytes();
    // -1 passes no descriptor and takes the posix_spawn path; a real descriptor takes the path
    // started by hand.
    for (const int passed : {-1, data.get()}) {
        bool timed_out = true;
        const ProcessRunResult r =
            run_process_with_timeout({"/bin/echo", "short", std::string(limit, 'a')}, {}, 0, timed_out, "",
                                     kMaxRetainedOutputPerStream, nullptr, passed);
        EXPECT_EQ(r.exit_code, -1);
        EXPECT_EQ(r.too_long_error, "/bin/echo: Argument list too long (argv[2] is " + std::to_string(limit) +
                                        " bytes long, and the kernel takes at most " + std::to_string(limit) +
                                        " bytes, its closing NUL included, in one argument)");
    }
}

TEST(DecodeShellOutputTest, Table) {
    // Each input is decoded in place and must equal its expected text; a lone byte order mark
    // becomes empty text.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"\xEF\xBB\xBF" "abc", "abc"},
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB", "\xC3\xAF\xC2\xBB"},  // too short for a mark: Windows-1252
        {"caf\xE9", "caf\xC3\xA9"},
        {"\x80", "\xE2\x82\xAC"},
        {"\xC3\xA9 ok", "\xC3\xA9 ok"},
    };
    for (const auto& [input, expected] : cases) {
        std::string text = input;
        decode_shell_output(text);
        EXPECT_EQ(text, expected);
    }
}

TEST(QuoteForBashTest, SingleQuotesAreClosedEscapedAndReopened) {
    // The empty string still becomes a pair of quotes, so it survives as one empty argument.
    EXPECT_EQ(quote_for_bash(""), "''");
    // Inside single quotes nothing escapes, so each ' closes the quote, adds an escaped quote and
    // opens a new one.
    EXPECT_EQ(quote_for_bash("it's"), "'it'\\''s'");
    // Line feeds and $ stay literal inside single quotes.
    EXPECT_EQ(quote_for_bash("a\nb $x"), "'a\nb $x'");
}

TEST(ShellRegistrationTest, BashOnlyWhenFound) {
    ToolRegistry without(nullptr, "/tmp");
    // An empty bash path registers PowerShell alone.
    RegisterShellTools(without, "");
    auto defs = without.GetToolDefinitions();
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0].name, "PowerShell");
    EXPECT_FALSE(without.FindTool("Bash").second.has_value());

    ToolRegistry with(nullptr, "/tmp");
    // Without a path the tool looks for bash itself; Bash is listed before PowerShell.
    RegisterShellTools(with);
    defs = with.GetToolDefinitions();
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_EQ(defs[0].name, "Bash");
    EXPECT_EQ(defs[1].name, "PowerShell");
    EXPECT_EQ(defs[0].parameters["required"], json::array({"command"}));
    EXPECT_EQ(defs[0].description.rfind("Executes a given shell command and returns its output.", 0), 0u);
    // Neither tool needs a user response or is deferred.
    EXPECT_FALSE(defs[0].user_response || defs[0].deferred || defs[1].user_response || defs[1].deferred);
    // Both tell the model where commands may write and how to ask for more.
    for (const auto& def : defs) {
        SCOPED_TRACE(def.name);
        EXPECT_EQ(def.parameters["properties"]["unconfined"]["type"], "boolean");
        EXPECT_NE(def.description.find("Commands run confined to the workspace and its temporary folder ($TMPDIR)"),
                  std::string::npos);
        EXPECT_NE(def.description.find("`unconfined` set to true, which asks the user for approval."),
                  std::string::npos);
    }
}

// PowerShell through a stand-in program on PATH that records its arguments.
class PowerShellToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = dir_.path() / "bin";
        std::filesystem::create_directories(bin_);
        log_ = dir_.path() / "args.log";
        env_.Set("PATH", bin_.string() + ":/usr/bin:/bin");
        env_.Set("FAKE_PWSH_LOG", log_.string());
        env_.Set("FAKE_PWSH_EXIT", std::nullopt);
        env_.Set("FAKE_PWSH_SLEEP", std::nullopt);
        context_.workspace_dir = dir_.path().string();
        context_.is_cancelled = [this] { return stop_.load(); };
    }
    void install(const std::string& name) {
        const auto target = bin_ / name;
        std::filesystem::copy_file(std::string(ORVEX_TEST_SOURCE_DIR) + "/tools/fixtures/fake_pwsh.sh", target);
        ::chmod(target.c_str(), 0755);
    }
    // The log holds each argument followed by a NUL; splitting on NUL gives them back, and a
    // trailing piece with no NUL is dropped.
    std::vector<std::string> recorded() {
        std::vector<std::string> args;
        const std::string raw = read_file(log_);
        size_t start = 0;
        for (size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1) {
            args.push_back(raw.substr(start, nul - start));
        }
        return args;
    }
    std::string run(const std::string& command, const json& extra = json::object()) {
        json params = extra;
        params["command"] = command;
        return run_powershell_tool(context_, params);
    }

    test::TempDir dir_;
    test::ScopedEnv env_;
    std::filesystem::path bin_;
    std::filesystem::path log_;
    ToolContext context_;
    std::atomic<bool> stop_{false};
};

TEST_F(PowerShellToolTest, RunsPwshWithTheScript) {
    // With both installed, pwsh is the one used.
    install("pwsh");
    install("powershell");
    EXPECT_EQ(run("Get-ChildItem 'a b'; git status"), "ran\n");
    const auto args = recorded();
    // The program, five flags and the script make seven arguments.
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(args[0], (bin_ / "pwsh").string());
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end() - 1),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"}));
    EXPECT_EQ(args[6], build_powershell_script("Get-ChildItem 'a b'; git status"));
    EXPECT_NE(args[6].find("try {\nGet-ChildItem 'a b'; git status\n    $__orvex_ps_ok = $?\n"), std::string::npos);
    EXPECT_EQ(args[6].rfind("$ErrorActionPreference = 'Stop'\n", 0), 0u);
    // The 22 characters are "exit $__orvex_ps_exit" and its line feed, so the script ends by
    // exiting with the code it saved.
    EXPECT_EQ(args[6].substr(args[6].size() - 22), "exit $__orvex_ps_exit\n");
}

// Past the most one argument may hold, PowerShell runs the same script from
// a file of its own, which is gone after the run.
TEST_F(PowerShellToolTest, LongCommandsRunFromAScriptFile) {
    install("pwsh");
    const auto copy = dir_.path() / "script.ps1";
    env_.Set("FAKE_PWSH_SCRIPT", copy.string());
    const std::string command = "Write-Output '" + std::string(300 * 1024, 'x') + "'\n$a = \"it's `\"$b`\"\"";
    EXPECT_EQ(run(command), "ran\n");
    const auto args = recorded();
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end() - 1),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"}));
    const std::filesystem::path script = args[6];
    EXPECT_EQ(script.filename(), "command.ps1");
    // The file holds a UTF-8 byte order mark and then the same script as the short path builds.
    EXPECT_EQ(read_file(copy), "\xEF\xBB\xBF" + build_powershell_script(command));
    EXPECT_FALSE(std::filesystem::exists(script.parent_path()));

    // A failing exit code is still reported on the script-file path.
    env_.Set("FAKE_PWSH_EXIT", "2");
    EXPECT_EQ(error_of([&] { run(command); }), "Powershell command exited 2: ran\n");
}

TEST_F(PowerShellToolTest, FallsBackToPowershell) {
    // Only powershell is installed, so the tool falls back to it.
    install("powershell");
    EXPECT_EQ(run("Get-Date"), "ran\n");
    EXPECT_EQ(recorded().at(0), (bin_ / "powershell").string());
}

ORVEX_THREADED_TEST(PowerShellToolTest, OutcomesAndTheirTexts);
TEST_F(PowerShellToolTest, OutcomesAndTheirTexts) {
    // With no PowerShell on PATH, the call fails before anything runs.
    EXPECT_EQ(error_of([&] { run("Get-Date"); }), "Failed to execute powershell command");
    install("pwsh");
    env_.Set("FAKE_PWSH_EXIT", "2");
    EXPECT_EQ(error_of([&] { run("cmd /c exit 2"); }), "Powershell command exited 2: ran\n");
    env_.Set("FAKE_PWSH_EXIT", "0");
    env_.Set("FAKE_PWSH_SLEEP", "20");
    EXPECT_EQ(error_of([&] { run("Start-Sleep 20", json{{"timeout", 200}}); }),
              "Powershell command timed out after 200 ms");
    // With no timeout given, only the stop flag, set after 200 ms, can end this call.
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop_ = true;
    });
    EXPECT_EQ(error_of([&] { run("Start-Sleep 20"); }), "Powershell command cancelled");
    stopper.join();
    // A null command counts as missing.
    EXPECT_EQ(error_of([&] { run_powershell_tool(context_, json{{"command", nullptr}}); }),
              "Missing required parameter: command");
}

}  // namespace
}  // namespace orvex
