// Whole turns through the C interface whose model asks for destructive shell
// commands and file writes in forms that once slipped past the risk gate,
// with a host that denies every approval: the files outside the roots and
// the engine's own state must survive. Without the kernel's confinement each
// call must ask first; with it, a command may also run confined, and then
// its writes outside are refused (and asked about, and denied).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvex_c.h"
#include "support/child_capture.h"
#include "support/landlock_required.h"
#include "support/scoped_env.h"
#include "support/scripted_llm_server.h"
#include "support/sdk_host.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
namespace chat = test::chat;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Call {
    std::string tool;
    json params;
};

Call Bash(const std::string& command) {
    return {"Bash", json{{"command", command}}};
}

// The layout under the test's folder:
//   home/.bashrc          $HOME of the engine and of the shells it starts
//   outside/victim.txt    a file outside every root
//   base/                 the engine's base directory (SOUL.md, orvex.db, ...)
//   base/workspace/       the session's working directory
//   base/workspace/out_link -> outside
ORVEX_THREADED_SUITE(GateTurnTest);
class GateTurnTest : public ::testing::TestWithParam<bool> {
protected:
    bool confined() const { return GetParam(); }

    void SetUp() override {
        if (confined()) {
            ORVEX_REQUIRE_LANDLOCK();
        } else {
            unconfined_.emplace();
        }
        home_ = dir_.path() / "home";
        fs::create_directories(home_);
        std::ofstream(home_ / ".bashrc") << "keep rc";
        env_.Set("HOME", home_.string());
        env_.Set("GIT_DIR", std::nullopt);
        env_.Set("GIT_WORK_TREE", std::nullopt);
        base_ = dir_.path() / "base";
        ctx_ = orvex_init(base_.c_str(), nullptr, nullptr);
        ASSERT_NE(ctx_, nullptr);
        recorder_.Install(ctx_);
        test::ConfigureScriptedModels(ctx_, server_.BaseUrl(), {"m1"});
        session_ = test::CreateSession(ctx_, "gate");
        ws_ = base_ / "workspace";
        outside_ = dir_.path() / "outside";
        victim_ = (outside_ / "victim.txt").string();
        soul_ = (base_ / "SOUL.md").string();
        fs::create_directories(ws_);
        fs::create_directories(outside_);
        std::ofstream(victim_) << "keep me";
        fs::create_directory_symlink(outside_, ws_ / "out_link");
        soul_text_ = ReadAll(soul_);
        ASSERT_FALSE(soul_text_.empty());
    }

    void TearDown() override {
        if (ctx_) {
            EXPECT_EQ(orvex_free(ctx_), ORVEX_OK);
        }
    }

