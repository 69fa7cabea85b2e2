// The older agent under the older library's policy, over a real session-key
// store and the scripted chat-completions server: session loops by key, turns under the older
// library's turn settings, approvals and user input answered by session key
// from host threads, stops, failed model calls and subagent runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "core/text_encoding.h"
#include "extensions/mcp_service_document.h"
#include "extensions/mcp_tool_manager.h"
#include "legacy/agent.h"
#include "legacy/llm_error_message.h"
#include "legacy/orvex_policy.h"
#include "legacy/prompt_builder.h"
#include "legacy/session_key_store.h"
#include "providers/provider_registry.h"
#include "support/capture_logger.h"
#include "support/landlock_required.h"
#include "support/non_utf8_texts.h"
#include "support/scripted_llm_server.h"
#include "support/scripted_mcp_server.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"
#include "support/write_file.h"
#include "confinement/refused_writes.h"
#include "confinement/session_confinement.h"
#include "tools/shell_tools.h"
#include "tools/tool_registry.h"

namespace orvex::legacy {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::ScriptedReply;
namespace chat = test::chat;

// One recorded agent event: its type and a copy of its JSON data. Tests read these copies after
// the turn returns or from a host thread, so the callback's own AgentEvent is never read after the
// callback ends.
struct Event {
    std::string type;
    json data;
};

ORVEX_THREADED_SUITE(OlderAgentTest);
// Each test gets a fresh older agent over real folders in a temporary directory. Tools are rooted
// at "base", sessions are stored under agents/main/sessions with workspace_ as their workspace,
// and models are served by the scripted chat server. Every event a turn raises is appended to
// events_, so host threads and assertions can look for events while the turn runs and after it
// ends.
class OlderAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        workspace_ = dir_.path() / "workspace";
        std::filesystem::create_directories(workspace_);
        // The policy's provider factories are registered before the scripted entry is upserted.
        // The model "openai/m1" then reaches server_, as the failed-call test shows through
        // provider "openai" and model "m1".
        policy_ = MakeOrvexPolicy();
        providers_ = std::make_shared<ProviderRegistry>(log_.logger());
        policy_->register_provider_factories(*providers_);
        providers_->UpsertProvider(test::ScriptedProviderEntry(server_.BaseUrl()));

        tools_ = std::make_shared<ToolRegistry>(log_.logger(), dir_.path() / "base", nullptr, nullptr, policy_->tools);
        // The gate judges "Write" by its path; this one writes nothing.
        tools_->Register("Write", "Pretends to write", {{"type", "object"}},
                         [](const ToolContext&, const json& params) { return "wrote " + params["path"].get<std::string>(); });
        // The trailing true marks a tool whose handler text never reaches the transcript. In the
        // user-input test the result content is the host's answer "blue", and the sentinel text
        // never appears.
        tools_->Register("AskUserQuestion", "Asks the user", {{"type", "object"}},
                         [](const ToolContext&, const json&) { return std::string("handler must not run"); }, true);

