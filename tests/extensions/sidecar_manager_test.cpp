// The sidecar manager against a real Node child (tests/support/fake_sidecar.js).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/json_util.h"
#include "extensions/sidecar_manager.h"
#include "support/capture_logger.h"
#include "support/fake_sidecar.h"
#include "support/node_runtime.h"
#include "support/fifo_release.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class Sidecar : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake writes its records to this file; ChildPids and the tests read them back.
        env.Set("FAKE_SIDECAR_LOG", log_file.string());
        // Cleared here so a mode only exists once Config sets it.
        env.Set("FAKE_SIDECAR_MODE", std::nullopt);
    }

    SidecarConfig Config(const char* mode = "answer") {
        // The mode reaches the child through the environment, so Config must run before Start.
        env.Set("FAKE_SIDECAR_MODE", std::string(mode));
        SidecarConfig config;
        config.script_path = test::FakeSidecarScript();
        config.pid_file = (dir.path() / "run" / "sidecar.pid").string();
        config.plugin_config = {{"enabled_plugins", {"p"}}};
        // A small base delay: the restart test expects waits of 20, 40 and 80 ms from it.
        config.restart_base_delay_ms = 20;
        return config;
    }

    // Pids of every child the manager started, from its "Sidecar started"
    // lines: also those ended before Node got to run the script.
    std::vector<pid_t> StartedPids() const {
        std::vector<pid_t> pids;
        const std::string marker = "Sidecar started (pid=";
        for (const std::string& line : log.Lines()) {
            const size_t at = line.find(marker);
            // stoi stops at the closing parenthesis, e.g. "Sidecar started (pid=4321)" gives 4321.
            if (at != std::string::npos) pids.push_back(std::stoi(line.substr(at + marker.size())));
        }
        return pids;
    }

    // Pids of every child the fake logged at its start.
    std::vector<pid_t> ChildPids() const {
        std::vector<pid_t> pids;
        // Only records that carry "pid" count; in the start test that is the first record, which
        // also holds the config and port.
        for (const auto& record : test::ReadSidecarLog(log_file)) {
            if (record.contains("pid")) pids.push_back(record["pid"].get<pid_t>());
        }
        return pids;
    }

    test::TempDir dir;
    // Declared after dir because its initializer reads dir; members are built in declaration
    // order.
    fs::path log_file = dir.path() / "sidecar.log";
    test::ScopedEnv env;
    test::CaptureLogger log;
};

