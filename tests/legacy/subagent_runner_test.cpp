// Older subagents through the real runner: an older agent over a real
// session-key store, its turns against the scripted chat-completions server,
// the SpawnSubagent tool in the agent's registry and the manager in between.
#include "legacy/subagent_runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "legacy/agent.h"
#include "legacy/prompt_builder.h"
#include "legacy/session_key_store.h"
#include "legacy/spawn_subagent_tool.h"
#include "legacy/subagent_manager.h"
#include "legacy/turn_policy.h"
#include "providers/provider_registry.h"
#include "support/capture_logger.h"
#include "support/scripted_llm_server.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"
#include "tools/tool_registry.h"

namespace orvex::legacy {
namespace {

using json = nlohmann::json;
using test::ScriptedReply;
namespace chat = test::chat;

ORVEX_THREADED_SUITE(SubagentRunnerTest);
// The fixture wires one agent, its session store, its tool registry and a subagent manager
// together, so that a parent turn calling SpawnSubagent reaches the runner built below, which runs
// the child's turn on the same agent and store.
class SubagentRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        workspace_ = dir_.path() / "workspace";
        std::filesystem::create_directories(workspace_);
        providers_ = std::make_shared<ProviderRegistry>(log_.logger());
        providers_->RegisterBuiltinFactories();
        // The provider entry points at the scripted server's base URL, so every "openai/m1"
        // request in these tests is answered from the server's queue and recorded there.
        providers_->UpsertProvider(test::ScriptedProviderEntry(server_.BaseUrl()));

        tools_ = std::make_shared<ToolRegistry>(log_.logger(), dir_.path() / "base");
        auto policy = std::make_shared<EnginePolicy>();
        ApplyOlderTurnLoop(*policy);
        store_ = std::make_shared<SessionManager>(dir_.path() / "agents" / "main" / "sessions", log_.logger(),
                                                  workspace_.string());
        agent_ = std::make_shared<Agent>(AgentConfig{"main", false, false, 100, 20, 100000}, nullptr, tools_,
                                         log_.logger(), policy);
        agent_->SetProviderRegistry(providers_);
        agent_->SetSessionManager(store_);

        prompts_ = std::make_shared<PromptBuilder>(dir_.path());
        manager_ = std::make_shared<SubagentManager>(log_.logger());
        // The context's tables hold the agent; the runner only looks it up.
        manager_->SetRunner(MakeSubagentRunner(
            [this](const std::string& agent_id) {
                // Only "main" resolves; any other id gets an empty target, which the runner
                // reports as "Session manager not found for agent: <id>", as the third test shows
                // with the same lookup.
                return agent_id == "main" ? SubagentTarget{agent_, store_} : SubagentTarget{};
            },
            prompts_));
        // The canceller is what lets StopSession on the parent reach the manager's runs; the
        // threaded test depends on it.
        agent_->SetSubagentCanceller(MakeSubagentCanceller(manager_));
        // This puts SpawnSubagent into the agent's registry, bound to this manager.
        RegisterAgentTools(*tools_, manager_);

        // Children() matches sessions against this key, so only sessions spawned directly from
        // this parent count.
        parent_ = store_->CreateSession("agent:main:chat", "chat", workspace_).sessionKey;
    }

    // The user line is stored first, then one streamed turn runs; since the spawn waits for the
    // child's turn, every request of the child is recorded by the time this returns. Events are
    // dropped.
    void ParentTurn(const std::string& message) {
        store_->AppendText(parent_, "user", message);
        agent_->ProcessMessageStream(parent_, message, {}, "", "openai/m1", [](const AgentEvent&) {});
    }

    // The content of the tool message of a recorded request.
    static std::string ToolResultOf(const test::RecordedRequest& request) {
        // Takes the first tool message of the request body; an empty string means the request
        // carried no tool result.
        const json body = request.Json();
        for (const json& message : body["messages"]) {
            if (message["role"] == "tool") return message["content"];
        }
        return {};
    }

    // A grandchild names its own parent, not parent_, so it never appears here; ListSessions()
    // counts it.
    std::vector<SessionEntry> Children() {
        std::vector<SessionEntry> out;
        for (const SessionEntry& entry : store_->ListSessions()) {
            if (entry.parentSessionKey == parent_) out.push_back(entry);
        }
        return out;
    }

    test::TempDir dir_;
    std::filesystem::path workspace_;
    test::CaptureLogger log_;
    test::ScriptedLlmServer server_;
    std::shared_ptr<ProviderRegistry> providers_;
    std::shared_ptr<ToolRegistry> tools_;
    std::shared_ptr<SessionManager> store_;
    std::shared_ptr<Agent> agent_;
    std::shared_ptr<PromptBuilder> prompts_;
    std::shared_ptr<SubagentManager> manager_;
    std::string parent_;
};

