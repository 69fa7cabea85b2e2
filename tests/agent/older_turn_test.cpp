// The shared turn loop under the older library's turn settings, against the
// scripted chat-completions server: events and their order, request headers,
// tool rounds run from within the stream, stops, the spent budget, failed
// model calls and the non-streaming turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_loop.h"
#include "agent/engine_services.h"
#include "providers/provider_error.h"
#include "providers/provider_registry.h"
#include "support/capture_logger.h"
#include "support/scripted_llm_server.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::ScriptedReply;
namespace chat = test::chat;

// One event as the sink saw it. `at` is taken from the steady clock on arrival, so a test can
// measure the gap between two events.
struct Event {
    std::string type;
    json data;
    std::chrono::steady_clock::time_point at;
};

// The older library's turn as the test sees it: every older setting, with a
// failed model call recorded as a plain message naming the failure.
std::shared_ptr<EnginePolicy> OlderPolicy() {
    // Starts from every older turn setting and then swaps in a failure recorder. The recorder
    // joins provider, model, api and error with "|", e.g. "openai|m1|openai-completions|OpenAI
    // streaming API error (HTTP 400)". FailedModelCallIsRecordedAndReported expects exactly that
    // text.
    auto policy = std::make_shared<EnginePolicy>();
    policy->turn_loop = TurnLoopPolicy::Older();
    TurnLoopPolicy& turn = policy->turn_loop;
    turn.record_model_failure = [](const ModelFailure& failure) -> MessagePtr {
        return std::make_shared<Message>("model-failure", failure.provider + "|" + failure.model + "|" +
                                                              failure.api + "|" + failure.error);
    };
    // Renames the event key, so each agent.tool_call payload carries "need_user_input" (see the
    // Echo call's event data in ToolRoundsRunFromWithinTheStream).
    policy->event_keys.need_user_response = "need_user_input";
    return policy;
}

ORVEX_THREADED_SUITE(OlderTurnTest);
// Each test gets its own temp dir, capture logger and scripted server, with fresh registries and
// policy built in SetUp. events_, transcript_, conversation_ids_ and tool_contexts_ are written
// from loop callbacks and tools and read by the test, so every access goes through mutex_.
class OlderTurnTest : public ::testing::Test {
  protected:
    // Session key handed to every AgentLoop. Tests expect it back in the X-SESSION-KEY header and
    // as the session id in tool contexts.
    static constexpr const char* kKey = "agent:main:s1";

    void SetUp() override {
        providers_ = std::make_shared<ProviderRegistry>(log_.logger());
        providers_->RegisterBuiltinFactories();
        // Must follow the provider factories, since it upserts the scripted provider entry.
        // SpentBudgetEndsAtOnceWithoutAskingTheHost and the budget scenario of
        // PlainTurnEndsOnStopFailureAndSpentBudget lower the window to 32768 to get a budget of 32
        // rounds.
        SetContextWindow(128000);
        tools_ = std::make_shared<ToolRegistry>(log_.logger(), dir_.path());
        // Records "session|agent" under the lock and returns "echo:" plus the compact JSON of its
        // input, e.g. {"x":1} gives "echo:{\"x\":1}".
        tools_->Register("Echo", "Echoes its input", {{"type", "object"}},
                         [this](const ToolContext& context, const json& params) {
                             std::lock_guard<std::mutex> lock(mutex_);
                             tool_contexts_.push_back(context.session_id + "|" + context.agent_id);
                             return "echo:" + params.dump();
                         });
        // Always throws. The loop turns this into the result "Error: broken tool" with is_error
        // set, rather than ending the turn.
        tools_->Register("Fail", "Fails", {{"type", "object"}}, [](const ToolContext&, const json&) -> std::string {
            throw std::runtime_error("broken tool");
        });
        // Runs until the turn is stopped.
        tools_->Register("Slow", "Waits for a stop", {{"type", "object"}},
                         [this](const ToolContext& context, const json&) {
                             // Lets the stopper thread wait until the tool is actually running
                             // before it calls RequestStop. The 20 s deadline bounds the wait if
                             // cancellation never arrives. The tool returns "slow done" even when
                             // cancelled, and that result is what StopDuringAToolEndsWithStopped
                             // finds stored.
                             slow_started_ = true;
                             const auto deadline = std::chrono::steady_clock::now() + 20s;
                             while (!context.is_cancelled() && std::chrono::steady_clock::now() < deadline) {
                                 std::this_thread::sleep_for(2ms);
                             }
                             return std::string("slow done");
                         });
        // MakeLoop reads policy_. A test that changes the policy must do so before making its
        // loop.
        policy_ = OlderPolicy();
    }