        store_ = std::make_shared<SessionManager>(dir_.path() / "agents" / "main" / "sessions", log_.logger(),
                                                  workspace_.string());
        // "main" is the agent id. It comes back as "agent_id" in every approval event.
        AgentConfig config{"main", false, false, 100, 20, 100000};
        agent_ = std::make_shared<Agent>(config, nullptr, tools_, log_.logger(), policy_);
        agent_->SetProviderRegistry(providers_);
        agent_->SetSessionManager(store_);
        // key_ is "agent:main:s1", the session most single-turn tests run in.
        key_ = NewSession("s1");
    }

    std::string NewSession(const std::string& rest) {
        // Prefixes the agent part of the key, so "a1" becomes "agent:main:a1". The store's key is
        // returned as the session's name.
        return store_->CreateSession("agent:main:" + rest, rest, workspace_).sessionKey;
    }

    // Runs one turn of `key` as the older export does: the user message is
    // appended first, then the loop runs with the earlier history.
    void Run(const std::string& key, const std::string& message = "hi", const std::string& system_prompt = "") {
        std::vector<MessagePtr> history;
        // The history is read before the user message is appended, so the loop does not get that
        // message twice: once in the history and once as `message`.
        for (auto& entry : store_->LoadHistory(key, -1)) history.push_back(entry.message);
        store_->AppendText(key, "user", message);
        // The turn runs on the calling thread and returns when it ends. Answers to approvals or
        // user input must therefore come from hook_ or from a separate host thread started before
        // Run.
        agent_->ProcessMessageStream(key, message, history, system_prompt, "openai/m1",
                                     [this](const AgentEvent& event) {
                                         {
                                             std::lock_guard<std::mutex> lock(mutex_);
                                             events_.push_back({event.type, event.data});
                                         }
                                         // hook_ is called after the lock is released. A hook that
                                         // answers the agent, and so makes the turn raise further
                                         // events on this thread, never locks mutex_ twice.
                                         if (hook_) hook_(event);
                                     });
    }

    // Waits until an event of `type` was raised.
    bool WaitForEvent(const std::string& type) {
        // Polls every millisecond for up to 20 seconds, scanning all events recorded so far. An
        // event raised before the wait began still counts. On timeout it returns false, so the
        // host thread's ASSERT ends that thread instead of hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const Event& event : events_) {
                    if (event.type == type) return true;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    std::vector<Event> EventsOf(const std::string& type) {
        // Copies matching events while holding the lock, so callers inspect them without blocking
        // the turn's callback.
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Event> out;
        for (const Event& event : events_) {
            if (event.type == type) out.push_back(event);
        }
        return out;
    }

    void ClearEvents() {
        // Loops that run several turns clear the events between cases, so counts such as "exactly
        // one approval" cover only the current case.
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

    // Members are destroyed in reverse order. agent_ and the registries go before server_ and
    // log_, and dir_ is removed last, after everything that uses its folders.
    test::TempDir dir_;
    std::filesystem::path workspace_;
    test::CaptureLogger log_;
    test::ScriptedLlmServer server_;
    std::shared_ptr<const EnginePolicy> policy_;
    std::shared_ptr<ProviderRegistry> providers_;
    std::shared_ptr<ToolRegistry> tools_;
    std::shared_ptr<SessionManager> store_;
    std::shared_ptr<Agent> agent_;
    std::string key_;
    // Per-test callback run on the turn's thread. Tests reset it after each case because it
    // captures locals of that case by reference.
    std::function<void(const AgentEvent&)> hook_;

    // Guards events_, which the turn's thread writes while host threads and assertions read it.
    std::mutex mutex_;
    std::vector<Event> events_;
};

TEST_F(OlderAgentTest, LoopsExistOnlyForKnownSessions) {
    try {
        // An unknown key is refused with an exception rather than given a new loop.
        agent_->get_or_create_agent_loop("agent:main:nope");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Session not found for key: agent:main:nope. Call orvex_new_session() before processing messages.");
    }
    // The failed lookup leaves no loop behind.
    EXPECT_EQ(agent_->AgentLoopCount(), 0u);
    // Nothing to answer before the session's first turn.
    EXPECT_FALSE(agent_->SetApprovalResponse(key_, ApprovalDecision::Approved));
    EXPECT_FALSE(agent_->SetToolUserInput(key_, "x"));

    // One loop per session, whatever the spelling of its agent id.
    const auto loop = agent_->get_or_create_agent_loop(key_);
    // The agent part of the key is matched without regard to case: "agent:MAIN:s1" reaches the
    // same loop, whose session_id keeps the lowercase spelling.
    EXPECT_EQ(agent_->get_or_create_agent_loop("agent:MAIN:s1"), loop);
    EXPECT_EQ(loop->session_id(), "agent:main:s1");
    EXPECT_EQ(loop->workspace_dir(), workspace_.string());
}

TEST_F(OlderAgentTest, TurnAppendsTheOlderTranscript) {
    // The path lies inside the workspace, so the Write call runs without an approval event.
    server_.Enqueue(chat::StreamToolCalls({{"w1", "Write", {{"path", (workspace_ / "a.txt").string()}}}}));
    server_.Enqueue(chat::StreamText(" all done "));
    Run(key_);

    const auto ends = EventsOf("agent.message_end");
    ASSERT_EQ(ends.size(), 1u);
    // The model's " all done " is trimmed to "all done" in both the end event and the stored
    // reply.
    EXPECT_EQ(ends[0].data, (json{{"content", "all done"}}));
    const auto calls = EventsOf("agent.tool_call");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data.at("need_user_input"), false);

    const auto history = store_->LoadHistory(key_, -1);
    // Four entries in order: the user message appended by Run, the assistant's tool call, its
    // result and the final reply.
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[0].message->role, "user");
    EXPECT_EQ(history[1].message->content.at(0).type, "tool_call");
    EXPECT_EQ(history[2].message->role, "tool_result");
    EXPECT_EQ(history[3].message->ToJson(),
              (json{{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "all done"}}}}}));
    // The older transcript knows no conversation ids.
    for (const auto& entry : history) EXPECT_FALSE(entry.ToJson().contains("conversation_id"));
    // Each model request carries the session key in a header.
    EXPECT_EQ(server_.Requests().at(0).Header("X-SESSION-KEY"), key_);
}