TEST_F(SubagentRunnerTest, TheChildsTurnAnswersTheParentsSpawn) {
    // Three replies, taken in request order: the parent's streamed tool call, then the child's
    // answer as a plain JSON completion rather than a stream, then the parent's closing text once
    // it sees the tool result.
    server_.Enqueue(chat::StreamToolCalls({{"call_1", "SpawnSubagent", {{"task", "Count the files"}}}}));
    server_.Enqueue(ScriptedReply::Json(chat::Completion("There are 3 files.")));
    server_.Enqueue(chat::StreamText("Done."));
    ParentTurn("Ask a helper");

    const auto requests = server_.Requests();
    // Request 0 is the parent's first call, 1 is the child's only call, 2 is the parent's call
    // carrying the spawn result.
    ASSERT_EQ(requests.size(), 3u);
    // The child's turn: its own session key, the full system prompt with the
    // subagent text after it, the task in the user text.
    const std::vector<SessionEntry> children = Children();
    ASSERT_EQ(children.size(), 1u);
    const SessionEntry& child = children[0];
    EXPECT_EQ(child.displayName, "Count the files");
    EXPECT_EQ(child.workspaceDir, workspace_.string());
    EXPECT_EQ(requests[1].Header("X-SESSION-KEY"), child.sessionKey);
    const json child_messages = requests[1].Json()["messages"];
    // Only a system and a user message: the child starts with no history of its own.
    ASSERT_EQ(child_messages.size(), 2u);
    // Compared as exact text, so the join is fixed: two newlines, then the depth line and the task
    // after the unchanged system prompt.
    EXPECT_EQ(child_messages[0]["content"].get<std::string>(),
              prompts_->BuildSystemPrompt(workspace_) +
                  "\n\nYou are a subagent (depth 1/5). Your task: Count the files");
    const std::string user_text = child_messages[1]["content"];
    EXPECT_NE(user_text.find("Count the files"), std::string::npos);

    // The parent's tool result names the accepted run, whose record holds
    // the child's answer.
    const json result = json::parse(ToolResultOf(requests[2]));
    EXPECT_EQ(result["status"], "accepted");
    EXPECT_EQ(result["mode"], "run");
    EXPECT_EQ(result["child_session_key"], child.sessionKey);
    // The run is already completed when the parent's turn returns, so in "run" mode the spawn
    // waits for the child's answer.
    const SubagentRun run = manager_->FindRun(result["run_id"]);
    EXPECT_EQ(run.status, kSubagentCompleted);
    EXPECT_EQ(run.result, "There are 3 files.");
    EXPECT_EQ(run.label, "Count the files");

    // The child's transcript holds its turn's answer (its task came as the
    // turn's user text, not as a line of its own).
    const auto history = store_->LoadHistory(child.sessionKey, 0);
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().message->GetTextContent(), "There are 3 files.");
}

TEST_F(SubagentRunnerTest, ANestedSpawnBeyondTheDepthIsRefused) {
    // With a limit of 1 the outer child is at depth 1, so its own spawn would be depth 2 and is
    // refused.
    manager_->Configure({{"maxDepth", 1}});
    server_.Enqueue(chat::StreamToolCalls({{"call_1", "SpawnSubagent", {{"task", "outer"}}}}));
    server_.Enqueue(ScriptedReply::Json(
        chat::Completion("", {{"call_2", "SpawnSubagent", {{"task", "inner"}}}}, "tool_calls")));
    server_.Enqueue(ScriptedReply::Json(chat::Completion("outer done")));
    server_.Enqueue(chat::StreamText("Done."));
    ParentTurn("Go");

    const auto requests = server_.Requests();
    // Requests: parent spawns, outer child spawns, outer child again with the refusal as its tool
    // result, parent with the outer's accepted result.
    ASSERT_EQ(requests.size(), 4u);
    // Compared as raw text, so key order and spacing of the refusal JSON matter here.
    EXPECT_EQ(ToolResultOf(requests[2]), R"({"error":"Max spawn depth (1) exceeded","mode":"run","status":"forbidden"})");
    const json outer = json::parse(ToolResultOf(requests[3]));
    EXPECT_EQ(outer["status"], "accepted");
    EXPECT_EQ(manager_->FindRun(outer["run_id"]).result, "outer done");
    EXPECT_EQ(Children().size(), 1u);
    // Two sessions: the parent and the outer child.
    EXPECT_EQ(store_->ListSessions().size(), 2u);  // no grandchild session
    EXPECT_EQ(log_.Count("[warning] Spawn rejected: Max spawn depth (1) exceeded"), 1u);
}