    void SetContextWindow(int window) {
        // Replaces the scripted provider entry pointing at this test's server. It can be called
        // mid-test, before the next turn, as the spent-budget scenario does.
        providers_->UpsertProvider(test::ScriptedProviderEntry(server_.BaseUrl(), window));
    }

    std::shared_ptr<AgentLoop> MakeLoop() {
        // The loop shares this fixture's logger, provider registry and policy. It has a single
        // binding, append_transcript, which stores each message the loop keeps together with the
        // conversation id it passes.
        EngineServices services;
        services.logger = log_.logger();
        services.providers = providers_;
        services.policy = policy_;
        AgentLoopBindings bindings;
        bindings.append_transcript = [this](const MessagePtr& message, const std::string& conversation_id) {
            std::lock_guard<std::mutex> lock(mutex_);
            transcript_.push_back(message);
            conversation_ids_.push_back(conversation_id);
        };
        AgentConfig config;
        config.name = "main";
        return std::make_shared<AgentLoop>("main", kKey, dir_.path().string(), config, tools_, services,
                                           std::move(bindings));
    }

    // Streams one turn with no history, an empty string argument and model "openai/m1". Every
    // event is copied with its arrival time under the lock.
    AgentResponse Run(AgentLoop& loop, const std::string& message = "hi") {
        return loop.ProcessMessageStream(message, {}, "", "openai/m1", [this](const AgentEvent& event) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back({event.type, event.data, std::chrono::steady_clock::now()});
        });
    }

    // Returns a copy taken under the lock, so assertions read a stable snapshot even if callbacks
    // are still running.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::string> Types() {
        std::vector<std::string> types;
        for (const Event& event : Events()) types.push_back(event.type);
        return types;
    }
    std::vector<MessagePtr> Transcript() {
        std::lock_guard<std::mutex> lock(mutex_);
        return transcript_;
    }

    test::TempDir dir_;
    test::CaptureLogger log_;
    test::ScriptedLlmServer server_;
    std::shared_ptr<ProviderRegistry> providers_;
    std::shared_ptr<ToolRegistry> tools_;
    std::shared_ptr<EnginePolicy> policy_;
    std::atomic<bool> slow_started_{false};

    std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<MessagePtr> transcript_;
    std::vector<std::string> conversation_ids_;
    std::vector<std::string> tool_contexts_;
};

TEST_F(OlderTurnTest, StreamedAnswerEndsWithItsTrimmedContent) {
    // The content pieces are "  Hello" and " world \n". Joined and trimmed they give "Hello
    // world". The usage chunk carries 7, 3, 10 and 2.
    server_.Enqueue(ScriptedReply::Stream({chat::WithRole(chat::TextChunk("  Hello")), chat::TextChunk(" world \n"),
                                          chat::FinishChunk("stop"), chat::UsageChunk(7, 3, 10, 2)}));
    auto loop = MakeLoop();
    const AgentResponse response = Run(*loop);

    EXPECT_EQ(Types(), (std::vector<std::string>{"agent.message_start", "agent.text_delta", "agent.text_delta",
                                                  "agent.message_end"}));
    const auto events = Events();
    // The final event carries only the trimmed content, with no conversation id.
    EXPECT_EQ(events.back().data, (json{{"content", "Hello world"}}));
    for (const Event& event : events) EXPECT_FALSE(event.data.contains("conversation_id")) << event.type;

    // Only the session key and the model name go out, and no conversation id.
    const auto request = server_.Requests().at(0);
    EXPECT_EQ(request.Header("X-SESSION-KEY"), kKey);
    EXPECT_EQ(request.Header("X-MODEL-NAME"), "m1");
    for (const char* absent : {"X-SESSION-ID", "X-CONVERSATION-ID", "X-TRACE-ID"}) {
        EXPECT_FALSE(request.HasHeader(absent)) << absent;
    }
    // Only the prompt and completion counts (7 and 3) are logged. No cached count appears, even
    // though the usage chunk carries a fourth number.
    EXPECT_EQ(log_.Count("[debug] Token usage (stream): prompt=7 completion=3"), 1u);
    EXPECT_EQ(log_.Count("cached="), 0u);

    // The answer is stored as a plain assistant message, trimmed.
    const auto transcript = Transcript();
    ASSERT_EQ(transcript.size(), 1u);
    EXPECT_EQ(transcript[0]->ToJson(), (json{{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "Hello world"}}}}}));
    // One stored message, and the transcript hook received an empty conversation id for it.
    EXPECT_EQ(conversation_ids_, (std::vector<std::string>{""}));
    EXPECT_EQ(response.message->GetTextContent(), "Hello world");
}

