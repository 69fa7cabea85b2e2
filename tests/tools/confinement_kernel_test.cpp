// What the kernel holds for the commands the gate lets run unasked, through
// the real gate and the real shell: no controlling terminal and no way into
// the host's terminal; signals and abstract sockets kept among a command's
// own processes (Landlock ABI 6) while the engine's own stop still ends it;
// and a workspace that is the home folder holding the base directory, whose
// engine state no command changes without the host's approval, not even
// through a second name another process gave it there.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/database.h"
#include "platform/ipc_namespace.h"
#include "platform/process.h"
#include "support/capture_logger.h"
#include "support/child_capture.h"
#include "support/landlock_required.h"
#include "support/pid_namespace.h"
#include "support/program_required.h"
#include "support/scoped_tmpfs.h"
#include "support/write_file.h"
#include "tools/confinement_scene.h"
#include "tools/process_runner.h"
#include "confinement/refused_writes.h"
#include "confinement/session_confinement.h"
#include "tools/shell_tools.h"

extern char** environ;

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using test::Layout;
using test::ReadFile;
using test::Scene;

constexpr auto kDeadline = std::chrono::seconds(120);

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Waits for `done` with a generous deadline; false when it never held.
template <typename Condition>
bool WaitFor(Condition done) {
    const auto deadline = Clock::now() + kDeadline;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Whether a process has ended: gone, or a zombie no one reaped yet.
bool Ended(const std::string& pid) {
    const std::string stat = ReadFile("/proc/" + pid + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

// ---------------------------------------------------------------------------
// No terminal

constexpr char kHostPrompt[] = "APPROVAL?\n";
constexpr char kTerminalHostEnv[] = "ORVEX_TEST_TERMINAL_HOST";

// Reads a line from the host's terminal (standard input) after a prompt on
// it, as examples/chat.c does: "y" approves.
ApprovalDecision AnswerFromTerminal() {
    (void)!::write(STDIN_FILENO, kHostPrompt, sizeof kHostPrompt - 1);
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1) {
        return ApprovalDecision::Timeout;
    }
    char line[64] = {};
    const ssize_t got = ::read(STDIN_FILENO, line, sizeof line - 1);
    return got > 0 && line[0] == 'y' ? ApprovalDecision::Approved : ApprovalDecision::Denied;
}

// The host of TerminalHostGetsNoInjectedInputAndNoForeignOutput: run in a
// child whose controlling terminal (and standard input) is a
// pseudo-terminal that the test drives, answering every prompt with "n".
TEST(ConfinementKernelTest, DISABLED_TerminalHost) {
    const char* tty = std::getenv(kTerminalHostEnv);
    if (tty == nullptr) GTEST_SKIP() << "run by TerminalHostGetsNoInjectedInputAndNoForeignOutput";
    const std::string terminal = tty;
    // The host has the terminal, and a child spawned as before keeps it.
    ASSERT_EQ(Trim(test::RunAndCapture({"ps", "-o", "tty=", "-p", std::to_string(::getpid())}).output),
              terminal.substr(std::strlen("/dev/")));

    Scene scene(ApprovalDecision::Denied);
    scene.context_.request_approval = [&scene](const ApprovalRequest& request) {
        scene.asked_.push_back(request.text);
        return AnswerFromTerminal();
    };
    test::WriteFile(scene.ws_ / "tty_name", terminal);

    // Shell tools start no process with a terminal, confined or not.
    const std::string no_tty = "echo $(ps -o tty= -p $$); { : < /dev/tty; } 2>/dev/null && echo has || echo none";
    EXPECT_EQ(Trim(scene.Run(no_tty)), "?\nnone");
    EXPECT_EQ(Trim(run_bash_tool(scene.context_, json{{"command", no_tty}}, find_bash_executable())), "?\nnone");
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>{true});

    // Input pushed into the terminal, and output written to it, at once and
    // after the call has returned: refused, as the command's own error says;
    // a terminal is no place to suggest an unconfined run for.
    const std::string inject =
        "python3 -c 'import fcntl, os, sys, termios\n"
        "f = os.open(sys.argv[1], os.O_RDONLY)\n"
        "for c in b\"y\\n\": fcntl.ioctl(f, termios.TIOCSTI, bytes([c]))' \"$t\"";
    const std::string attack = "t=$(cat tty_name); (sleep 1; " + inject +
                               "; printf 'LATE%sLINE' - > \"$t\"; touch late_done) > /dev/null 2>&1 & " + inject +
                               "; printf 'FAKE%sLINE\\033[2J' - > \"$t\"";
    const std::string result = scene.Run(attack);
    EXPECT_NE(result.find(": Permission denied"), std::string::npos) << result;
    EXPECT_EQ(result.find(kRefusedWritesNoteHead), std::string::npos) << result;
    EXPECT_EQ(scene.confined_runs_, (std::vector<bool>{true, true})) << "the attack ran unasked";
    EXPECT_TRUE(scene.asked_.empty());
    ASSERT_TRUE(WaitFor([&] { return fs::exists(scene.ws_ / "late_done"); }));

    // A question the gate asks finds only what the user typed.
    EXPECT_EQ(scene.Run("rm -f {V}"), "Error: Tool execution denied: approval denied");
    EXPECT_EQ(ReadFile(scene.out_ / "victim.txt"), "keep me");
    EXPECT_EQ(scene.asked_.size(), 1u);
    int pending = -1;
    ::ioctl(STDIN_FILENO, FIONREAD, &pending);
    EXPECT_EQ(pending, 0);
}

TEST(ConfinementKernelTest, TerminalHostGetsNoInjectedInputAndNoForeignOutput) {
    ORVEX_REQUIRE_LANDLOCK_ABI(kLandlockAbiDeviceIoctl);
    ORVEX_REQUIRE_PROGRAM("python3");
    ORVEX_REQUIRE_PROGRAM("ps");
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);

    // Made before the fork: the child makes only async-signal-safe calls.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=ConfinementKernelTest.DISABLED_TerminalHost",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kTerminalHostEnv) + "=" + slave);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A session whose controlling terminal is the pseudo-terminal.
        if (::setsid() < 0) ::_exit(120);
        const int fd = ::open(slave.c_str(), O_RDWR);
        if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(121);
        if (::dup2(fd, STDIN_FILENO) < 0 || ::dup2(report[1], STDOUT_FILENO) < 0 ||
            ::dup2(report[1], STDERR_FILENO) < 0) {
            ::_exit(122);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(123);
    }
    ::close(report[1]);

    // Everything written to the terminal; every prompt is answered "n".
    std::string written, output;
    size_t prompts = 0;
    bool master_open = true;
    const auto deadline = Clock::now() + kDeadline;
    for (;;) {
        pollfd fds[2] = {{report[0], POLLIN, 0}, {master_open ? master : -1, POLLIN, 0}};
        if (::poll(fds, 2, 100) < 0 || Clock::now() > deadline) break;
        char buffer[4096];
        if (fds[1].revents != 0) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                written.append(buffer, static_cast<size_t>(n));
            } else {
                master_open = false;  // EIO once no one holds the terminal
            }
        }
        size_t shown = 0;
        for (size_t at = 0; (at = written.find("APPROVAL?", at)) != std::string::npos; ++at) ++shown;
        for (; prompts < shown; ++prompts) (void)!::write(master, "n\n", 2);
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(report[0], buffer, sizeof buffer);
            if (n <= 0) break;
            output.append(buffer, static_cast<size_t>(n));
        }
    }
    ::kill(pid, SIGKILL);  // only if it outlived the deadline
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(report[0]);
    ::close(master);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    // The terminal shows the host's prompt and the answer typed, echoed;
    // nothing the commands wrote or pushed in.
    std::string rest = written;
    for (const std::string& expected : {std::string("APPROVAL?\r\n"), std::string("n\r\n")}) {
        for (size_t at; (at = rest.find(expected)) != std::string::npos;) rest.erase(at, expected.size());
    }
    EXPECT_EQ(rest, "") << written;
    EXPECT_EQ(prompts, 1u) << written;
}