TEST_F(SubagentRunnerTest, FailuresOfTheRunnerNameTheirCause) {
    const std::string child = "agent:main:subagent:0123456789abcdef";
    struct Case {
        std::string child_key, parent_key, error;
    };
    // In order: a key without the agent prefix, an agent the lookup does not know, an empty parent
    // key, and a parent absent from the store.
    const Case cases[] = {
        {"main:subagent:x", parent_, "Invalid session key format: main:subagent:x"},
        {"agent:work:subagent:0123456789abcdef", parent_, "Session manager not found for agent: work"},
        {child, "", "parent_session_key is required for subagent runs"},
        {child, "agent:main:missing", "Parent session not found: agent:main:missing"},
    };
    const auto find = [this](const std::string& agent_id) {
        return agent_id == "main" ? SubagentTarget{agent_, store_} : SubagentTarget{};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        try {
            run_subagent_session(find, *prompts_, c.child_key, "task", "openai/m1", "", c.parent_key);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_FALSE(store_->GetSession(child));
    }

    // A store without an agent: the child session is made, then the run fails.
    const auto no_agent = [this](const std::string&) { return SubagentTarget{nullptr, store_}; };
    try {
        run_subagent_session(no_agent, *prompts_, child, "task", "openai/m1", "", parent_);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Agent not found: main");
    }
    EXPECT_TRUE(store_->GetSession(child));

    // Through the manager a failure is a result with no run id.
    SpawnParams params;
    params.task = "t";
    params.agent_id = "main";
    const SpawnResult result = manager_->Spawn(params, "agent:main:gone");
    EXPECT_EQ(result.status, kSpawnError);
    EXPECT_EQ(result.error, "Parent session not found: agent:main:gone");
    EXPECT_TRUE(result.run_id.empty());
    EXPECT_TRUE(result.child_session_key.empty());
}

// The host stops the parent while the child's turn waits in a tool: the
// run is cancelled, the child's session is stopped with it, and both turns
// end without asking the model again.
TEST_F(SubagentRunnerTest, ThreadedStopOfTheParentStopsTheChild) {
    std::mutex mu;
    std::condition_variable cv;
    // Two flags for a handshake: waiting is set by the tool, release by the test.
    bool waiting = false, release = false;
    // The Wait tool tells the test the child's turn is inside it, then blocks that turn until
    // release is set.
    tools_->Register("Wait", "Waits for the test", {{"type", "object"}}, [&](const ToolContext&, const json&) {
        std::unique_lock<std::mutex> lock(mu);
        waiting = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return std::string("waited");
    });
    server_.Enqueue(chat::StreamToolCalls({{"call_1", "SpawnSubagent", {{"task", "slow"}}}}));
    server_.Enqueue(ScriptedReply::Json(chat::Completion("", {{"call_2", "Wait", json::object()}}, "tool_calls")));
    server_.SetFallback(ScriptedReply::Json(chat::Completion("asked again")));

    // The parent's turn runs on its own thread because the spawn keeps it blocked until the
    // child's turn ends.
    std::thread turn([&] { ParentTurn("Go"); });
    {
        std::unique_lock<std::mutex> lock(mu);
        // From here on the child's turn is held inside the Wait tool, so the run is still active.
        cv.wait(lock, [&] { return waiting; });
    }
    const auto active = manager_->ListActiveSubagents(parent_);
    ASSERT_EQ(active.size(), 1u);
    // The child's loop is fetched before the stop so its stop flag can be read afterwards.
    const auto child_loop = agent_->get_or_create_agent_loop(active[0].child_session_key);

    // Every effect checked below is expected as soon as StopSession returns, without any waiting:
    // the child's stop flag, the cancelled run, the log line and an empty active list.
    agent_->StopSession(parent_);
    EXPECT_TRUE(child_loop->IsStopRequested());
    EXPECT_EQ(manager_->FindRun(active[0].run_id).status, kSubagentCancelled);
    EXPECT_EQ(log_.Count("[info] Subagent " + active[0].run_id + " cancelled"), 1u);
    EXPECT_TRUE(manager_->ListActiveSubagents(parent_).empty());

    {
        std::lock_guard<std::mutex> lock(mu);
        // The tool is released only after the stop, so the child's turn resumes already stopped
        // and ends without asking the model again; join then waits for the parent's turn to end
        // the same way.
        release = true;
    }
    cv.notify_all();
    turn.join();
    // Two requests: the parent's spawn call and the child's Wait call; a third would have received
    // the fallback.
    EXPECT_EQ(server_.RequestCount(), 2u);
}

}  // namespace
}  // namespace orvex::legacy