TEST_F(OlderTurnTest, ToolRoundsRunFromWithinTheStream) {
    // The round's stream stays open for a while after its tool calls: the
    // calls run before it ends.
    ScriptedReply round = ScriptedReply::Sse(
        {"data: " + chat::WithRole(chat::ToolCallChunk(0, "c1", "Echo", "{\"x\":1}")).dump() + "\n\n" +
             "data: " + chat::ToolCallChunk(1, "c2", "Fail", "{}").dump() + "\n\n" + "data: " +
             chat::FinishChunk("tool_calls").dump() + "\n\n",
         "data: [DONE]\n\n"});
    // Long beside the calls' own run time, even on a loaded machine.
    round.WithPause(2500ms);
    // The second scripted reply answers the request made after the tool round.
    server_.Enqueue(std::move(round));
    server_.Enqueue(chat::StreamText("done"));
    auto loop = MakeLoop();
    Run(*loop);

    // Each call is announced right before it runs, and ends with its result.
    EXPECT_EQ(Types(), (std::vector<std::string>{"agent.message_start", "agent.tool_call", "agent.tool_result",
                                                  "agent.tool_call", "agent.tool_result", "agent.text_delta",
                                                  "agent.message_end"}));
    const auto events = Events();
    EXPECT_EQ(events[1].data, (json{{"id", "c1"}, {"name", "Echo"}, {"input", {{"x", 1}}}, {"need_user_input", false}}));
    EXPECT_EQ(events[2].data, (json{{"tool_call_id", "c1"}, {"content", "echo:{\"x\":1}"}}));
    EXPECT_EQ(events[4].data,
              (json{{"tool_call_id", "c2"}, {"content", "Error: broken tool"}, {"is_error", true}}));
    EXPECT_EQ(events.back().data, (json{{"content", "done"}}));
    // The round ended while its stream was still open.
    EXPECT_GT(events[5].at - events[4].at, 1000ms);

    const auto transcript = Transcript();
    // The stored messages are the assistant message holding both calls, the two tool results and
    // the final answer.
    ASSERT_EQ(transcript.size(), 4u);
    EXPECT_EQ(transcript[0]->role, "assistant");
    EXPECT_FALSE(transcript[0]->ToJson().contains("status"));
    EXPECT_EQ(transcript[0]->content.size(), 2u);
    EXPECT_EQ(transcript[1]->role, "tool_result");
    EXPECT_EQ(transcript[2]->GetTextContent(), "Error: broken tool");
    EXPECT_EQ(transcript[3]->GetTextContent(), "done");

    // The tools see the session key and the agent id.
    std::lock_guard<std::mutex> lock(mutex_);
    // Only Echo records a context, so one entry is expected.
    EXPECT_EQ(tool_contexts_, (std::vector<std::string>{std::string(kKey) + "|main"}));
}

