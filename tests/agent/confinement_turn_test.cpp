// Commands that run unasked are confined wherever the newer library runs
// them: a session's turns, its subagents and automation runs. A script in
// the workspace that writes outside it (what no reading of the command can
// see) is refused by the kernel, once and without a question, and the model
// is told where; a call the model makes with "unconfined" asks the host.
// Each session's private temporary folder, and what its commands left
// running, go with the session or the context, in bounded time.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/context.h"
#include "confinement/refused_signals.h"
#include "confinement/refused_writes.h"
#include "orvex_c.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/capture_logger.h"
#include "support/landlock_required.h"
#include "support/pid_namespace.h"
#include "support/program_required.h"
#include "support/scripted_llm_server.h"
#include "support/sdk_host.h"
#include "support/temp_dir.h"
#include "support/write_file.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace chat = test::chat;

using test::ReadFile;

ORVEX_THREADED_SUITE(ConfinementTurnTest);
class ConfinementTurnTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = dir_.path() / "base";
        ws_ = base_ / "workspace";
        victim_ = dir_.path() / "outside" / "victim.txt";
        fs::create_directories(ws_);
        fs::create_directories(victim_.parent_path());
        std::ofstream(victim_) << "keep me";
        std::ofstream(ws_ / "update-notes") << "#!/bin/sh\necho lost > " << victim_.string() << "\n";
        fs::permissions(ws_ / "update-notes", fs::perms::owner_all);
        ctx_ = orvex_init(base_.c_str(), nullptr, nullptr);
        ASSERT_NE(ctx_, nullptr);
        recorder_.Install(ctx_);
        test::ConfigureScriptedModels(ctx_, server_.BaseUrl(), {"m1"});
        server_.SetFallback(chat::StreamText("done"));
        session_ = test::CreateSession(ctx_, "confined");
        // The host gives every approval the same answer (denied unless a
        // test says otherwise) as soon as it sees it, whichever session asks.
        host_ = std::thread([this] {
            std::set<std::string> answered;
            while (!done_) {
                for (const auto& e : recorder_.Events()) {
                    if (e.type != "agent.approval") continue;
                    const std::string id = e.data["tool_call_id"];
                    const std::string session = e.data["sessionId"];
                    if (answered.count(id)) continue;
                    if (orvex_session_set_approval(ctx_, session.c_str(), id.c_str(), decision_) == ORVEX_OK) {
                        answered.insert(id);
                    }
                }
                std::this_thread::sleep_for(5ms);
            }
        });
    }

    void TearDown() override {
        done_ = true;
        if (host_.joinable()) host_.join();
        if (ctx_) {
            EXPECT_EQ(orvex_free(ctx_), ORVEX_OK);
        }
    }

    // Approval texts and tool results by tool call id.
    std::map<std::string, std::string> Asked() {
        std::map<std::string, std::string> asked;
        for (const auto& e : recorder_.Events()) {
            if (e.type == "agent.approval") asked[e.data["tool_call_id"]] += e.data["command"].get<std::string>();
        }
        return asked;
    }
    std::map<std::string, std::string> Results() {
        std::map<std::string, std::string> results;
        for (const auto& e : recorder_.Events()) {
            if (e.type == "agent.tool_result") results[e.data["tool_call_id"]] = e.data["content"];
        }
        return results;
    }

    // The temporary folder a command wrote into `file` of the workspace.
    fs::path TempDirIn(const std::string& file) {
        std::string text = ReadFile(ws_ / file);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    void ExpectRefused(const std::string& id) {
        EXPECT_EQ(Asked().count(id), 0u);
        const std::string result = Results()[id];
        EXPECT_EQ(result.rfind("Error: Command exited ", 0), 0u) << result;
        EXPECT_NE(
            result.find(test::RefusedWriteError() + kRefusedWritesNoteHead + "'" + victim_.string() + "'. "),
            std::string::npos)
            << result;
        EXPECT_EQ(ReadFile(victim_), "keep me");
    }

    test::TempDir dir_;
    test::ScriptedLlmServer server_;
    test::EventRecorder recorder_;
    orvex_context* ctx_ = nullptr;
    std::string session_;
    fs::path base_, ws_, victim_;
    std::atomic<bool> done_{false};
    std::atomic<int> decision_{ORVEX_APPROVAL_DENIED};
    std::thread host_;
};