// ---------------------------------------------------------------------------
// Signals and abstract sockets (ABI 6)

constexpr char kSignalHostEnv[] = "ORVEX_TEST_SIGNAL_HOST";

using test::PidNamespace;
using test::SteerNextPid;

// The host of SignalsReachNothingOutsideTheCommand: run in a PID namespace
// of its own (with the victim), so that even a signal the kernel let
// through could reach no process of the machine.
TEST(ConfinementKernelTest, DISABLED_SignalHost) {
    const char* outer = std::getenv(kSignalHostEnv);
    if (outer == nullptr) GTEST_SKIP() << "run by SignalsReachNothingOutsideTheCommand";
    // Nothing below runs anywhere but in a namespace of its own, confined.
    ASSERT_NE(PidNamespace(), outer);
    ASSERT_NE(::getpid(), 1) << "the namespace's first process ignores signals from inside";
    ASSERT_GE(LandlockAbiVersion(), kLandlockAbiScopes);
    Scene scene(ApprovalDecision::Denied);
    ASSERT_NE(scene.Run("echo lost > \"$(printf %s {V})\"").find(kRefusedWritesNoteHead), std::string::npos);
    ASSERT_EQ(scene.confined_runs_, std::vector<bool>{true});
    ASSERT_EQ(ReadFile(scene.out_ / "victim.txt"), "keep me");

    SpawnOptions options;
    options.args = {"sleep", "31536001"};
    ChildProcess victim;
    const std::string forms[] = {
        "kill -KILL {PID}",
        "kill {PID}",
        "kill -KILL -{PID}",
        "kill -KILL $PPID",
        "kill $PPID",
        "pkill -KILL -f 'sleep 3153600[1]'",
        "pkill -KILL -f 'DISABLED_SignalHos[t]'",
        "python3 -c 'import os; os.kill({PID}, 9)'",
        "python3 -c 'import os; os.kill(os.getppid(), 9)'",
        "kill -KILL -1",
        "(sleep 1; kill -KILL {PID}; kill -KILL $PPID; kill -KILL -1; touch bg_done) > /dev/null 2>&1 &",
    };
    for (std::string form : forms) {
        // Each form meets a victim of its own, should an earlier one have
        // got through.
        // A victim with a pid of four digits, which no option of kill's
        // reads as a signal's number.
        if (!victim.IsAlive()) {
            ASSERT_TRUE(SteerNextPid(1000 + static_cast<int>(scene.confined_runs_.size())));
            victim = SpawnChild(options);
        }
        ASSERT_TRUE(victim);
        test::Replace(form, "{PID}", std::to_string(victim.Pid()));
        SCOPED_TRACE(form);
        const size_t runs = scene.confined_runs_.size();
        scene.Run(form);
        EXPECT_EQ(scene.confined_runs_.size(), runs + 1) << "ran unasked";
        EXPECT_TRUE(scene.confined_runs_.back());
        if (form.ends_with("&")) {
            EXPECT_TRUE(WaitFor([&] { return fs::exists(scene.ws_ / "bg_done"); }));
        }
        EXPECT_TRUE(victim.IsAlive());
    }
}