TEST_F(OlderTurnTest, StopDuringAToolEndsWithStopped) {
    // c1 is Slow and c2 is Echo. The stopper thread waits for slow_started_ and then stops the
    // loop, so the stop lands while Slow is waiting.
    server_.Enqueue(chat::StreamToolCalls({{"c1", "Slow", json::object()}, {"c2", "Echo", json::object()}}));
    auto loop = MakeLoop();
    std::thread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!slow_started_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        loop->RequestStop();
    });
    Run(*loop);
    stopper.join();

    // The second call never runs; nothing is recorded for the stop itself.
    EXPECT_EQ(Types(), (std::vector<std::string>{"agent.message_start", "agent.tool_call", "agent.tool_result",
                                                  "agent.message_end"}));
    EXPECT_EQ(Events().back().data, (json{{"error", "[Stopped]"}}));
    // After the stop, no further model request is made.
    EXPECT_EQ(server_.RequestCount(), 1u);
    const auto transcript = Transcript();
    // The assistant message with the calls and Slow's result. Nothing is stored for c2.
    ASSERT_EQ(transcript.size(), 2u);
    EXPECT_EQ(transcript[1]->GetTextContent(), "slow done");
}

TEST_F(OlderTurnTest, SpentBudgetEndsAtOnceWithoutAskingTheHost) {
    SetContextWindow(32768);  // a budget of 32 rounds
    // Every round asks for another tool call, so the turn only ends when the budget runs out.
    for (int i = 0; i < 32; ++i) server_.Enqueue(chat::StreamToolCalls({{"c" + std::to_string(i), "Echo", {}}}));
    auto loop = MakeLoop();
    Run(*loop);

    EXPECT_EQ(server_.RequestCount(), 32u);
    const auto types = Types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "agent.approval"), 0);
    EXPECT_EQ(Events().back().type, "agent.message_end");
    EXPECT_EQ(Events().back().data, (json{{"error", "[Max iterations reached]"}}));
    // 32 rounds, each storing an assistant message and a tool result: 32 × 2 = 64.
    EXPECT_EQ(Transcript().size(), 64u);  // the rounds, and nothing for the end
}

TEST_F(OlderTurnTest, FailedModelCallIsRecordedAndReported) {
    // Any failed call works here; the 400 gives the message checked below.
    server_.Enqueue(ScriptedReply::Error(400, R"({"error":{"message":"bad request"}})"));
    auto loop = MakeLoop();
    Run(*loop);

    const auto events = Events();
    ASSERT_EQ(Types(), (std::vector<std::string>{"agent.message_start", "agent.message_end"}));
    const std::string error = events.back().data.at("error").get<std::string>();
    EXPECT_EQ(error, "OpenAI streaming API error (HTTP 400)");
    // The same message is logged once at error level with the "Error in streaming: " prefix.
    EXPECT_EQ(log_.Count("[error] Error in streaming: " + error), 1u);
    const auto transcript = Transcript();
    ASSERT_EQ(transcript.size(), 1u);
    EXPECT_EQ(transcript[0]->role, "model-failure");
    // Stored through OlderPolicy's recorder, with the api name "openai-completions".
    EXPECT_EQ(transcript[0]->GetTextContent(), "openai|m1|openai-completions|" + error);
}

TEST_F(OlderTurnTest, EmptyRepliesEndTheTurnWithAnError) {
    // The fallback answers every request with whitespace only, which counts as an empty reply.
    server_.SetFallback(chat::StreamText("  \n "));
    auto loop = MakeLoop();
    Run(*loop);
    EXPECT_EQ(server_.RequestCount(), 4u);  // sent again three times
    EXPECT_EQ(Events().back().data, (json{{"error", "Model returned an empty response"}}));
    // Empty replies leave nothing in the transcript.
    EXPECT_TRUE(Transcript().empty());
}

// The sink throws on the first text delta. The exception leaves ProcessMessageStream unchanged in
// type, and the answer is never stored.
TEST_F(OlderTurnTest, FailureOfTheEventSinkLeavesTheTurn) {
    server_.Enqueue(chat::StreamText("x"));
    auto loop = MakeLoop();
    EXPECT_THROW(loop->ProcessMessageStream("hi", {}, "", "openai/m1",
                                            [](const AgentEvent& event) {
                                                if (event.type == "agent.text_delta") throw std::logic_error("sink");
                                            }),
                 std::logic_error);
    EXPECT_TRUE(Transcript().empty());
}