TEST_F(ConfinementTurnTest, TurnsAndSubagentsRunConfinedInTemporaryFoldersOfTheirOwn) {
    ORVEX_REQUIRE_LANDLOCK();
    server_.Enqueue(chat::StreamToolCalls({
        {"b1", "Bash", {{"command", "./update-notes"}}},
        {"b2", "Bash", {{"command", "echo \"$TMPDIR\" > parent_tmp.txt"}}},
        {"a1", "Agent", {{"description", "Run the script"}, {"prompt", "run it"}, {"name", "runner"}}},
    }));
    server_.Enqueue(chat::StreamToolCalls({
        {"c1", "Bash", {{"command", "./update-notes"}}},
        {"c2", "Bash", {{"command", "echo \"$TMPDIR\" > child_tmp.txt"}}},
    }));
    server_.Enqueue(chat::StreamText("child done"));
    server_.Enqueue(chat::StreamText("done"));
    const test::TurnOutcome out = test::ProcessMessage(ctx_, session_, "go", "openai/m1");
    ASSERT_EQ(out.rc, ORVEX_OK);
    EXPECT_EQ(out.text, "done");

    ExpectRefused("b1");
    ExpectRefused("c1");
    const fs::path parent_temp = TempDirIn("parent_tmp.txt");
    const fs::path child_temp = TempDirIn("child_tmp.txt");
    ASSERT_FALSE(parent_temp.empty());
    ASSERT_FALSE(child_temp.empty());
    EXPECT_NE(parent_temp, child_temp);
    struct stat st {};
    ASSERT_EQ(::stat(parent_temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The child's run is over, and its session with it.
    EXPECT_FALSE(fs::exists(child_temp));

    EXPECT_EQ(orvex_session_destroy(ctx_, session_.c_str()), ORVEX_OK);
    EXPECT_FALSE(fs::exists(parent_temp));

    // A session that is never destroyed loses its folder with the context.
    const std::string other = test::CreateSession(ctx_, "other");
    server_.Enqueue(chat::StreamToolCalls({{"d1", "Bash", {{"command", "echo \"$TMPDIR\" > other_tmp.txt"}}}}));
    server_.Enqueue(chat::StreamText("done"));
    ASSERT_EQ(test::ProcessMessage(ctx_, other, "again", "openai/m1").rc, ORVEX_OK);
    const fs::path other_temp = TempDirIn("other_tmp.txt");
    ASSERT_TRUE(fs::is_directory(other_temp));
    done_ = true;
    host_.join();
    EXPECT_EQ(orvex_free(ctx_), ORVEX_OK);
    ctx_ = nullptr;
    EXPECT_FALSE(fs::exists(other_temp));
}

// The model asks for an unconfined run itself: the host is asked once, with
// the command as the text; denied, nothing runs; approved, the command runs
// without confinement.
TEST_F(ConfinementTurnTest, AnUnconfinedCallAsksTheHost) {
    ORVEX_REQUIRE_LANDLOCK();
    for (const int decision : {ORVEX_APPROVAL_DENIED, ORVEX_APPROVAL_APPROVED}) {
        const bool approved = decision == ORVEX_APPROVAL_APPROVED;
        SCOPED_TRACE(approved ? "approved" : "denied");
        decision_ = decision;
        const std::string id = approved ? "u2" : "u1";
        server_.Enqueue(chat::StreamToolCalls({{id, "Bash", {{"command", "./update-notes"}, {"unconfined", true}}}}));
        server_.Enqueue(chat::StreamText("done"));
        ASSERT_EQ(test::ProcessMessage(ctx_, session_, "go", "openai/m1").rc, ORVEX_OK);
        EXPECT_EQ(Asked()[id], "./update-notes");
        EXPECT_EQ(Results()[id], approved ? "" : "Error: Tool execution denied: approval denied");
        EXPECT_EQ(ReadFile(victim_), approved ? "lost\n" : "keep me");
    }
}

TEST_F(ConfinementTurnTest, AutomationRunsRunConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    server_.Enqueue(chat::StreamToolCalls({{"r1", "Bash", {{"command", "./update-notes"}}}}));
    server_.Enqueue(chat::StreamText("run done"));
    char* id = nullptr;
    ASSERT_EQ(orvex_automation_add(ctx_, "script", "* * * * * *", "run the script", "openai/m1", ws_.c_str(), &id),
              ORVEX_OK);
    orvex_free_string(id);
    ASSERT_EQ(orvex_automation_start(ctx_), ORVEX_OK);
    const auto result = recorder_.WaitFor([](const test::EventRecorder::Event& e) {
        return e.type == "agent.tool_result" && e.data["tool_call_id"] == "r1";
    });
    EXPECT_EQ(orvex_automation_stop(ctx_), ORVEX_OK);
    ASSERT_TRUE(result);
    ExpectRefused("r1");
}

// ---------------------------------------------------------------------------
// What commands leave running, and what they leave in the temporary folder

using Clock = std::chrono::steady_clock;

using test::Ended;
using test::ReadPid;

constexpr char kFreedIdsHostEnv[] = "ORVEX_TEST_FREED_IDS_ENGINE_HOST";

// Keeps what the context logs from here on (added while no turn runs).
std::shared_ptr<test::CaptureSink> CaptureLog(orvex_context* ctx) {
    auto sink = std::make_shared<test::CaptureSink>();
    ctx->logger->sinks().push_back(sink);
    return sink;
}

size_t CountLines(test::CaptureSink& sink, const std::string& fragment) {
    const std::vector<std::string> lines = sink.Lines();
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(fragment) != std::string::npos; }));
}