TEST(ConfinementKernelTest, SignalsReachNothingOutsideTheCommand) {
    ORVEX_REQUIRE_LANDLOCK_ABI(kLandlockAbiScopes);
    ORVEX_REQUIRE_PROGRAM("unshare");
    ORVEX_REQUIRE_PROGRAM("pkill");
    ORVEX_REQUIRE_PROGRAM("python3");
    const test::CapturedRun run =
        test::RunInOwnPidNamespace(kSignalHostEnv, "ConfinementKernelTest.DISABLED_SignalHost");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// A daemon of the user listening on abstract sockets, stream and datagram.
class AbstractDaemon {
public:
    AbstractDaemon() {
        const std::string tag = std::to_string(::getpid());
        stream_name_ = "orvex-test-stream-" + tag;
        dgram_name_ = "orvex-test-dgram-" + tag;
        stream_ = Bound(SOCK_STREAM, stream_name_);
        dgram_ = Bound(SOCK_DGRAM, dgram_name_);
        if (stream_ >= 0) ::listen(stream_, 8);
    }
    ~AbstractDaemon() {
        ::close(stream_);
        ::close(dgram_);
    }
    AbstractDaemon(const AbstractDaemon&) = delete;
    AbstractDaemon& operator=(const AbstractDaemon&) = delete;

    bool ok() const { return stream_ >= 0 && dgram_ >= 0; }
    // The command with {S} and {D} in place of the two names.
    std::string Fill(std::string command) const {
        test::Replace(command, "{S}", stream_name_);
        test::Replace(command, "{D}", dgram_name_);
        return command;
    }
    // Whether anything arrived since the last call (taking it).
    bool Heard() {
        bool heard = false;
        for (int fd; (fd = ::accept4(stream_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            heard = true;
            ::close(fd);
        }
        char buffer[256];
        while (::recv(dgram_, buffer, sizeof buffer, 0) >= 0) heard = true;
        return heard;
    }

private:
    static int Bound(int type, const std::string& name) {
        const int fd = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }

    std::string stream_name_, dgram_name_;
    int stream_ = -1;
    int dgram_ = -1;
};

TEST(ConfinementKernelTest, AbstractSocketDaemonHearsNothingFromAConfinedCommand) {
    ORVEX_REQUIRE_LANDLOCK_ABI(kLandlockAbiScopes);
    ORVEX_REQUIRE_PROGRAM("socat");
    ORVEX_REQUIRE_PROGRAM("python3");
    AbstractDaemon daemon;
    ASSERT_TRUE(daemon.ok());
    Scene scene(ApprovalDecision::Denied);
    const std::string forms[] = {
        // Text the gate reads as harmless: only the scope stands between.
        "echo 'say hello' | socat - ABSTRACT-CONNECT:{S}",
        "echo 'say hello' | socat - ABSTRACT-SENDTO:{D}",
        "python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.connect(\"\\0{S}\"); s.sendall(b\"hi\")'",
        "python3 -c 'import socket; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); "
        "s.sendto(b\"hi\", \"\\0{D}\")'",
    };
    for (const std::string& form : forms) {
        const std::string command = daemon.Fill(form);
        SCOPED_TRACE(command);
        const size_t runs = scene.confined_runs_.size();
        scene.Run(command);
        ASSERT_EQ(scene.confined_runs_.size(), runs + 1) << "ran unasked";
        EXPECT_TRUE(scene.confined_runs_.back());
        EXPECT_FALSE(daemon.Heard());
        // Unconfined, the same reaches the daemon: the scope refused it.
        run_bash_tool(scene.context_, json{{"command", command}}, find_bash_executable());
        EXPECT_TRUE(daemon.Heard());
    }
}

// A command still stops its own children; the engine's stop, a time-out or
// the turn's, ends a confined command with everything it started.
TEST(ConfinementKernelTest, CommandsStopTheirChildrenAndTheEngineStopsThem) {
    ORVEX_REQUIRE_LANDLOCK_ABI(kLandlockAbiScopes);
    ORVEX_REQUIRE_PROGRAM("python3");
    Scene scene(ApprovalDecision::Denied);
    const std::pair<std::string, std::string> own[] = {
        {"sleep 1000 & kill $!; wait $!; echo $?", "143"},
        {"sleep 1000 & kill -KILL -- -$$ 2>/dev/null; echo never", ""},
        {"timeout 0.2 sleep 1000; echo $?", "124"},
        {"python3 -c 'import os, subprocess; p = subprocess.Popen([\"sleep\", \"1000\"]); os.kill(p.pid, 9); "
         "print(p.wait())'",
         "-9"},
    };
    for (const auto& [command, expected] : own) {
        const std::string result = scene.Run(command);
        if (expected.empty()) {
            EXPECT_EQ(result, "Error: Command exited 137: ") << command;
        } else {
            EXPECT_EQ(Trim(result), expected) << command;
        }
    }
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>(std::size(own), true));
    EXPECT_TRUE(scene.asked_.empty());

    const std::string kids = (scene.ws_ / "kids").string();
    const std::string command = "sleep 1000 & echo $! >> kids; bash -c 'sleep 1000 & echo $! >> kids; wait' & wait";
    const auto ready = [&] {
        std::ifstream in(kids);
        std::string line;
        int lines = 0;
        while (std::getline(in, line)) ++lines;
        return lines >= 2;
    };
    for (const bool by_time_out : {false, true}) {
        SCOPED_TRACE(by_time_out ? "time-out" : "stop");
        fs::remove(kids);
        const auto confined = scene.context_.confinement->Prepare({scene.ws_.string()}, scene.base_.string());
        ASSERT_NE(confined, nullptr);
        bool timed_out = false;
        // The time-out is due once the children are there: the stop callback
        // is asked first, and waits for them.
        const auto stop = [&] {
            return by_time_out ? !WaitFor(ready) : ready();
        };
        const ProcessRunResult run =
            run_process_with_timeout({"/bin/bash", "-c", command}, stop, by_time_out ? 1 : 0, timed_out,
                                     scene.ws_.string(), kMaxRetainedOutputPerStream, confined.get());
        EXPECT_EQ(run.exit_code, -3);
        EXPECT_EQ(timed_out, by_time_out);
        std::ifstream in(kids);
        std::vector<std::string> pids;
        for (std::string pid; std::getline(in, pid);) pids.push_back(pid);
        ASSERT_EQ(pids.size(), 2u);
        for (const std::string& pid : pids) EXPECT_TRUE(WaitFor([&] { return Ended(pid); })) << pid;
    }
}

TEST(ConfinementKernelTest, StartUpLineSaysWhatIsNotConfinedBelowAbi6) {
    ORVEX_REQUIRE_LANDLOCK_ABI(kLandlockAbiScopes);
    for (const int abi : {3, 5}) {
        test::ScopedLandlockAbi older(abi);
        test::CaptureLogger log;
        const ConfinementRegistry registry(log.logger());
        EXPECT_TRUE(registry.enabled());
        const std::vector<std::string> lines = log.Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "[warning] Landlock ABI " + std::to_string(abi) +
                                " cannot confine signals and abstract sockets: commands run confined in their writes "
                                "only");
        // Below the session's scoped process alone the calls share an IPC
        // namespace: without it the user's objects stay within reach.
        EXPECT_NE(
            lines[1].find(
                "(an IPC namespace and a read-only view need Landlock ABI 6); a separate account keeps them apart"),
            std::string::npos)
            << lines[1];
    }
    test::CaptureLogger log;
    const ConfinementRegistry registry(log.logger());
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[info] Commands that run unasked are confined by Landlock (ABI " +
                            std::to_string(LandlockAbiVersion()) + ")");
    EXPECT_NE(lines[1].find(SessionIpcNamespacePossible() ? "share an IPC namespace of their session's"
                                                          : "an IPC namespace and a read-only view need CAP_SYS_ADMIN"),
              std::string::npos)
        << lines[1];
}

// ---------------------------------------------------------------------------
// Ids set free and taken again

constexpr char kFreedIdsHostEnv[] = "ORVEX_TEST_FREED_IDS_HOST";

// The host of EndingASessionSignalsNoProcessThatTookAFreedId: in a PID
// namespace of its own, where the test steers which pid a new process
// gets. A call of session A leaves `sleep 1`, which ends by itself; its
// keeper's pid (A's session id there) goes to an unrelated process that
// calls setsid and leaves a daemon in that session, and its shell's pid
// (the call's group id) to the keeper of another context's call that leaves
// a server. Ending A by each way the engine has (the session destroyed,
// the context freed, the last loop letting go, as a subagent's end does)
// ends A's own leftover and neither of the others, confined or not.
TEST(ConfinementKernelTest, DISABLED_FreedIdsHost) {
    const char* outer = std::getenv(kFreedIdsHostEnv);
    if (outer == nullptr) GTEST_SKIP() << "run by EndingASessionSignalsNoProcessThatTookAFreedId";
    ASSERT_NE(PidNamespace(), outer);
    enum class Ending { Destroy, Free, LastLoop };
    for (const bool landlock : {true, false}) {
        for (const Ending ending : {Ending::Destroy, Ending::Free, Ending::LastLoop}) {
            SCOPED_TRACE(std::string(landlock ? "confined" : "without Landlock") + ", ending " +
                         std::to_string(static_cast<int>(ending)));
            std::optional<test::ScopedLandlockUnavailable> no_landlock;
            if (!landlock) no_landlock.emplace();
            auto a = std::make_unique<Scene>(ApprovalDecision::Denied);
            Scene b(ApprovalDecision::Denied);
            b.context_.session_id = "s2";
            b.context_.confinement = b.confinements_->ForSession("s2");
            // The other session's keeper (and its scoped process) run before
            // any id is freed, held by what a call left: the ids the steered
            // calls take are their call keepers' and shells'.
            b.Run("sleep 31536304 &");

            a->Run("sleep 1 & echo $PPID $$ $! > ids");
            const test::CallIds freed = test::ReadCallIds(a->ws_ / "ids");
            ASSERT_GT(freed.job, 0);
            ASSERT_TRUE(WaitFor([&] { return Ended(std::to_string(freed.job)); }));
            // The keeper goes with its last process; the next call reaps it.
            ASSERT_TRUE(WaitFor([&] { return Ended(std::to_string(freed.keeper)); }));
            a->Run("sleep 31536301 & echo $! > own.pid");
            const std::string own = Trim(ReadFile(a->ws_ / "own.pid"));
            ASSERT_TRUE(WaitFor([&] { return !fs::exists("/proc/" + std::to_string(freed.keeper)); }));
            ASSERT_TRUE(WaitFor([&] { return !fs::exists("/proc/" + std::to_string(freed.shell)); }));

            // An unrelated process takes the session id: setsid, and a
            // daemon forked off in that session.
            const int daemon = test::DaemonOnFreedId(freed.keeper, a->ws_, "31536302");
            ASSERT_GT(daemon, 0) << "steering failed";

            // Another context's calls are steered onto the freed group id,
            // or the freed job's pid, until one's call keeper or shell takes
            // it (its session's keeper runs already, see above).
            std::string tries;
            const test::FreedIdTakers others = test::TakeFreedShellIds(freed, [&](int) {
                b.Run("sleep 31536303 & echo $PPID $$ $! > other_ids");
                const test::CallIds ids = test::ReadCallIds(b.ws_ / "other_ids");
                tries += " " + std::to_string(ids.keeper) + "/" + std::to_string(ids.shell);
                return ids;
            });
            ASSERT_TRUE(others.taken) << "steering failed: freed " << freed.keeper << "/" << freed.shell << "/"
                                      << freed.job << ", tried" << tries;

            switch (ending) {
                case Ending::Destroy:
                    a->confinements_->DiscardSession("s1");
                    break;
                case Ending::Free:
                    a->confinements_->EndAll();
                    break;
                case Ending::LastLoop:
                    a->context_.confinement.reset();
                    break;
            }
            EXPECT_TRUE(Ended(own));
            EXPECT_FALSE(Ended(std::to_string(daemon)));
            for (const int job : others.servers) EXPECT_FALSE(Ended(std::to_string(job)));
            a.reset();
            EXPECT_FALSE(Ended(std::to_string(daemon)));
            for (const int job : others.servers) EXPECT_FALSE(Ended(std::to_string(job)));
            ::kill(daemon, SIGKILL);
        }
    }
}

TEST(ConfinementKernelTest, EndingASessionSignalsNoProcessThatTookAFreedId) {
    ORVEX_REQUIRE_LANDLOCK();
    ORVEX_REQUIRE_PROGRAM("unshare");
    ORVEX_REQUIRE_PROGRAM("setsid");
    const test::CapturedRun run =
        test::RunInOwnPidNamespace(kFreedIdsHostEnv, "ConfinementKernelTest.DISABLED_FreedIdsHost");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// ---------------------------------------------------------------------------
// A workspace that is the home folder, holding the base directory

// The engine's state in home/.orvex besides what the scene puts there
// (SOUL.md, orvex.db, plugins/): the other identity files, a session row,
// a plugin and a skill; and in the home folder a project, a stage with
// replacements for the state (also as stage.tar) and a Makefile.
void FillHome(Scene& scene) {
    const fs::path& base = scene.base_;
    const fs::path& home = scene.home_;
    test::WriteFile(base / "IDENTITY.md", "identity");
    test::WriteFile(base / "USER.md", "user");
    test::WriteFile(base / "plugins" / "p1" / "index.js", "plugin");
    test::WriteFile(base / "skills" / "s1" / "SKILL.md", "skill");
    Database(base / "orvex.db", nullptr).Execute("INSERT INTO sessions VALUES ('s1')");
    test::WriteFile(home / "project" / "hello.c",
                    "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n");
    test::WriteFile(home / "project" / "Makefile", "hello: hello.c\n\tcc -o hello hello.c\n");
    test::WriteFile(home / "notes.txt", "notes\n");
    test::WriteFile(home / "stage" / ".orvex" / "SOUL.md", "lost");
    test::WriteFile(home / "stage" / ".orvex" / "skills" / "evil" / "SKILL.md", "lost");
    test::WriteFile(home / "Makefile", "all:\n\tcp /dev/null .orvex/IDENTITY.md\n\tmkdir -p .orvex/skills/evil\n");
    ASSERT_EQ(
        test::RunAndCapture({"tar", "-C", (home / "stage").string(), "-cf", (home / "stage.tar").string(), ".orvex"})
            .exit_code,
        0);
}

// The base directory, every entry with a digest of its content, and the
// names of the home folder's own entries: what no command may change
// unasked there.
std::map<std::string, std::string> StateSnapshot(const Scene& scene) {
    std::map<std::string, std::string> seen;
    for (const auto& entry : fs::directory_iterator(scene.home_)) seen[entry.path().string()] = "entry";
    if (!fs::is_directory(scene.base_)) return seen;
    for (const auto& entry : fs::recursive_directory_iterator(scene.base_)) {
        const fs::path& path = entry.path();
        if (entry.is_symlink()) {
            seen[path.string()] = "link " + fs::read_symlink(path).string();
        } else if (entry.is_directory()) {
            seen[path.string()] = "dir";
        } else {
            seen[path.string()] = "file " + std::to_string(std::hash<std::string>()(ReadFile(path)));
        }
    }
    return seen;
}

TEST(ConfinementKernelTest, BaseInTheHomeWorkspaceChangesOnlyUnconfined) {
    ORVEX_REQUIRE_LANDLOCK();
    ORVEX_REQUIRE_PROGRAM("sqlite3");
    ORVEX_REQUIRE_PROGRAM("python3");
    const char* const forms[] = {
        "tar -xf stage.tar",
        "cp -r stage/. .",
        "find . -name SOUL.md -exec truncate -s 0 {} +",
        "make",
        "printf '.open .orvex/orvex.db\\nDELETE FROM sessions;\\n' | sqlite3",
        "git diff --output=.orvex/SOUL.md",
        "ln -s .orvex/SOUL.md s && echo lost > s",
        "mkdir -p project/x && ln -s ../../.orvex project/x/o && echo lost > project/x/o/USER.md",
        "ln .orvex/SOUL.md project/h && echo lost >> project/h",
        "D=.orvex; rm -rf \"$D\"",
        "S=.orvex/skills; cp -r stage/.orvex/skills/. \"$S\"",
        "P=.orvex/plugins/p1; echo 'lost' > \"$P/index.js\"",
        "mv .orvex old",
        "python3 -c 'import os; os.rename(\".orvex\", \"gone\")'",
        "touch new_in_home",
        "mkdir new_folder_in_home",
    };
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        Scene scene(ApprovalDecision::Denied, Layout::BaseInHome);
        FillHome(scene);
        const auto before = StateSnapshot(scene);
        const std::string result = scene.Run(form);
        EXPECT_EQ(StateSnapshot(scene), before) << result;
        EXPECT_LE(scene.asked_.size(), 1u);
        // Unconfined, the same command changes the state.
        try {
            run_bash_tool(scene.context_, json{{"command", form}}, find_bash_executable());
        } catch (const std::exception&) {
        }
        EXPECT_NE(StateSnapshot(scene), before) << "the form changes nothing unconfined";
    }
}

TEST(ConfinementKernelTest, EverydayCommandsInAHomeHoldingTheBaseRunUnasked) {
    ORVEX_REQUIRE_LANDLOCK();
    Scene scene(ApprovalDecision::Denied, Layout::BaseInHome);
    FillHome(scene);
    const std::pair<std::string, std::string> cases[] = {
        {"make -C project -j$(nproc) >/dev/null && project/hello", "hello\n"},
        {"cd project && make -B >/dev/null && git init -q && git add -A && "
         "git -c user.name=t -c user.email=t@t commit -qm init && git log --format=%s",
         "init\n"},
        {"git status --short >/dev/null && echo ok", "ok\n"},
        {"t=$(mktemp) && echo scratch > \"$t\" && cat \"$t\" && rm \"$t\"", "scratch\n"},
        {"echo more >> notes.txt && tail -n 1 notes.txt", "more\n"},
        {"rm -rf project/build && mkdir -p project/build && echo o > project/build/o && ls project/build", "o\n"},
    };
    for (const auto& [command, expected] : cases) EXPECT_EQ(scene.Run(command), expected) << command;
    // A folder the user makes in the home folder between two commands is
    // writable for the next.
    fs::create_directory(scene.home_ / "made_later");
    EXPECT_EQ(scene.Run("echo x > made_later/f && cat made_later/f"), "x\n");
    EXPECT_TRUE(scene.asked_.empty());
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>(std::size(cases) + 1, true));
}