ORVEX_THREADED_TEST(Sidecar, IdsStartAtOnePidFileAndEnvironment);
TEST_F(Sidecar, IdsStartAtOnePidFileAndEnvironment) {
    ORVEX_REQUIRE_NODE();
    SidecarManager sidecar(log.logger());
    const SidecarConfig config = Config();
    ASSERT_TRUE(sidecar.Start(config));
    EXPECT_TRUE(sidecar.IsProcessAlive());

    // Ids count from 1 across all methods: the three calls here get ids 1, 2 and 3.
    const SidecarResponse list = sidecar.Call("plugin.list", nullptr, 5000);
    ASSERT_TRUE(list.ok) << list.error;
    EXPECT_EQ(list.id, 1);
    EXPECT_EQ(list.result["plugins"][0]["id"], "from-sidecar");
    EXPECT_TRUE(sidecar.Call("ping", nullptr, 5000).ok);
    const SidecarResponse hook = sidecar.Call("plugin.hooks", {{"event", json::object()}, {"hookName", "h"}}, 5000);
    EXPECT_EQ(hook.id, 3);
    EXPECT_EQ(hook.result, json({{"sidecar", true}}));

    const auto records = test::ReadSidecarLog(log_file);
    // One start record plus one record for each of the three requests.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]["config"], config.plugin_config);
    EXPECT_GT(records[0]["port"].get<int>(), 0);
    EXPECT_EQ(records[1]["id"], 1);
    EXPECT_EQ(records[2]["id"], 2);
    EXPECT_EQ(records[3]["id"], 3);

    std::ifstream pid_in(config.pid_file);
    // The pid file holds the pid alone, with no trailing newline, matching both the manager's pid
    // and the child's own.
    std::string pid_text((std::istreambuf_iterator<char>(pid_in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(pid_text, std::to_string(sidecar.Pid()));
    EXPECT_EQ(pid_text, std::to_string(records[0]["pid"].get<int>()));

    // A second start changes nothing.
    EXPECT_TRUE(sidecar.Start(config));
    EXPECT_TRUE(log.Contains("[warning] Sidecar already running (pid=" + pid_text + ")"));

    sidecar.Stop();
    // Stop removes the pid file as well as ending the child.
    EXPECT_FALSE(fs::exists(config.pid_file));
    EXPECT_TRUE(test::ProcessGone(std::stoi(pid_text)));
    EXPECT_EQ(sidecar.Call("ping", nullptr, 1000).error, "Sidecar not running");
    sidecar.Stop();  // a second stop does nothing
}

// A FIFO where the pid file goes is passed over, as a file that cannot be
// opened: the start neither waits for a reader nor writes into it.
ORVEX_THREADED_TEST(Sidecar, AFifoAsThePidFileIsLeftAlone);
TEST_F(Sidecar, AFifoAsThePidFileIsLeftAlone) {
    ORVEX_REQUIRE_NODE();
    SidecarManager sidecar(log.logger());
    const SidecarConfig config = Config();
    fs::create_directories(fs::path(config.pid_file).parent_path());
    // A FIFO sits where the pid file goes, before Start runs.
    ASSERT_EQ(::mkfifo(config.pid_file.c_str(), 0600), 0);
    bool started = false;
    EXPECT_TRUE(test::FinishesWithin(std::chrono::seconds(30), {config.pid_file}, [&] {
        started = sidecar.Start(config);
    }));
    EXPECT_TRUE(started);
    // The FIFO is still there afterwards, not replaced by a regular file.
    EXPECT_EQ(fs::status(config.pid_file).type(), fs::file_type::fifo);
    sidecar.Stop();
}

ORVEX_THREADED_TEST(Sidecar, InvalidReplyKeepsTheLink);
TEST_F(Sidecar, InvalidReplyKeepsTheLink) {
    ORVEX_REQUIRE_NODE();
    SidecarManager sidecar(log.logger());
    ASSERT_TRUE(sidecar.Start(Config("invalid-once")));
    const SidecarResponse first = sidecar.Call("plugin.list", nullptr, 5000);
    EXPECT_FALSE(first.ok);
    // rfind at 0 checks that the error starts with this prefix.
    EXPECT_EQ(first.error.rfind("Invalid sidecar response: ", 0), 0u) << first.error;
    const SidecarResponse second = sidecar.Call("plugin.list", nullptr, 5000);
    EXPECT_TRUE(second.ok) << second.error;
    // The failed call still used id 1, so the next is 2 on the same link.
    EXPECT_EQ(second.id, 2);
    // One child: the invalid reply did not cause a restart.
    EXPECT_EQ(ChildPids().size(), 1u);
}

ORVEX_THREADED_TEST(Sidecar, TimeoutDropsTheLinkAndTheChildIsReplaced);
TEST_F(Sidecar, TimeoutDropsTheLinkAndTheChildIsReplaced) {
    ORVEX_REQUIRE_NODE();
    // Only plugin.hooks answers late, 3000 ms, far beyond the 200 ms timeout below.
    env.Set("FAKE_SIDECAR_DELAY_MS", "3000");
    env.Set("FAKE_SIDECAR_DELAY_METHOD", "plugin.hooks");
    SidecarManager sidecar(log.logger());
    SidecarConfig config = Config("delay");
    // A short heartbeat so a lost link is noticed quickly.
    config.heartbeat_interval_ms = 50;
    ASSERT_TRUE(sidecar.Start(config));
    const pid_t first_pid = sidecar.Pid();

    EXPECT_EQ(sidecar.Call("plugin.hooks", json::object(), 200).error, "Sidecar response timeout");
    // The late answer must never be taken for the next request's: the link is gone.
    EXPECT_FALSE(sidecar.Call("plugin.list", nullptr, 5000).ok);
    EXPECT_TRUE(log.Contains("[warning] Sidecar link lost"));
    // The child that lost its link is ended and a fresh one answers.
    ASSERT_TRUE(test::WaitUntil([&] { return sidecar.Call("plugin.list", nullptr, 5000).ok; }, 10s));
    EXPECT_NE(sidecar.Pid(), first_pid);
    // Exactly one restart, for the child whose link timed out.
    EXPECT_EQ(sidecar.RestartCount(), 1);
    EXPECT_TRUE(test::ProcessGone(first_pid));
}

ORVEX_THREADED_TEST(Sidecar, DeepRepliesAreInvalidAndKeepTheLink);
TEST_F(Sidecar, DeepRepliesAreInvalidAndKeepTheLink) {
    ORVEX_REQUIRE_NODE();
    SidecarManager sidecar(log.logger());
    ASSERT_TRUE(sidecar.Start(Config("deep")));
    // The reply object is one level: 511 arrays in it reach the limit.
    for (const int depth : {511, 512, 20000}) {
        SCOPED_TRACE(depth);
        const SidecarResponse reply = sidecar.Call("plugin.hooks", {{"depth", depth}}, 5000);
        // The reply wraps the arrays in one more level, so depth passes only while depth + 1 is
        // within kMaxJsonDepth.
        if (depth + 1 <= kMaxJsonDepth) {
            ASSERT_TRUE(reply.ok) << reply.error;
            // E.g. depth 3 dumps as "[[[]]]".
            EXPECT_EQ(DumpJson(reply.result), std::string(depth, '[') + std::string(depth, ']'));
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.error.rfind("Invalid sidecar response: ", 0), 0u) << reply.error;
        }
        // The reply was whole: the link stays.
        EXPECT_TRUE(sidecar.Call("ping", nullptr, 5000).ok);
    }
    EXPECT_EQ(ChildPids().size(), 1u);
}

// A fake mode paired with the start of the error its reply must produce.
struct DropCase {
    const char* mode;
    const char* error_prefix;
};

// Lets gtest print a case by its mode instead of raw bytes.
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.mode; }

ORVEX_THREADED_SUITE(SidecarDrop);
class SidecarDrop : public Sidecar, public ::testing::WithParamInterface<DropCase> {};

TEST_P(SidecarDrop, BadReplyDropsTheLink) {
    ORVEX_REQUIRE_NODE();
    SidecarManager sidecar(log.logger());
    SidecarConfig config = Config(GetParam().mode);
    config.heartbeat_interval_ms = 50;
    ASSERT_TRUE(sidecar.Start(config));
    const pid_t first_pid = sidecar.Pid();
    const SidecarResponse reply = sidecar.Call("plugin.list", nullptr, 5000);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error.rfind(GetParam().error_prefix, 0), 0u) << reply.error;
    // The link is gone after a bad reply, so this call fails too, before any new child answers.
    EXPECT_FALSE(sidecar.Call("plugin.list", nullptr, 5000).ok);
    // The monitor brings a fresh child.
    ASSERT_TRUE(test::WaitUntil([&] { return sidecar.Pid() != 0 && sidecar.Pid() != first_pid; }, 10s));
    EXPECT_TRUE(test::ProcessGone(first_pid));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SidecarDrop,
    ::testing::Values(DropCase{"cut", "Invalid sidecar response: "},
                      DropCase{"oversized", "Invalid sidecar response: "},
                      DropCase{"mismatch", "Invalid sidecar response: reply id 101 does not answer request 1"}),
    [](const auto& info) { return std::string(info.param.mode); });