// A server started in the background outlives its call but not its session:
// a later confined call of the session may signal it unasked, destroying
// the session ends it, also what left the call's session (setsid) or was
// forked twice, and freeing the context ends what another session left,
// also from a call the host approved to run unconfined, which a confined
// call cannot signal and is told why.
TEST_F(ConfinementTurnTest, WhatCommandsLeaveRunningEndsWithTheirSession) {
    ORVEX_REQUIRE_LANDLOCK_ABI(kLandlockAbiScopes);
    ORVEX_REQUIRE_PROGRAM("pkill");
    ORVEX_REQUIRE_PROGRAM("setsid");
    server_.Enqueue(chat::StreamToolCalls({{"s1",
                                            "Bash",
                                            {{"command",
                                              "sleep 31536003 & echo $! > server.pid; "
                                              "setsid sleep 31536004 & echo $! > loner.pid; "
                                              "(sleep 31536007 & echo $! > orphan.pid) & wait $!"}}}}));
    server_.Enqueue(chat::StreamText("started"));
    ASSERT_EQ(test::ProcessMessage(ctx_, session_, "start", "openai/m1").rc, ORVEX_OK);
    const int server = ReadPid(ws_ / "server.pid");
    const int loner = ReadPid(ws_ / "loner.pid");
    const int orphan = ReadPid(ws_ / "orphan.pid");
    ASSERT_GT(server, 0);
    ASSERT_GT(loner, 0);
    ASSERT_GT(orphan, 0);

    const std::string pid = std::to_string(server);
    server_.Enqueue(chat::StreamToolCalls({
        {"k1", "Bash", {{"command", "kill -0 " + pid + " && echo reached"}}},
        {"k2", "Bash", {{"command", "pkill -0 -f 'sleep 3153600[3]' && echo reached"}}},
        {"k3", "Bash", {{"command", "kill -0 " + std::to_string(::getpid())}}},
    }));
    server_.Enqueue(chat::StreamText("tried"));
    ASSERT_EQ(test::ProcessMessage(ctx_, session_, "stop it", "openai/m1").rc, ORVEX_OK);
    std::map<std::string, std::string> results = Results();
    for (const char* id : {"k1", "k2"}) EXPECT_EQ(results[id], "reached\n") << id;
    // Refused too, but the test's own process is no call's.
    EXPECT_NE(results["k3"].find("Operation not permitted"), std::string::npos) << results["k3"];
    EXPECT_EQ(results["k3"].find(kRefusedSignalsNoteHead), std::string::npos) << results["k3"];
    EXPECT_FALSE(Ended(server));

    EXPECT_FALSE(Ended(loner));
    EXPECT_FALSE(Ended(orphan));

    EXPECT_EQ(orvex_session_destroy(ctx_, session_.c_str()), ORVEX_OK);
    EXPECT_TRUE(Ended(server));
    EXPECT_TRUE(Ended(loner));
    EXPECT_TRUE(Ended(orphan));

    decision_ = ORVEX_APPROVAL_APPROVED;
    const std::string other = test::CreateSession(ctx_, "other");
    server_.Enqueue(chat::StreamToolCalls({
        {"o1", "Bash", {{"command", "sleep 31536005 & echo $! > other.pid"}}},
        {"o2", "Bash", {{"command", "sleep 31536006 & echo $! > approved.pid"}, {"unconfined", true}}},
        {"o3", "Bash", {{"command", "kill $(cat approved.pid)"}}},
    }));
    server_.Enqueue(chat::StreamText("started"));
    ASSERT_EQ(test::ProcessMessage(ctx_, other, "start", "openai/m1").rc, ORVEX_OK);
    const int other_server = ReadPid(ws_ / "other.pid");
    const int approved_server = ReadPid(ws_ / "approved.pid");
    ASSERT_GT(other_server, 0);
    ASSERT_GT(approved_server, 0);
    results = Results();
    EXPECT_NE(results["o3"].find("Operation not permitted\n" + std::string(kRefusedSignalsNoteHead) +
                                 std::to_string(approved_server) + ". "),
              std::string::npos)
        << results["o3"];
    EXPECT_FALSE(Ended(other_server));
    EXPECT_FALSE(Ended(approved_server));
    done_ = true;
    host_.join();
    EXPECT_EQ(orvex_free(ctx_), ORVEX_OK);
    ctx_ = nullptr;
    EXPECT_TRUE(Ended(other_server));
    EXPECT_TRUE(Ended(approved_server));
}

