// orvex_free while turns run on other threads: it stops them, waits for
// their calls to return and only then frees (under ASan a late touch of the
// context is a use-after-free); a turn asked for meanwhile is refused. Called
// from inside the event handler it frees nothing and the context goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/cli_agent.h"
#include "automation/automation_job.h"
#include "capi/context.h"
#include "orvex_c.h"
#include "support/capture_logger.h"
#include "support/scripted_llm_server.h"
#include "support/sdk_host.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::ScriptedReply;
namespace chat = test::chat;

constexpr auto kDeadline = 60s;
constexpr const char* kModel = "openai/m1";

ORVEX_THREADED_SUITE(ContextFreeTest);
class ContextFreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx_ = orvex_init((dir_.path() / "base").c_str(), nullptr, nullptr);
        ASSERT_NE(ctx_, nullptr);
        ctx_->logger->sinks().push_back(log_);
        events_.Install(ctx_);
        test::ConfigureScriptedModels(ctx_, server_.BaseUrl(), {"m1"});
        session_ = test::CreateSession(ctx_, "free");
    }
    void TearDown() override {
        if (ctx_) {
            EXPECT_EQ(orvex_free(ctx_), ORVEX_OK);
        }
    }

    // Frees the context from this thread once `ready` was seen, with the
    // turn running on another; the turn's outcome.
    test::TurnOutcome FreeDuringTurn(const std::string& ready) {
        std::future<test::TurnOutcome> turn =
            std::async(std::launch::async, [&] { return test::ProcessMessage(ctx_, session_, "go", kModel); });
        EXPECT_TRUE(events_.WaitFor([&](const test::EventRecorder::Event& e) { return e.type == ready; }, kDeadline));
        std::future<orvex_result_t> freed = std::async(std::launch::async, [this] { return orvex_free(ctx_); });
        // A wait the stop missed would hold the free for its whole time-out
        // (120 s for an approval, for ever for a question).
        EXPECT_EQ(freed.wait_for(kDeadline), std::future_status::ready) << "orvex_free did not return";
        EXPECT_EQ(freed.get(), ORVEX_OK);
        // The turn's call had returned before the context went.
        EXPECT_EQ(turn.wait_for(0s), std::future_status::ready);
        const test::TurnOutcome out = turn.get();
        ctx_ = nullptr;
        return out;
    }

    test::TempDir dir_;
    test::ScriptedLlmServer server_;
    std::shared_ptr<test::CaptureSink> log_ = std::make_shared<test::CaptureSink>();
    orvex_context* ctx_ = nullptr;
    std::string session_;
    test::EventRecorder events_;
};

TEST_F(ContextFreeTest, FreeWhileATurnStreamsStopsItAndRefusesNewTurns) {
    // The reply streams one piece, then stays silent until the turn stops.
    server_.Enqueue(ScriptedReply::Stream({chat::WithRole(chat::TextChunk("partial"))}, false).EndWith(test::ReplyEnd::Stall));
    const std::string other = test::CreateSession(ctx_, "other");
    // The turn's last event comes while orvex_free waits for it: a turn
    // asked for now is refused, and nothing of it runs.
    std::atomic<int> late_rc{1};
    events_.SetHook([&](const test::EventRecorder::Event& e) {
        if (e.type != "agent.message_end") return;
        orvex_message_result_t result{nullptr, nullptr, 0, nullptr};
        late_rc = orvex_session_process_message(ctx_, other.c_str(), "late", kModel, nullptr, nullptr, &result);
    });
    const test::TurnOutcome out = FreeDuringTurn("agent.text_delta");
    EXPECT_EQ(out.rc, ORVEX_OK);
    EXPECT_EQ(out.status, "incomplete");
    EXPECT_EQ(out.text, "partial");
    EXPECT_EQ(late_rc, ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(server_.RequestCount(), 1u);
}

// A turn waiting for an approval or for the answer to a question.
struct HostWait {
    const char* name;
    std::function<ScriptedReply(const std::string& outside)> reply;
    const char* announced;  // the event after which the turn waits
};

ORVEX_THREADED_SUITE(ContextFreeWaitTest);
class ContextFreeWaitTest : public ContextFreeTest, public ::testing::WithParamInterface<HostWait> {};

TEST_P(ContextFreeWaitTest, FreeEndsTheWait) {
    server_.Enqueue(GetParam().reply((dir_.path() / "outside" / "x").string()));
    server_.Enqueue(chat::StreamText("must not be asked"));
    const test::TurnOutcome out = FreeDuringTurn(GetParam().announced);
    EXPECT_EQ(out.rc, ORVEX_OK);
    EXPECT_EQ(out.status, "incomplete");
    EXPECT_EQ(server_.RequestCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, ContextFreeWaitTest,
    ::testing::Values(
        HostWait{"approval",
                 [](const std::string& outside) {
                     return chat::StreamToolCalls({{"rm1", "Bash", {{"command", "rm -f " + outside}}}});
                 },
                 "agent.approval"},
        HostWait{"question",
                 [](const std::string&) {
                     const json option_a = {{"label", "A"}, {"description", "a"}};
                     const json option_b = {{"label", "B"}, {"description", "b"}};
                     const json question = {{"question", "Which?"},
                                            {"header", "Pick"},
                                            {"options", {option_a, option_b}},
                                            {"multiSelect", false}};
                     return chat::StreamToolCalls({{"ask1", "AskUserQuestion", {{"questions", {question}}}}});
                 },
                 "agent.tool_call"}),
    [](const ::testing::TestParamInfo<HostWait>& info) { return std::string(info.param.name); });

TEST_F(ContextFreeTest, FreeFromInsideTheHandlerIsRefusedAndTheContextGoesOn) {
    std::atomic<int> in_turn{1};
    std::atomic<int> in_run{1};
    events_.SetHook([&](const test::EventRecorder::Event& e) {
        if (e.type != "agent.text_delta") return;
        (e.data["sessionId"] == session_ ? in_turn : in_run) = orvex_free(ctx_);
    });
    server_.Enqueue(chat::StreamText("turn"));
    const test::TurnOutcome out = test::ProcessMessage(ctx_, session_, "go", kModel);
    EXPECT_EQ(out.status, "complete");
    EXPECT_EQ(in_turn, ORVEX_ERR_INVALID_ARGUMENT);

    // An automation run raises its events on a thread of its own.
    AutomationJob job;
    job.id = "automation-1";
    job.name = "daily";
    job.schedule = "0 9 * * *";
    job.prompt = "report";
    job.model = kModel;
    job.cwd = dir_.path() / "base" / "workspace";
    server_.Enqueue(chat::StreamText("run"));
    std::thread run([&] { ctx_->main_agent->RunAutomationJob(job); });
    run.join();
    EXPECT_EQ(in_run, ORVEX_ERR_INVALID_ARGUMENT);
    events_.SetHook(nullptr);

    size_t refused = 0;
    for (const std::string& line : log_->Lines()) {
        refused += line == "[error] SDK Error: orvex_free called from inside the event handler; the context is kept";
    }
    EXPECT_EQ(refused, 2u);
    server_.Enqueue(chat::StreamText("still here"));
    EXPECT_EQ(test::ProcessMessage(ctx_, session_, "again", kModel).text, "still here");
}

}  // namespace
}  // namespace orvex