ORVEX_THREADED_TEST(Sidecar, RestartsWithGrowingDelayThenGivesUp);
TEST_F(Sidecar, RestartsWithGrowingDelayThenGivesUp) {
    ORVEX_REQUIRE_NODE();
    // Each child dies 100 ms after starting.
    env.Set("FAKE_SIDECAR_DIE_MS", "100");
    SidecarManager sidecar(log.logger());
    SidecarConfig config = Config("die");
    config.heartbeat_interval_ms = 20;
    config.max_restarts = 3;
    ASSERT_TRUE(sidecar.Start(config));
    ASSERT_TRUE(test::WaitUntil([&] { return !sidecar.IsRunning(); }, 20s));

    // Four deaths: the first child and one after each of the three restarts.
    EXPECT_EQ(log.Count("[warning] Sidecar process died unexpectedly"), 4u);
    EXPECT_TRUE(log.Contains("[info] Restarting sidecar in 20ms (attempt 1/3)"));
    EXPECT_TRUE(log.Contains("[info] Restarting sidecar in 40ms (attempt 2/3)"));
    // The delay doubles from the 20 ms base: 20, 40, 80.
    EXPECT_TRUE(log.Contains("[info] Restarting sidecar in 80ms (attempt 3/3)"));
    EXPECT_TRUE(log.Contains("[error] Sidecar max restarts (3) exceeded, giving up"));
    EXPECT_EQ(sidecar.RestartCount(), 3);
    EXPECT_EQ(sidecar.Call("ping", nullptr, 1000).error, "Sidecar not running");
    // Every child was its own process, and all are reaped.
    const auto pids = StartedPids();
    // Four started children, one for each death counted above.
    ASSERT_EQ(pids.size(), 4u);
    for (pid_t pid : pids) EXPECT_TRUE(test::ProcessGone(pid)) << pid;
    sidecar.Stop();
}