TEST_F(OlderAgentTest, ApprovalIsAnsweredBySessionKey) {
    // The sibling of the temporary directory lies outside the workspace, so the gate asks the host
    // before Write may run.
    const std::string outside = (dir_.path().parent_path() / "orvex-outside" / "x.txt").string();
    struct Case {
        const char* name;
        bool in_handler;
        ApprovalDecision decision;
        std::string result;
    };
    // The first case approves inside the approval callback, before the agent can start waiting.
    // The second case denies from a host thread after the event appears. Each case uses its own
    // session, so neither sees the other's pending answer.
    for (const Case& c : {Case{"at once, inside the handler", true, ApprovalDecision::Approved, "wrote " + outside},
                          Case{"from another thread", false, ApprovalDecision::Denied,
                               "Error: Tool execution denied: approval denied"}}) {
        SCOPED_TRACE(c.name);
        ClearEvents();
        const std::string key = NewSession(c.in_handler ? "a1" : "a2");
        server_.Enqueue(chat::StreamToolCalls({{"w1", "Write", {{"path", outside}}}}));
        server_.Enqueue(chat::StreamText("after"));
        std::atomic<bool> answered{false};
        if (c.in_handler) {
            hook_ = [&](const AgentEvent& event) {
                if (event.type == "agent.approval") answered = agent_->SetApprovalResponse(key, c.decision);
            };
        }
        std::thread host([&] {
            // In the handler case the thread ends at once, so join never blocks. A failed ASSERT
            // here only ends this thread.
            if (c.in_handler) return;
            ASSERT_TRUE(WaitForEvent("agent.approval"));
            answered = agent_->SetApprovalResponse(key, c.decision);
        });
        Run(key);
        host.join();
        hook_ = nullptr;

        EXPECT_TRUE(answered);
        const auto approvals = EventsOf("agent.approval");
        ASSERT_EQ(approvals.size(), 1u);
        EXPECT_EQ(approvals[0].data,
                  (json{{"command", "tool:Write path:" + outside}, {"agent_id", "main"}, {"session_key", key}}));
        const auto results = EventsOf("agent.tool_result");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].data.at("content"), c.result);
        // Once the turn is over nothing is pending, so a late answer is refused.
        EXPECT_FALSE(agent_->SetApprovalResponse(key, ApprovalDecision::Approved));
    }
}