TEST_F(OlderTurnTest, OldToolResultsAreOmittedWithTheOlderNote) {
    // A user message followed by 12 assistant tool calls, each with its tool result, t0 to t11.
    std::vector<MessagePtr> history{std::make_shared<Message>("user", "q")};
    for (int i = 0; i < 12; ++i) {
        history.push_back(std::make_shared<Message>(
            "assistant", std::vector<ContentBlock>{ContentBlock::ToolCallBlock("t" + std::to_string(i), "Echo", {})}));
        history.push_back(std::make_shared<ToolResultMessage>("t" + std::to_string(i), "Echo", "out", false));
    }
    server_.Enqueue(chat::StreamText("ok"));
    auto loop = MakeLoop();
    loop->ProcessMessageStream("hi", history, "", "openai/m1", {});
    const json sent = server_.Requests().at(0).Json().at("messages");
    // The oldest tool result is sent with the older note in place of its "out" content.
    EXPECT_EQ(sent.at(2).at("content"), "[Tool result omitted \u2014 older context]");
}

// The non-streaming turn of subagent runs.
TEST_F(OlderTurnTest, PlainTurnRunsToolsAndStoresItsAnswer) {
    // The first reply calls Echo with {"a":1}. The second is an answer padded with spaces, which
    // is stored trimmed.
    server_.Enqueue(ScriptedReply::Json(chat::Completion("", {{"c1", "Echo", {{"a", 1}}}}, "tool_calls")));
    server_.Enqueue(ScriptedReply::Json(chat::Completion("  the answer  ")));
    auto loop = MakeLoop();
    loop->ProcessMessage("task", {}, "be brief", "openai/m1");

    const auto transcript = Transcript();
    ASSERT_EQ(transcript.size(), 3u);
    EXPECT_EQ(transcript[1]->GetTextContent(), "echo:{\"a\":1}");
    EXPECT_EQ(transcript[2]->ToJson(),
              (json{{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "the answer"}}}}}));
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The plain turn's request has "stream" absent or false, and still carries the session key
    // header.
    EXPECT_FALSE(requests[0].Json().value("stream", false));
    EXPECT_EQ(requests[0].Header("X-SESSION-KEY"), kKey);
}

TEST_F(OlderTurnTest, PlainTurnEndsOnStopFailureAndSpentBudget) {
    // One loop serves all three scenarios. The transcript accumulates across them, so each checks
    // only its last entry.
    auto loop = MakeLoop();
    {
        SCOPED_TRACE("stopped");
        // Registered on the shared tool registry after the loop was made; the loop still finds it.
        // The tool stops the loop from inside its own call.
        tools_->Register("Stopper", "Stops the turn", {{"type", "object"}}, [&](const ToolContext&, const json&) {
            loop->RequestStop();
            return std::string("stopping");
        });
        server_.Enqueue(ScriptedReply::Json(chat::Completion("", {{"c1", "Stopper", {}}}, "tool_calls")));
        loop->ProcessMessage("task", {}, "", "openai/m1");
        // The stop is stored as a note, and no second request follows the tool round.
        EXPECT_EQ(Transcript().back()->GetTextContent(), "[Agent turn stopped by user]");
        EXPECT_EQ(server_.RequestCount(), 1u);
    }
    {
        SCOPED_TRACE("failed model call");
        // A 503 makes ProcessMessage throw ProviderError, after the policy's recorder has stored
        // the failure.
        server_.Enqueue(ScriptedReply::Error(503, "{}"));
        EXPECT_THROW(loop->ProcessMessage("task", {}, "", "openai/m1"), ProviderError);
        EXPECT_EQ(Transcript().back()->role, "model-failure");
    }
    {
        SCOPED_TRACE("budget spent on empty replies");
        // A budget of 32 iterations. The fallback answer is whitespace only, so every iteration is
        // spent on an empty reply.
        SetContextWindow(32768);
        server_.SetFallback(ScriptedReply::Json(chat::Completion("   ")));
        const size_t before = server_.RequestCount();
        try {
            loop->ProcessMessage("task", {}, "", "openai/m1");
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to get valid response after 32 iterations");
        }
        // Counted from `before`, so the earlier scenarios' requests are excluded: exactly 32
        // requests, one per iteration.
        EXPECT_EQ(server_.RequestCount() - before, 32u);
    }
}

}  // namespace
}  // namespace orvex