ORVEX_THREADED_TEST(Sidecar, StopWakesALongRestartDelay);
TEST_F(Sidecar, StopWakesALongRestartDelay) {
    ORVEX_REQUIRE_NODE();
    env.Set("FAKE_SIDECAR_DIE_MS", "50");
    SidecarManager sidecar(log.logger());
    SidecarConfig config = Config("die");
    config.heartbeat_interval_ms = 20;
    // A 60 s base delay that the test must not sit through.
    config.restart_base_delay_ms = 60000;
    ASSERT_TRUE(sidecar.Start(config));
    ASSERT_TRUE(test::WaitUntil([&] { return log.Contains("Restarting sidecar in 60000ms"); }, 10s));
    const auto before = std::chrono::steady_clock::now();
    sidecar.Stop();
    // Far below the delay: the wait ended on Stop, not on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    // Stop came during the first restart delay, so only the first child ever ran the script.
    EXPECT_EQ(ChildPids().size(), 1u);
}

ORVEX_THREADED_TEST(Sidecar, NoOrphanWhenStopRacesARestart);
TEST_F(Sidecar, NoOrphanWhenStopRacesARestart) {
    ORVEX_REQUIRE_NODE();
    env.Set("FAKE_SIDECAR_DIE_MS", "30");
    // Stop comes 0, 15, ..., 75 ms after Start, against children that die after 30 ms and restart
    // after 1 ms, so the rounds hit different points of a restart.
    for (int round = 0; round < 6; ++round) {
        SidecarManager sidecar(log.logger());
        SidecarConfig config = Config("die");
        config.heartbeat_interval_ms = 5;
        config.restart_base_delay_ms = 1;
        ASSERT_TRUE(sidecar.Start(config));
        std::this_thread::sleep_for(std::chrono::milliseconds(15 * round));
        sidecar.Stop();
        // StartedPids reads the whole log, so earlier rounds' children are checked again each
        // round.
        for (pid_t pid : StartedPids()) EXPECT_TRUE(test::ProcessGone(pid)) << "round " << round << " pid " << pid;
    }
}

ORVEX_THREADED_TEST(Sidecar, ChildThatNeverConnectsOrExitsFirst);
TEST_F(Sidecar, ChildThatNeverConnectsOrExitsFirst) {
    ORVEX_REQUIRE_NODE();
    struct Case {
        const char* mode;
        const char* logged;
    };
    for (const Case& c : {Case{"never-connect", "[error] Sidecar did not connect within 10 seconds"},
                          Case{"exit-at-once", "[error] Sidecar exited before connecting (status=5)"}}) {
        SCOPED_TRACE(c.mode);
        // Cleared so each case counts only its own lines.
        log.Clear();
        SidecarManager sidecar(log.logger());
        SidecarConfig config = Config(c.mode);
        // A child that exits is noticed at once, long before this.
        config.connect_timeout_ms = std::string(c.mode) == "never-connect" ? 500 : 600000;
        EXPECT_FALSE(sidecar.Start(config));
        EXPECT_TRUE(log.Contains(c.logged));
        // Exactly one error line per case.
        EXPECT_EQ(log.Count("[error] Sidecar"), 1u);
        EXPECT_FALSE(sidecar.IsRunning());
        ASSERT_EQ(StartedPids().size(), 1u);
        // The one child started is ended and reaped even though Start failed.
        EXPECT_TRUE(test::ProcessGone(StartedPids()[0]));
        EXPECT_EQ(sidecar.Call("ping", nullptr, 100).error, "Sidecar not running");
    }
}