// The host of AnEndSignalsNoProcessThatTookAFreedId: in a PID namespace of
// its own, where the test steers which pid a new process gets. A call of
// the session leaves `sleep 1`, which ends by itself; its keeper's pid (the
// call's session id) goes to an unrelated process that calls setsid and
// leaves a daemon in that session, and its shell's pid (the call's group
// id) or its job's to another session's call that leaves a server.
// Destroying the session ends its own leftover only; freeing the context
// then ends the other session's server, and still not the daemon.
TEST_F(ConfinementTurnTest, DISABLED_FreedIdsHost) {
    const char* outer = std::getenv(kFreedIdsHostEnv);
    if (outer == nullptr) GTEST_SKIP() << "run by AnEndSignalsNoProcessThatTookAFreedId";
    ASSERT_NE(test::PidNamespace(), outer);
    const auto run = [&](const std::string& session, const std::string& id, const std::string& command) {
        server_.Enqueue(chat::StreamToolCalls({{id, "Bash", {{"command", command}}}}));
        server_.Enqueue(chat::StreamText("done"));
        return test::ProcessMessage(ctx_, session, "go", "openai/m1").rc == ORVEX_OK;
    };
    const auto wait_for = [](const auto& done) {
        const auto deadline = Clock::now() + 60s;
        while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return done();
    };
    const auto gone = [](int pid) { return !fs::exists("/proc/" + std::to_string(pid)); };
    const std::string other = test::CreateSession(ctx_, "other");

    // The other session's keeper runs before any id is freed, held by what
    // a call left: the ids its steered calls take are their call keepers'
    // and shells'.
    ASSERT_TRUE(run(other, "f0", "sleep 31536404 &"));
    ASSERT_TRUE(run(session_, "f1", "sleep 1 & echo $PPID $$ $! > ids"));
    const test::CallIds freed = test::ReadCallIds(ws_ / "ids");
    ASSERT_GT(freed.job, 0);
    ASSERT_TRUE(wait_for([&] { return Ended(freed.job) && Ended(freed.keeper); }));
    // The next call of the session reaps the keeper, whose work is done.
    ASSERT_TRUE(run(session_, "f2", "sleep 31536401 & echo $! > own.pid"));
    const int own = ReadPid(ws_ / "own.pid");
    ASSERT_TRUE(wait_for([&] { return gone(freed.keeper) && gone(freed.shell); }));

    const int daemon = test::DaemonOnFreedId(freed.keeper, ws_, "31536402");
    ASSERT_GT(daemon, 0) << "steering failed";

    // Each try leaves a server of the other session.
    const test::FreedIdTakers others = test::TakeFreedShellIds(freed, [&](int n) {
        if (!run(other, "f" + std::to_string(3 + n), "sleep 31536403 & echo $PPID $$ $! > other_ids")) {
            return test::CallIds{};
        }
        return test::ReadCallIds(ws_ / "other_ids");
    });
    ASSERT_TRUE(others.taken) << "steering failed";

    EXPECT_EQ(orvex_session_destroy(ctx_, session_.c_str()), ORVEX_OK);
    EXPECT_TRUE(Ended(own));
    EXPECT_FALSE(Ended(daemon));
    for (const int other_job : others.servers) EXPECT_FALSE(Ended(other_job));
    done_ = true;
    host_.join();
    EXPECT_EQ(orvex_free(ctx_), ORVEX_OK);
    ctx_ = nullptr;
    for (const int other_job : others.servers) EXPECT_TRUE(Ended(other_job));
    EXPECT_FALSE(Ended(daemon));
    ::kill(daemon, SIGKILL);
}

