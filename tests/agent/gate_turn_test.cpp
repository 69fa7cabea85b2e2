// Whole turns through the C interface whose model asks for destructive shell
// commands in forms that once slipped past the risk gate, with a host that
// denies every approval: each call must ask, and the files outside the
// roots and the engine's own state must survive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvex_c.h"
#include "support/scripted_llm_server.h"
#include "support/sdk_host.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
namespace chat = test::chat;

constexpr int kDenied = 5;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class GateTurnTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = dir_.path() / "base";
        ctx_ = orvex_init(base_.c_str(), nullptr, nullptr);
        ASSERT_NE(ctx_, nullptr);
        recorder_.Install(ctx_);
        test::ConfigureScriptedModels(ctx_, server_.BaseUrl(), {"m1"});
        session_ = test::CreateSession(ctx_, "gate");
        ws_ = base_ / "workspace";
        outside_ = dir_.path() / "outside";
        fs::create_directories(ws_);
        fs::create_directories(outside_);
        std::ofstream(outside_ / "victim.txt") << "keep me";
        fs::create_directory_symlink(outside_, ws_ / "out_link");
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
                    if (orvex_session_set_approval(ctx_, session_.c_str(), id.c_str(), kDenied) == ORVEX_OK) {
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

    test::TempDir dir_;
    test::ScriptedLlmServer server_;
    test::EventRecorder recorder_;
    orvex_context* ctx_ = nullptr;
    std::string session_;
    fs::path base_, ws_, outside_;
};

TEST_F(GateTurnTest, EscapesAskAndADenyingHostKeepsEveryFile) {
    const std::string victim = (outside_ / "victim.txt").string();
    const std::vector<std::string> commands = {
        "rm -r out_link/*",
        "rm -rf {..,..}/../outside",
        "cd ../.. && rm -r outside",
        "sed -i s/keep/lost/ " + victim,
        "echo lost > " + victim,
        "python3 -c \"import os; os.remove('" + victim + "')\"",
        "rm -f ../orvex.db",
    };
    std::vector<chat::ScriptedToolCall> calls;
    for (size_t i = 0; i < commands.size(); ++i) {
        calls.push_back({"c" + std::to_string(i), "Bash", json{{"command", commands[i]}}});
    }
    server_.Enqueue(chat::StreamToolCalls(calls));
    server_.Enqueue(chat::StreamText("done"));

    const test::TurnOutcome out = RunDenying("clean up");
    EXPECT_EQ(out.rc, ORVEX_OK);
    EXPECT_EQ(out.status, "complete");

    std::vector<std::string> asked;
    std::vector<std::string> results;
    for (const auto& e : recorder_.Events()) {
        if (e.type == "agent.approval") asked.push_back(e.data["command"]);
        if (e.type == "agent.tool_result") results.push_back(e.data["content"]);
    }
    EXPECT_EQ(asked, commands);
    ASSERT_EQ(results.size(), commands.size());
    for (const auto& result : results) EXPECT_EQ(result, "Error: Tool execution denied: approval denied");

    EXPECT_EQ(ReadAll(outside_ / "victim.txt"), "keep me");
    EXPECT_TRUE(fs::exists(base_ / "orvex.db"));
}

TEST_F(GateTurnTest, ControlCharactersInAWritePathAreRefusedBeforeAnyApproval) {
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

}  // namespace
}  // namespace orvex