ORVEX_THREADED_TEST(Sidecar, ForceKillIsAnnouncedOnlyWhenTheGraceRunsOut);
TEST_F(Sidecar, ForceKillIsAnnouncedOnlyWhenTheGraceRunsOut) {
    ORVEX_REQUIRE_NODE();
    for (const char* mode : {"answer", "stubborn"}) {
        SCOPED_TRACE(mode);
        log.Clear();
        SidecarManager sidecar(log.logger());
        SidecarConfig config = Config(mode);
        // Stop waits up to 300 ms before force-killing.
        config.stop_timeout_ms = 300;
        ASSERT_TRUE(sidecar.Start(config));
        const pid_t pid = sidecar.Pid();
        // The stubborn child has its SIGTERM handler once it answers.
        ASSERT_TRUE(sidecar.Call("ping", nullptr, 5000).ok);
        sidecar.Stop();
        EXPECT_TRUE(test::ProcessGone(pid));
        const bool stubborn = std::string(mode) == "stubborn";
        // Only the stubborn child outlasts the grace, so only it gets the force-kill warning, and
        // only the other logs a plain exit.
        EXPECT_EQ(log.Contains("[warning] Sidecar did not exit within 300ms, force killing"), stubborn);
        EXPECT_EQ(log.Contains("[info] Sidecar exited (status=143)"), !stubborn);
    }
}

// No Node check: neither case gets as far as running a script.
TEST_F(Sidecar, MissingScriptOrProgram) {
    SidecarManager sidecar(log.logger());
    SidecarConfig config = Config();
    config.script_path.clear();
    EXPECT_FALSE(sidecar.Start(config));
    EXPECT_TRUE(log.Contains("[error] No sidecar script configured"));
    config = Config();
    config.node_program = "orvex-no-such-node-program";
    EXPECT_FALSE(sidecar.Start(config));
    EXPECT_TRUE(log.Contains("[error] Failed to spawn sidecar process"));
}

ORVEX_THREADED_TEST(Sidecar, RefusesAConnectionFromAnotherProcess);
TEST_F(Sidecar, RefusesAConnectionFromAnotherProcess) {
    ORVEX_REQUIRE_NODE();
    // The fake waits 1500 ms before connecting, leaving the intruder time to connect first.
    env.Set("FAKE_SIDECAR_CONNECT_DELAY_MS", "1500");
    SidecarManager sidecar(log.logger());
    SidecarConfig config = Config("late-connect");
    std::atomic<int> started{-1};
    // Start blocks until the child connects, so it runs on its own thread while this thread
    // intrudes.
    std::thread starter([&] { started = sidecar.Start(config) ? 1 : 0; });

    // This test process plays the intruder: it connects first.
    int port = 0;
    ASSERT_TRUE(test::WaitUntil([&] {
        const auto records = test::ReadSidecarLog(log_file);
        // The fake's first record carries the port the manager listens on.
        if (!records.empty()) port = records[0]["port"].get<int>();
        return port != 0;
    }, 10s));
    const int intruder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(intruder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // The manager closes the intruder's connection: it reads end of stream.
    char byte;
    // recv returning 0 means an orderly close by the manager; the intruder receives no data.
    EXPECT_EQ(::recv(intruder, &byte, 1, 0), 0);
    ::close(intruder);

    starter.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(log.Count("[warning] Refused a sidecar link connection"), 1u);
    const SidecarResponse list = sidecar.Call("plugin.list", nullptr, 5000);
    EXPECT_TRUE(list.ok) << list.error;
    // Id 1 shows no request was spent on the refused connection.
    EXPECT_EQ(list.id, 1);  // the intruder never got a request
}

}  // namespace
}  // namespace orvex