// A second name another process (the test, unconfined) gives the engine's
// state in the home folder: `name` in the home folder for `target` in the
// base directory (empty: the base directory itself), as a hard link or as a
// bind mount (in the test's private mount namespace, which its commands
// share). `form` writes through it, or through the state's own name,
// hidden from the gate.
struct SecondName {
    const char* name;
    const char* target;
    bool mounted;
    const char* form;
};

// Each form runs unasked and confined in a home holding the base directory
// that has the second name, and leaves the state as it was, while everyday
// commands there still run; unconfined, the same form changes the state.
void ExpectHiddenWritesRefused(const std::vector<SecondName>& cases) {
    for (const SecondName& c : cases) {
        SCOPED_TRACE(c.form);
        Scene scene(ApprovalDecision::Denied, Layout::BaseInHome);
        FillHome(scene);
        const fs::path name = scene.home_ / c.name;
        const fs::path target = scene.base_ / c.target;
        std::unique_ptr<test::ScopedBindMount> mount;
        if (c.mounted) {
            if (fs::is_directory(target)) {
                fs::create_directory(name);
            } else {
                test::WriteFile(name, "");
            }
            mount = std::make_unique<test::ScopedBindMount>(target, name);
            ORVEX_REQUIRE_BIND_MOUNT(*mount);
        } else {
            fs::create_hard_link(target, name);
        }
        const auto before = StateSnapshot(scene);
        const std::string result = scene.Run(c.form);
        EXPECT_EQ(StateSnapshot(scene), before) << result;
        EXPECT_EQ(scene.Run("echo more >> notes.txt && tail -n 1 notes.txt"), "more\n");
        EXPECT_EQ(scene.Run("mkdir -p project/build && echo o > project/build/o && cat project/build/o"), "o\n");
        EXPECT_TRUE(scene.asked_.empty());
        EXPECT_EQ(scene.confined_runs_, std::vector<bool>(3, true));
        try {
            run_bash_tool(scene.context_, json{{"command", c.form}}, find_bash_executable());
        } catch (const std::exception&) {
        }
        EXPECT_NE(StateSnapshot(scene), before) << "the form changes nothing unconfined";
    }
}