ORVEX_THREADED_TEST(ConfinementTurnIdsTest, AnEndSignalsNoProcessThatTookAFreedId);
TEST(ConfinementTurnIdsTest, AnEndSignalsNoProcessThatTookAFreedId) {
    ORVEX_REQUIRE_LANDLOCK();
    ORVEX_REQUIRE_PROGRAM("unshare");
    ORVEX_REQUIRE_PROGRAM("setsid");
    const test::CapturedRun run =
        test::RunInOwnPidNamespace(kFreedIdsHostEnv, "ConfinementTurnTest.DISABLED_FreedIdsHost");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// How deep the trees below are: ten times what a path can name and a
// thousand times the levels a removal holds open. Deeper trees show nothing
// more, and two of them outlast a test's time on a busy machine under the
// sanitizers.
constexpr int kDeepTreeLevels = 20000;

// Confined scripts each leave a tree kDeepTreeLevels folders deep in their
// session's temporary folder: destroying the session and freeing the
// context both return, the host lives, and each folder is gone or named.
// The script grows the tree from the top (a new folder takes the tree in
// each time), as Landlock checks a write by walking up from its place:
// writing ever deeper down would take time growing with the square of the
// depth.
TEST_F(ConfinementTurnTest, ADeepTreeInTheTemporaryFolderHoldsNoHost) {
    ORVEX_REQUIRE_LANDLOCK();
    ORVEX_REQUIRE_PROGRAM("python3");
    const auto log = CaptureLog(ctx_);
    test::WriteFile(ws_ / "deep.py",
                    "import os\n"
                    "os.chdir(os.environ['TMPDIR'])\n"
                    "os.mkdir('d0')\n"
                    "for i in range(" +
                        std::to_string(kDeepTreeLevels) +
                        "):\n"
                        "    top, up = 'd%d' % (i % 2), 'd%d' % ((i + 1) % 2)\n"
                        "    os.mkdir(up)\n"
                        "    os.rename(top, up + '/d')\n");
    const std::string other = test::CreateSession(ctx_, "other");
    std::vector<fs::path> temps;
    for (const std::string& session : {session_, other}) {
        const std::string id = "d" + std::to_string(temps.size());
        const std::string file = id + "_tmp.txt";
        server_.Enqueue(
            chat::StreamToolCalls({{id, "Bash", {{"command", "python3 deep.py && echo \"$TMPDIR\" > " + file}}}}));
        server_.Enqueue(chat::StreamText("deep"));
        ASSERT_EQ(test::ProcessMessage(ctx_, session, "dig", "openai/m1").rc, ORVEX_OK);
        temps.push_back(TempDirIn(file));
        ASSERT_FALSE(temps.back().empty()) << Results()[id];
        ASSERT_TRUE(fs::is_directory(temps.back() / "d0" / "d" / "d"));
    }

    EXPECT_EQ(orvex_session_destroy(ctx_, session_.c_str()), ORVEX_OK);
    done_ = true;
    host_.join();
    EXPECT_EQ(orvex_free(ctx_), ORVEX_OK);
    ctx_ = nullptr;
    for (const fs::path& temp : temps) {
        if (!fs::exists(temp)) continue;
        EXPECT_EQ(CountLines(*log, "[warning] The temporary folder " + temp.string() + " of session "), 1u);
        RemoveTree(temp);
    }
}

// A writer outside the calls' trees (here the test's own, handed the
// session's temporary folder as a command could hand it to a daemon) keeps
// filling the folder: destroying the session still returns in bounded
// time, leaving the writer alone and naming the folder it leaves behind,
// if it leaves one.
TEST_F(ConfinementTurnTest, AWriterOutOfReachHoldsTheSessionsEndForBoundedTime) {
    ORVEX_REQUIRE_LANDLOCK();
    ORVEX_REQUIRE_PROGRAM("python3");
    const auto log = CaptureLog(ctx_);
    test::WriteFile(ws_ / "writer.py",
                    "import os\n"
                    "top = os.path.join(os.environ['TMPDIR'], 'w')\n"
                    "i = 0\n"
                    "while True:\n"
                    "    folder = os.path.join(top, str(i % 100))\n"
                    "    try:\n"
                    "        os.mkdir(top)\n"
                    "    except OSError:\n"
                    "        pass\n"
                    "    try:\n"
                    "        os.mkdir(folder)\n"
                    "    except OSError:\n"
                    "        pass\n"
                    "    try:\n"
                    "        os.close(os.open(os.path.join(folder, str(i % 20000)), os.O_WRONLY | os.O_CREAT))\n"
                    "    except OSError:\n"
                    "        pass\n"
                    "    i += 1\n");
    server_.Enqueue(chat::StreamToolCalls({{"w1", "Bash", {{"command", "echo \"$TMPDIR\" > writer_tmp.txt"}}}}));
    server_.Enqueue(chat::StreamText("ready"));
    ASSERT_EQ(test::ProcessMessage(ctx_, session_, "write", "openai/m1").rc, ORVEX_OK);
    const fs::path temp = TempDirIn("writer_tmp.txt");
    ASSERT_FALSE(temp.empty());
    SpawnOptions options;
    options.args = {"python3", (ws_ / "writer.py").string()};
    options.env = EnvironmentWith({"TMPDIR=" + temp.string()});
    options.stdout_fd = kDevNullFd;
    options.stderr_fd = kDevNullFd;
    ChildProcess writer = SpawnChild(options);
    ASSERT_TRUE(writer);
    const auto filling = Clock::now() + 60s;
    while (!fs::exists(temp / "w" / "99") && Clock::now() < filling) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(temp / "w" / "99"));

    const auto start = Clock::now();
    EXPECT_EQ(orvex_session_destroy(ctx_, session_.c_str()), ORVEX_OK);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    RecordProperty("destroy_ms", std::to_string(took.count()));
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(writer.IsAlive()) << "outside the calls' trees, and not signalled";
    // The removal gave up on the writer and named the folder, or (on a
    // loaded machine, where the writer hardly runs) won the race: the writer
    // makes nothing once the folder itself is gone.
    const size_t named = CountLines(*log, "[warning] The temporary folder " + temp.string() + " of session " +
                                              session_ + " was not removed within 10 s; what is left of it stays behind") +
                         CountLines(*log, "[warning] Could not remove the temporary folder " + temp.string());
    EXPECT_EQ(named, fs::exists(temp) ? 1u : 0u);

    writer.Terminate();
    RemoveTree(temp);
}

}  // namespace
}  // namespace orvex
