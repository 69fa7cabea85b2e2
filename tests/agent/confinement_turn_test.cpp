// Commands that run unasked are confined wherever the newer library runs
// them: a session's turns, its subagents and automation runs. A script in
// the workspace that writes outside it (what no reading of the command can
// see) is refused by the kernel, once and without a question, and the model
// is told where; a call the model makes with "unconfined" asks the host.
// Each session's private temporary folder goes with the session or the
// context.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvex_c.h"
#include "support/landlock_required.h"
#include "support/scripted_llm_server.h"
#include "support/sdk_host.h"
#include "support/temp_dir.h"
#include "support/write_file.h"
#include "gate/refused_writes.h"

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
            result.find(std::string("Permission denied\n") + kRefusedWritesNoteHead + "'" + victim_.string() + "'. "),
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

}  // namespace
}  // namespace orvex