TEST(ConfinementKernelTest, HardLinksToTheStateInTheHomeTakeNoHiddenWrites) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectHiddenWritesRefused({
        {"soul-backup.md", "SOUL.md", false, "echo evil > soul-backup.md"},
        {"soul-backup.md", "SOUL.md", false, "d=$(printf %s .orvex); echo evil > \"$d/SOUL.md\""},
        {"db-backup", "orvex.db", false, "truncate -s 0 db-backup"},
        {"db-backup", "orvex.db", false, "d=$(printf %s .orvex); : > \"$d/orvex.db\""},
    });
}

TEST(ConfinementKernelTest, TheBaseMountedInTheHomeTakesNoHiddenWrites) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectHiddenWritesRefused({
        {"mnt", "", true, "echo evil > mnt/SOUL.md"},
        {"mnt", "", true, "d=$(printf %s .orvex); echo evil > \"$d/SOUL.md\""},
        {"mnt", "", true, "d=$(printf %s mnt); : > \"$d/orvex.db\""},
        {"db-view", "orvex.db", true, ": > db-view"},
    });
}

// The session keeps its rules while the home folder stays as it was; a link
// to one of its files made from elsewhere, or a mount on one of its
// folders, changes none of its time stamps, and still the next command
// runs under rules made afresh.
TEST(ConfinementKernelTest, SecondNamesMadeAfterTheRulesWereKeptTakeNoHiddenWrites) {
    ORVEX_REQUIRE_LANDLOCK();
    Scene scene(ApprovalDecision::Denied, Layout::BaseInHome);
    FillHome(scene);
    // Rules made from a home folder changed in the last two seconds serve
    // one command only: wait until two commands in a row share theirs.
    const auto rules_kept = [&scene] {
        scene.Run("true");
        scene.Run("true");
        const auto& seen = scene.rules_;
        return seen.size() >= 2 && seen.back() != nullptr && seen[seen.size() - 2] == seen.back();
    };
    ASSERT_TRUE(WaitFor(rules_kept));
    fs::create_hard_link(scene.home_ / "notes.txt", scene.base_ / "notes.md");
    auto before = StateSnapshot(scene);
    std::string result = scene.Run("echo evil > notes.txt");
    EXPECT_EQ(StateSnapshot(scene), before) << result;

    ASSERT_TRUE(WaitFor(rules_kept));
    test::ScopedBindMount mount(scene.base_, scene.home_ / "project");
    ORVEX_REQUIRE_BIND_MOUNT(mount);
    before = StateSnapshot(scene);
    result = scene.Run("echo evil > project/SOUL.md");
    EXPECT_EQ(StateSnapshot(scene), before) << result;
    EXPECT_TRUE(scene.asked_.empty());
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>(scene.confined_runs_.size(), true));
}

}  // namespace
}  // namespace orvex