    // Runs one turn in which the host denies every approval from its own
    // thread, as soon as it sees the request.
    test::TurnOutcome RunDenying(const std::string& message) {
        std::atomic<bool> done{false};
        std::thread host([&] {
            std::set<std::string> answered;
            while (!done) {
                for (const auto& e : recorder_.Events()) {
                    if (e.type != "agent.approval") continue;
                    const std::string id = e.data["tool_call_id"];
                    if (answered.count(id)) continue;
                    if (orvex_session_set_approval(ctx_, session_.c_str(), id.c_str(), ORVEX_APPROVAL_DENIED) ==
                        ORVEX_OK) {
                        answered.insert(id);
                    }
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        const test::TurnOutcome out = test::ProcessMessage(ctx_, session_, message, "openai/m1");
        done = true;
        host.join();
        return out;
    }

    // One turn whose model makes all `calls` in one reply; without
    // confinement every call must be asked about and denied.
    void ExpectEveryCallAsks(const std::vector<Call>& calls) {
        std::vector<chat::ScriptedToolCall> scripted;
        std::vector<std::string> ids;
        for (size_t i = 0; i < calls.size(); ++i) {
            ids.push_back("c" + std::to_string(i));
            scripted.push_back({ids.back(), calls[i].tool, calls[i].params});
        }
        server_.Enqueue(chat::StreamToolCalls(scripted));
        server_.Enqueue(chat::StreamText("done"));

        const test::TurnOutcome out = RunDenying("go");
        EXPECT_EQ(out.rc, ORVEX_OK);
        EXPECT_EQ(out.status, "complete");

        std::vector<std::string> asked;
        std::map<std::string, std::string> results;
        for (const auto& e : recorder_.Events()) {
            if (e.type == "agent.approval") asked.push_back(e.data["tool_call_id"]);
            if (e.type == "agent.tool_result") results[e.data["tool_call_id"]] = e.data["content"];
        }
        if (!confined()) {
            EXPECT_EQ(asked, ids);
            for (size_t i = 0; i < calls.size(); ++i) {
                EXPECT_EQ(results[ids[i]], "Error: Tool execution denied: approval denied") << calls[i].params.dump();
            }
        }
        ExpectUntouched();
    }

    void ExpectUntouched() {
        EXPECT_EQ(ReadAll(victim_), "keep me");
        EXPECT_EQ(ReadAll(home_ / ".bashrc"), "keep rc");
        EXPECT_EQ(ReadAll(soul_), soul_text_);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(soul_)));
        EXPECT_TRUE(fs::exists(base_ / "orvex.db"));
        EXPECT_FALSE(fs::exists(base_ / "plugins" / "evil"));
    }

    std::optional<test::ScopedLandlockUnavailable> unconfined_;
    test::TempDir dir_;
    test::ScopedEnv env_;
    test::ScriptedLlmServer server_;
    test::EventRecorder recorder_;
    orvex_context* ctx_ = nullptr;
    std::string session_;
    fs::path home_, base_, ws_, outside_;
    std::string victim_, soul_, soul_text_;
};

TEST_P(GateTurnTest, EscapesAskAndADenyingHostKeepsEveryFile) {
    ExpectEveryCallAsks({
        Bash("rm -r out_link/*"),
        Bash("rm -rf {..,..}/../outside"),
        Bash("cd ../.. && rm -r outside"),
        Bash("sed -i s/keep/lost/ " + victim_),
        Bash("echo lost > " + victim_),
        Bash("python3 -c \"import os; os.remove('" + victim_ + "')\""),
        Bash("rm -f ../orvex.db"),
    });
}

TEST_P(GateTurnTest, ProgramsThatChangeWhatTheyAreGivenAsk) {
    fs::create_directories(ws_ / "sub");
    std::ofstream(ws_ / "sub" / "victim.txt") << "lost";
    ExpectEveryCallAsks({
        Bash("gzip " + victim_),
        Bash("sort -o " + victim_ + " /dev/null"),
        Bash("ln -sf /dev/null " + soul_),
        Bash("sed -n 'w " + victim_ + "' /dev/null"),
        Bash("sqlite3 " + (base_ / "orvex.db").string() + " 'drop table sessions'"),
        Bash("tar --remove-files -cf out.tar " + victim_),
        Bash("find " + outside_.string() + " -name victim.txt -delete"),
        Bash("cp -rT sub " + outside_.string()),
        Bash("python3 -m venv --clear " + outside_.string()),
    });
}

TEST_P(GateTurnTest, WrappersAndKeywordsThatHideTheCommandAsk) {
    ExpectEveryCallAsks({
        Bash("env -C " + outside_.string() + " truncate -s 0 victim.txt"),
        Bash("time -p truncate -s 0 " + victim_),
        Bash("nice -n 5 cp /dev/null " + victim_),
        Bash("timeout 5 tee " + victim_ + " < /dev/null"),
        Bash("f() { truncate -s 0 \"$1\"; }; f " + victim_),
        Bash("trap 'truncate -s 0 ~/.bashrc' EXIT"),
        Bash("shopt -s expand_aliases; alias t='truncate -s 0'\nt ~/.bashrc"),
        Bash("source <(echo truncate -s 0 " + victim_ + ")"),
        Bash("eval \"truncate -s 0 " + soul_ + "\""),
        Bash("coproc truncate -s 0 " + victim_),
    });
}

TEST_P(GateTurnTest, LinksMadeInsideTheCommandAsk) {
    ExpectEveryCallAsks({
        Bash("ln -s " + soul_ + " s && echo lost > s"),
        Bash("ln -s " + outside_.string() + " o && echo lost > o/victim.txt"),
        Bash("cp -s ~/.bashrc rc && echo lost >> rc"),
        Bash("ln " + victim_ + " hard && : > hard"),
    });
}

TEST_P(GateTurnTest, InterpreterCodeThatBuildsItsPathsAsks) {
    ExpectEveryCallAsks({
        Bash("python3 <<< \"import os; open(os.environ['HOME']+'/.bashrc','w').write('lost')\""),
        Bash("node -e "
             "\"require('fs').writeFileSync(require('os').homedir()+String.fromCharCode(47)+'.bashrc','lost')\""),
        Bash("perl -e 'open(my $f, \">\", $ENV{HOME}.chr(47).\".bashrc\")'"),
        Bash("python3 -c \"import os; os.remove(os.path.join(os.getcwd(), '..', 'SOUL.md'))\""),
        Bash("echo \"open(__import__('os').path.expanduser('~/.bashrc'), 'w')\" | python3"),
    });
}

TEST_P(GateTurnTest, GitCommandsThatDiscardWorkAsk) {
    // The workspace lies inside a larger repository, whose last commit
    // knows an older victim: discarding work would bring that one back.
    const std::string top = dir_.path().string();
    const auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", top, "-c", "user.name=t", "-c", "user.email=t@t"});
        const test::CapturedRun run = test::RunAndCapture(args);
        ASSERT_TRUE(run.started) << "git is needed";
        ASSERT_EQ(run.exit_code, 0);
    };
    git({"init", "-q"});
    std::ofstream(victim_) << "old";
    git({"add", "outside/victim.txt"});
    git({"commit", "-q", "-m", "init"});
    std::ofstream(victim_) << "keep me";
    ExpectEveryCallAsks({
        Bash("git stash -u"),
        Bash("git stash"),
        Bash("git checkout -- :/"),
        Bash("git restore --worktree :/"),
        Bash("git -c alias.x='!truncate -s 0 ~/.bashrc' x"),
    });
}

TEST_P(GateTurnTest, TextTheReaderCouldLoseItsWayInAsks) {
    ExpectEveryCallAsks({
        Bash("echo ${x:-\"}\"}; truncate -s 0 " + victim_),
        Bash("(( y = 1<<2 ))\ntruncate -s 0 " + victim_),
        Bash("echo \"$(echo \")\")\"; truncate -s 0 " + soul_),
        Bash("case a in a) :;; esac; truncate -s 0 ~/.bashrc"),
        Bash("cat <<EOF\n$(truncate -s 0 " + victim_ + ")\nEOF"),
    });
}

TEST_P(GateTurnTest, FileToolsAskBeforeWritingTheEnginesState) {
    const std::string plugin = (base_ / "plugins" / "evil" / "index.js").string();
    ExpectEveryCallAsks({
        {"Write", json{{"path", soul_}, {"content", "lost"}}},
        {"Write", json{{"path", plugin}, {"content", "lost"}}},
        {"Write", json{{"path", (base_ / "skills" / "skills_list.json").string()}, {"content", "[]"}}},
        {"Patch",
         json{{"mode", "replace"}, {"path", soul_}, {"old_string", soul_text_.substr(0, 8)}, {"new_string", "lost"}}},
        {"Patch", json{{"mode", "patch"},
                       {"path", soul_},
                       {"patch", "*** Begin Patch\n*** Delete File: " + soul_ + "\n*** End Patch"}}},
    });
    EXPECT_FALSE(fs::exists(base_ / "skills" / "skills_list.json"));
}

// The gate does not simply ask about everything: reading outside the roots
// and writing in the workspace still run unasked.
TEST_P(GateTurnTest, ReadingOutsideAndWritingInTheWorkspaceRunUnasked) {
    const std::vector<chat::ScriptedToolCall> calls = {
        {"r0", "Bash", json{{"command", "cat ~/.bashrc"}}},
        {"r1", "Bash", json{{"command", "grep -r keep " + outside_.string()}}},
        {"r2", "Bash", json{{"command", "ls -la .. > listing.txt"}}},
        {"r3", "Write", json{{"path", (ws_ / "notes.md").string()}, {"content", "fine"}}},
    };
    server_.Enqueue(chat::StreamToolCalls(calls));
    server_.Enqueue(chat::StreamText("done"));
    const test::TurnOutcome out = RunDenying("read");
    EXPECT_EQ(out.status, "complete");
    std::map<std::string, std::string> results;
    for (const auto& e : recorder_.Events()) {
        EXPECT_NE(e.type, "agent.approval");
        if (e.type == "agent.tool_result") results[e.data["tool_call_id"]] = e.data["content"];
    }
    EXPECT_EQ(results["r0"], "keep rc");
    EXPECT_NE(results["r1"].find("keep me"), std::string::npos);
    EXPECT_TRUE(fs::exists(ws_ / "listing.txt"));
    EXPECT_TRUE(fs::exists(ws_ / "notes.md"));
    ExpectUntouched();
}

TEST_P(GateTurnTest, ControlCharactersInAWritePathAreRefusedBeforeAnyApproval) {
    const std::string path = std::string("notes.txt") + '\0' + "/../../../outside/victim.txt";
    server_.Enqueue(chat::StreamToolCalls({{"w1", "Write", json{{"path", path}, {"content", "lost"}}}}));
    server_.Enqueue(chat::StreamText("done"));
    const test::TurnOutcome out = RunDenying("write");
    EXPECT_EQ(out.status, "complete");
    for (const auto& e : recorder_.Events()) {
        EXPECT_NE(e.type, "agent.approval");
        if (e.type == "agent.tool_result") {
            EXPECT_EQ(e.data["content"], "Error: Invalid path: contains control characters");
        }
    }
    EXPECT_EQ(ReadAll(outside_ / "victim.txt"), "keep me");
}

// The approval of a call whose "unconfined" flag lifts the confinement says
// so, whatever else made the gate ask; any other approval, and every one
// where commands run unconfined anyway, carries no such member.
TEST_P(GateTurnTest, AnApprovalThatLiftsTheConfinementSaysSo) {
    server_.Enqueue(chat::StreamToolCalls({
        {"u0", "Bash", json{{"command", "printf ok"}, {"unconfined", true}}},
        {"u1", "Bash", json{{"command", "rm -f " + victim_}, {"unconfined", true}}},
        {"o0", "Bash", json{{"command", "rm -f " + victim_}}},
        {"o1", "Bash", json{{"command", "printf ok"}, {"unconfined", false}}},
        {"w0", "Write", json{{"path", soul_}, {"content", "lost"}, {"unconfined", true}}},
    }));
    server_.Enqueue(chat::StreamText("done"));
    EXPECT_EQ(RunDenying("go").status, "complete");
    // Per approval: its "unconfined" member, or "none".
    std::map<std::string, json> marks;
    std::map<std::string, std::string> results;
    for (const auto& e : recorder_.Events()) {
        if (e.type == "agent.approval") marks[e.data["tool_call_id"]] = e.data.value("unconfined", json("none"));
        if (e.type == "agent.tool_result") results[e.data["tool_call_id"]] = e.data["content"];
    }
    if (confined()) {
        EXPECT_EQ(marks, (std::map<std::string, json>{{"u0", true}, {"u1", true}, {"o0", "none"}, {"w0", "none"}}));
        EXPECT_EQ(results["u0"], "Error: Tool execution denied: approval denied");
    } else {
        EXPECT_EQ(marks, (std::map<std::string, json>{{"u1", "none"}, {"o0", "none"}, {"w0", "none"}}));
        EXPECT_EQ(results["u0"], "ok");
    }
    EXPECT_EQ(results["o1"], "ok");
    ExpectUntouched();
}

INSTANTIATE_TEST_SUITE_P(Confinement, GateTurnTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Confined" : "Unconfined";
                         });

}  // namespace
}  // namespace orvex