// The older library's turns run their commands confined too: a script that
// writes outside the workspace is refused by the kernel, once and without a
// question, and its result names the place; the same script called with
// "unconfined" asks the host by session key, saying that the approval lifts
// the confinement, and runs only when approved.
// Deleting the session (and its children) takes their temporary folders.
TEST_F(OlderAgentTest, CommandsRunConfinedAndUnconfinedCallsAskBySessionKey) {
    ORVEX_REQUIRE_LANDLOCK();
    RegisterShellTools(*tools_);
    auto confinement = std::make_shared<ConfinementRegistry>(log_.logger());
    agent_->SetConfinement(confinement);
    // The victim file lies outside the workspace, and the script writes to it. Only a write that
    // escapes confinement can change the file's text.
    const std::filesystem::path victim = dir_.path() / "victim.txt";
    std::ofstream(victim) << "keep me";
    std::ofstream(workspace_ / "update-notes") << "#!/bin/sh\necho lost > " << victim.string() << "\n";
    // owner_all includes the execute bit, so "./update-notes" can run as a command.
    std::filesystem::permissions(workspace_ / "update-notes", std::filesystem::perms::owner_all);
    const auto victim_text = [&] {
        std::ifstream in(victim);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // The child is created with key_ as its parent, which is why deleting key_ later also returns
    // the child.
    const std::string child = store_->CreateSession("agent:main:child", "child", workspace_, key_).sessionKey;
    std::vector<std::string> temps;
    // The parent denies the unconfined call and the child approves it. b1 is refused by the kernel
    // without a question, b2 reports the session's temporary folder, and b3 asks the host.
    for (const std::string& key : {key_, child}) {
        const bool approve = key == child;
        SCOPED_TRACE(key);
        ClearEvents();
        server_.Enqueue(chat::StreamToolCalls({{"b1", "Bash", {{"command", "./update-notes"}}},
                                               {"b2", "Bash", {{"command", "printf %s \"$TMPDIR\""}}},
                                               {"b3", "Bash", {{"command", "./update-notes"}, {"unconfined", true}}}}));
        server_.Enqueue(chat::StreamText("after"));
        std::thread host([&] {
            ASSERT_TRUE(WaitForEvent("agent.approval"));
            agent_->SetApprovalResponse(key, approve ? ApprovalDecision::Approved : ApprovalDecision::Denied);
        });
        Run(key);
        host.join();

        const auto approvals = EventsOf("agent.approval");
        // Exactly one approval: only the call marked unconfined asks, and its event carries
        // "unconfined": true.
        ASSERT_EQ(approvals.size(), 1u);
        EXPECT_EQ(
            approvals[0].data,
            (json{{"command", "./update-notes"}, {"agent_id", "main"}, {"session_key", key}, {"unconfined", true}}));
        const auto results = EventsOf("agent.tool_result");
        ASSERT_EQ(results.size(), 3u);
        const std::string refused = results[0].data.at("content");
        EXPECT_NE(
            refused.find(test::RefusedWriteError() + kRefusedWritesNoteHead + "'" + victim.string() + "'. "),
            std::string::npos)
            << refused;
        temps.push_back(results[1].data.at("content"));
        EXPECT_TRUE(std::filesystem::is_directory(temps.back()));
        EXPECT_EQ(results[2].data.at("content"), approve ? "" : "Error: Tool execution denied: approval denied");
        // The victim changes only in the child's run, where the unconfined call was approved.
        // After the parent's run it still reads "keep me".
        EXPECT_EQ(victim_text(), approve ? "lost\n" : "keep me");
    }

    const std::vector<std::string> removed = store_->DeleteSession(key_);
    // Deletion returns the parent first, then its child. Discarding each key's confinement removes
    // the folder that b2 printed.
    EXPECT_EQ(removed, (std::vector<std::string>{key_, child}));
    for (const std::string& key : removed) confinement->DiscardSession(key);
    for (const std::string& temp : temps) EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST_F(OlderAgentTest, UserInputIsAnsweredBySessionKeyEvenBeforeTheWait) {
    for (const bool in_handler : {true, false}) {
        SCOPED_TRACE(in_handler ? "inside the tool_call handler" : "from another thread");
        ClearEvents();
        // In the handler case the answer is given on "agent.tool_call", before the tool starts to
        // wait, and it is still accepted and returned as the result.
        const std::string key = NewSession(in_handler ? "u1" : "u2");
        server_.Enqueue(chat::StreamToolCalls({{"q1", "AskUserQuestion", {{"question", "Which?"}}}}));
        server_.Enqueue(chat::StreamText("thanks"));
        std::atomic<bool> answered{false};
        if (in_handler) {
            hook_ = [&](const AgentEvent& event) {
                if (event.type == "agent.tool_call") answered = agent_->SetToolUserInput(key, "blue");
            };
        }
        std::thread host([&] {
            if (in_handler) return;
            ASSERT_TRUE(WaitForEvent("agent.tool_call"));
            answered = agent_->SetToolUserInput(key, "blue");
        });
        Run(key);
        host.join();
        hook_ = nullptr;

        EXPECT_TRUE(answered);
        const auto calls = EventsOf("agent.tool_call");
        ASSERT_EQ(calls.size(), 1u);
        // The call event tells the host it must answer this tool call.
        EXPECT_EQ(calls[0].data.at("need_user_input"), true);
        const auto results = EventsOf("agent.tool_result");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].data, (json{{"tool_call_id", "q1"}, {"content", "blue"}}));
        EXPECT_EQ(EventsOf("agent.message_end").at(0).data, (json{{"content", "thanks"}}));
    }
}

TEST_F(OlderAgentTest, StopEndsAUserInputWait) {
    server_.Enqueue(chat::StreamToolCalls({{"q1", "AskUserQuestion", {{"question", "Which?"}}}}));
    std::thread host([&] {
        ASSERT_TRUE(WaitForEvent("agent.tool_call"));
        // The tool logs this line just before it begins to wait.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!log_.Contains("waiting for user input in session " + key_) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        agent_->StopSession(key_);
    });
    Run(key_);
    host.join();

    const auto results = EventsOf("agent.tool_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].data.at("content"), "Error: Tool input wait cancelled");
    EXPECT_EQ(EventsOf("agent.message_end").at(0).data, (json{{"error", "[Stopped]"}}));
    EXPECT_FALSE(agent_->SetToolUserInput(key_, "too late"));
    // One request only: after the stop, the cancelled result is not sent back to the model.
    EXPECT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(log_.Count("[info] Agent stop requested for session: " + key_), 1u);
}

// A cron run is announced before its turn starts; the host may stop it by
// its key in between. Unless the turn was expected such a stop is lost: a
// turn clears its stop flag when it begins.
TEST_F(OlderAgentTest, StopBetweenAnnouncedRunAndItsTurnStopsTheTurn) {
    // ExpectTurn marks a turn as announced, so the stop sent next survives the turn's start. The
    // turn then ends as "[Stopped]" without calling the model.
    agent_->get_or_create_agent_loop(key_)->ExpectTurn();
    agent_->StopSession(key_);
    Run(key_);
    EXPECT_EQ(EventsOf("agent.message_end").at(0).data, (json{{"error", "[Stopped]"}}));
    EXPECT_EQ(server_.RequestCount(), 0u);

    // Once the run is over, the session's next turn runs as usual.
    ClearEvents();
    // The stop was used up by the announced run, so this turn reaches the model and answers
    // normally.
    server_.Enqueue(chat::StreamText("later"));
    Run(key_);
    EXPECT_EQ(EventsOf("agent.message_end").at(0).data, (json{{"content", "later"}}));
}

TEST_F(OlderAgentTest, FailedModelCallIsReadBackAsLLMErrorMessage) {
    // The server answers with HTTP 401, so the model call fails.
    server_.Enqueue(ScriptedReply::Error(401, R"({"error":{"message":"bad key"}})"));
    Run(key_);

    const std::string error = "OpenAI streaming API error (HTTP 401)";
    EXPECT_EQ(EventsOf("agent.message_end").at(0).data, (json{{"error", error}}));
    const auto history = store_->LoadHistory(key_, -1);
    // Two entries: the user message and the failure, stored as an LLMErrorMessage with no content.
    ASSERT_EQ(history.size(), 2u);
    const auto* failure = dynamic_cast<const LLMErrorMessage*>(history[1].message.get());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->api, "openai-completions");
    EXPECT_EQ(failure->provider, "openai");
    EXPECT_EQ(failure->model, "m1");
    EXPECT_EQ(failure->error_message, error);
    EXPECT_EQ(failure->stop_reason, "error");
    EXPECT_TRUE(failure->content.empty());
}

TEST_F(OlderAgentTest, SubagentRunsAndTheirCancellation) {
    // A key shaped like a subagent session. ProcessMessage is called directly here without Run, so
    // no user message is appended.
    const std::string child = NewSession("subagent:0123456789abcdef");
    server_.Enqueue(ScriptedReply::Json(chat::Completion("child answer")));
    agent_->ProcessMessage(child, "task", {}, "You are a subagent", "openai/m1");
    const auto history = store_->LoadHistory(child, -1);
    // Only the reply is stored, because this test appended no user message.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].message->GetTextContent(), "child answer");

    // Stopping the parent stops the children the subagent manager cancels,
    // and theirs in turn.
    std::vector<std::string> asked;
    // The canceller is asked once for each session being stopped. It returns the child for key_
    // and nothing for the child, so `asked` becomes [key_, child]. This shows that the children it
    // returns are stopped and asked in turn.
    agent_->SetSubagentCanceller([&](const std::string& parent) {
        asked.push_back(parent);
        return parent == key_ ? std::vector<std::string>{child} : std::vector<std::string>{};
    });
    const auto parent_loop = agent_->get_or_create_agent_loop(key_);
    const auto child_loop = agent_->get_or_create_agent_loop(child);
    agent_->StopSession(key_);
    EXPECT_TRUE(parent_loop->IsStopRequested());
    EXPECT_TRUE(child_loop->IsStopRequested());
    EXPECT_EQ(asked, (std::vector<std::string>{key_, child}));

    // Stopping every session touches no subagent.
    asked.clear();
    const std::string other = NewSession("s2");
    const auto other_loop = agent_->get_or_create_agent_loop(other);
    // Stopping every session sets each loop's flag without asking the canceller.
    agent_->StopAllSessions();
    EXPECT_TRUE(other_loop->IsStopRequested());
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(log_.Count("[info] Agent stop requested for all sessions"), 1u);
}

// Under the older library's settings: identity files saved in another
// encoding, read by its prompt builder, and an MCP server whose tool list and
// result are not UTF-8. The turn runs, the model gets the decoded texts, the
// call yields its "agent.tool_result", and every event is UTF-8 JSON.
TEST_F(OlderAgentTest, OutsideTextThatIsNotUtf8) {
    const std::filesystem::path base = dir_.path() / "base";
    // A single manager shared across rounds. Each round registers its tools under a new server
    // name.
    auto mcp_tools = std::make_shared<MCPToolManager>(log_.logger(), policy_->mcp);
    int round = 0;
    // Each text pairs raw bytes with their expected decoding for plain text (decoded) and for text
    // inside JSON strings (json_decoded).
    for (const test::NonUtf8Text& text : test::NonUtf8Texts()) {
        SCOPED_TRACE(text.name);
        for (const char* name : {"SOUL.md", "IDENTITY.md", "USER.md"}) {
            test::WriteFile(base / name, std::string(name) + ": " + text.bytes + "\n");
        }
        // The prompt builder reads the three identity files from base, which holds this round's
        // bytes.
        const std::string system = PromptBuilder(base).BuildSystemPrompt(workspace_);

        test::ScriptedMcpServer mcp;
        mcp.Enqueue(
            "tools/list",
            test::McpReply::Raw(200, "application/json",
                                R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"tool","description":"Tool )" +
                                    text.bytes + R"(","inputSchema":{"type":"object"}}]}})"));
        mcp.Enqueue("tools/call", test::McpReply::Raw(
                                      200, "application/json",
                                      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"Result )" +
                                          text.bytes + "\"}]}}"));
        // Server names run odd1, odd2 and so on, so each round's tool name, such as
        // "mcp__odd1__tool", is new to the registry.
        const std::string server = "odd" + std::to_string(++round);
        DiscoverAndRegisterMcpService(*mcp_tools, tools_.get(), MCPServiceConfig{server, mcp.Url(), "", 30}, nullptr,
                                      false, log_.logger());
        const std::string tool = "mcp__" + server + "__tool";
        ASSERT_TRUE(tools_->FindTool(tool).second.has_value());

        ClearEvents();
        // The number of requests before this turn indexes the turn's first model request below.
        const size_t requests = server_.Requests().size();
        server_.Enqueue(chat::StreamToolCalls({{"c1", tool, json::object()}}));
        server_.Enqueue(chat::StreamText("ok"));
        Run(NewSession("u" + std::to_string(round)), "hi", system);

        const json body = server_.Requests().at(requests).Json();
        // The first message of that request is the system prompt, which must hold each file's line
        // in its decoded form.
        const std::string sent = body["messages"][0]["content"];
        for (const char* name : {"SOUL.md", "IDENTITY.md", "USER.md"}) {
            EXPECT_NE(sent.find(std::string(name) + ": " + text.decoded + "\n"), std::string::npos) << name;
        }
        std::string description;
        for (const auto& entry : body["tools"]) {
            if (entry["function"]["name"] == tool) description = entry["function"]["description"];
        }
        EXPECT_EQ(description, "Tool " + text.json_decoded);
        const auto results = EventsOf("agent.tool_result");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(json::parse(results[0].data["content"].get<std::string>()),
                  test::TextContent("Result " + text.json_decoded));
        EXPECT_EQ(EventsOf("agent.message_end").size(), 1u);
        // The lock is held while scanning, since events_ is shared with the callback.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Event& event : events_) EXPECT_TRUE(IsValidUtf8(DumpJson(event.data))) << event.type;
    }
}

}  // namespace
}  // namespace orvex::legacy
