// Cron runs over a real older agent, its session-key store and the scripted
// chat-completions server: the events with their envelopes, the run's
// session, and the failures.
#include "legacy/cron_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "legacy/agent.h"
#include "legacy/context.h"
#include "legacy/orvex_policy.h"
#include "legacy/prompt_builder.h"
#include "legacy/session_key_store.h"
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

struct Event {
    std::string type;
    json data;
};

ORVEX_THREADED_SUITE(CronRunTest);
class CronRunTest : public ::testing::Test {
protected:
    // Builds a context with one agent, "main", whose model calls are answered from the scripted
    // server's queue, and a job whose name, schedule, message and model the started event is
    // expected to echo back.
    void SetUp() override {
        ctx.logger = log.logger();
        ctx.base_dir = dir.path();
        ctx.workspace_dir = dir.path() / "workspace";
        std::filesystem::create_directories(ctx.workspace_dir);
        ctx.policy = MakeOrvexPolicy();
        // The policy's factories are registered before the scripted entry is upserted, so the
        // scripted provider is the one the registry holds for these runs.
        ctx.provider_registry = std::make_shared<ProviderRegistry>(log.logger());
        ctx.policy->register_provider_factories(*ctx.provider_registry);
        ctx.provider_registry->UpsertProvider(test::ScriptedProviderEntry(server.BaseUrl()));
        ctx.tool_registry = std::make_shared<ToolRegistry>(log.logger(), dir.path(), nullptr, nullptr,
                                                           ctx.policy->tools);
        ctx.prompt_builder = std::make_shared<PromptBuilder>(dir.path());
        // The store lives under agents/main/sessions and is given the workspace directory, which
        // the first test later finds on the run's session.
        auto store = std::make_shared<SessionManager>(dir.path() / "agents" / "main" / "sessions", log.logger(),
                                                      ctx.workspace_dir.string());
        store_ = store;
        {
            // Stores and agents are put in under the context's mutex, the same lock the run takes
            // its agent under.
            MutexLock lock(ctx.mutex);
            ctx.session_stores["main"] = store;
            ctx.agents["main"] = MakeAgent(ctx, "main", store);
        }
        // The handler is installed after the agent exists and is cleared in TearDown, so no event
        // reaches the fixture once it is gone.
        ctx.events.SetHandler(&CronRunTest::OnEvent, this);
        job.id = "cron_1a2b";
        job.name = "Morning report";
        job.schedule = "0 9 * * *";
        job.message = "Write the report";
        job.agentId = "main";
        job.model = "openai/m1";
    }
    void TearDown() override { ctx.events.SetHandler(nullptr, nullptr); }

    // Copies the event's type and parses its data before Release, so the recorded Event never
    // refers to the released event; the hook is called after the lock is dropped.
    static void OnEvent(const orvex_event_t* event, void* user) {
        auto* self = static_cast<CronRunTest*>(user);
        const Event copy{event->type, json::parse(event->data)};
        {
            std::lock_guard<std::mutex> lock(self->events_mutex);
            self->events.push_back(copy);
        }
        self->ctx.events.Release(event);
        if (self->on_event) self->on_event(copy);
    }

    test::TempDir dir;
    test::CaptureLogger log;
    test::ScriptedLlmServer server;
    Context ctx;
    std::shared_ptr<SessionManager> store_;
    CronJob job;
    // Guards events, which the run's thread appends to while the test thread reads them after the
    // run returns.
    std::mutex events_mutex;
    std::vector<Event> events;
    // Called on the run's thread after each event is recorded.
    std::function<void(const Event&)> on_event;
};

TEST_F(CronRunTest, SuccessfulRunEventsAndSession) {
    server.Enqueue(chat::StreamText("report written"));
    std::string error;
    ASSERT_TRUE(execute_cron_run(&ctx, job, "scheduled", &error)) << error;

    // At least three events are expected: the run's start, the turn's message end and the run's
    // finish.
    ASSERT_GE(events.size(), 3u);
    const json& started = events.front().data;
    EXPECT_EQ(events.front().type, "cron.run_started");
    EXPECT_EQ(started["status"], "running");
    EXPECT_EQ(started["name"], "Morning report");
    EXPECT_EQ(started["schedule"], "0 9 * * *");
    EXPECT_EQ(started["message"], "Write the report");
    EXPECT_EQ(started["model"], "openai/m1");
    // The key is "agent:main:cron:" plus exactly 16 lowercase hex digits, and the run id starts
    // with "run_" and has at most 12 characters.
    const std::string session_key = started["sessionKey"];
    const std::string run_id = started["runId"];
    const std::string prefix = "agent:main:cron:";
    ASSERT_EQ(session_key.rfind(prefix, 0), 0u) << session_key;
    EXPECT_EQ(session_key.size(), prefix.size() + 16) << session_key;
    EXPECT_EQ(session_key.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << session_key;
    ASSERT_EQ(run_id.rfind("run_", 0), 0u) << run_id;
    EXPECT_LE(run_id.size(), 12u) << run_id;

    // Every event carries the same envelope, and its sequence must rise strictly from one event to
    // the next, starting above zero.
    int64_t sequence = 0;
    for (const Event& event : events) {
        SCOPED_TRACE(event.type);
        EXPECT_EQ(event.data["source"], "cron");
        EXPECT_EQ(event.data["agentId"], "main");
        EXPECT_EQ(event.data["sessionKey"], session_key);
        EXPECT_EQ(event.data["trigger"], "scheduled");
        EXPECT_EQ(event.data["runId"], run_id);
        EXPECT_EQ(event.data["jobId"], "cron_1a2b");
        EXPECT_GT(event.data["sequence"].get<int64_t>(), sequence);
        sequence = event.data["sequence"];
    }
    EXPECT_EQ(events.back().type, "cron.run_finished");
    EXPECT_EQ(events.back().data["status"], "completed");
    EXPECT_EQ(events.back().data["content"], "report written");
    // A plain streamed answer is expected to leave stopReason as an empty string.
    EXPECT_EQ(events.back().data["stopReason"], "");
    EXPECT_EQ(events[events.size() - 2].type, "agent.message_end");

    // The run's session is looked up in the agent's own store, so the run must have created it
    // there.
    const auto session = store_->GetSession(session_key);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->workspaceDir, ctx.workspace_dir);  // an empty workspaceDir: the context's
    // Exactly one completion line is logged, naming the job, the run and the session.
    EXPECT_EQ(log.Count("[info] Cron run completed: job=cron_1a2b, run=" + run_id + ", session=" + session_key), 1u);

    // A second run gets a session of its own.
    server.Enqueue(chat::StreamText("again"));
    // Events are cleared so that front() is the second run's start; the first session must still
    // be in the store afterwards.
    events.clear();
    ASSERT_TRUE(execute_cron_run(&ctx, job, "scheduled", &error));
    EXPECT_NE(events.front().data["sessionKey"], session_key);
    EXPECT_NE(events.front().data["runId"], run_id);
    EXPECT_TRUE(store_->GetSession(session_key).has_value());
}

TEST_F(CronRunTest, FailuresAsATable) {
    // No such agent: no event, and the callback's log line.
    job.agentId = "ghost";
    std::string error;
    EXPECT_FALSE(execute_cron_run(&ctx, job, "scheduled", &error));
    EXPECT_EQ(error, "Agent not found: ghost");
    run_scheduled_cron_job(&ctx)(job);
    EXPECT_EQ(log.Count("[error] Error processing scheduled cron job 'Morning report': Agent not found: ghost"), 1u);
    EXPECT_TRUE(events.empty());
    // A null context is also a failure.
    EXPECT_FALSE(execute_cron_run(nullptr, job, "scheduled", &error));

    // A turn that ends only with the model's failure is reported failed.
    job.agentId = "main";
    // A 401 from the server leaves the turn with nothing but the model's error, which becomes both
    // the returned error and the finished event's error.
    server.Enqueue(ScriptedReply::Error(401, R"({"error":{"message":"bad key"}})"));
    EXPECT_FALSE(execute_cron_run(&ctx, job, "scheduled", &error));
    EXPECT_EQ(error, "OpenAI streaming API error (HTTP 401)");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().type, "cron.run_started");
    const json& finished = events.back().data;
    EXPECT_EQ(events.back().type, "cron.run_finished");
    EXPECT_EQ(finished["status"], "failed");
    EXPECT_EQ(finished["error"], "OpenAI streaming API error (HTTP 401)");
    // The failed finish still carries the job's id and trigger.
    EXPECT_EQ(finished["jobId"], "cron_1a2b");
    EXPECT_EQ(finished["trigger"], "scheduled");
    EXPECT_EQ(finished["agentId"], "");
    EXPECT_FALSE(finished.contains("runId"));
}

// A run whose answer cannot be added to its transcript ends there: the
// turn's last event says why, and the run is reported failed with it.
TEST_F(CronRunTest, RunWhoseAnswerCannotBeStoredFails) {
    server.Enqueue(chat::StreamText("report written"));
    std::filesystem::path transcript;
    // On the start event the session already exists, so the hook can find its transcript path and
    // put a directory there before the answer is written.
    on_event = [&](const Event& event) {
        if (event.type != "cron.run_started") return;
        // The run's session exists now; a folder takes its transcript's name.
        transcript = store_->transcript_path(store_->GetSession(event.data["sessionKey"])->sessionId);
        std::filesystem::create_directory(transcript);
    };
    std::string error;
    EXPECT_FALSE(execute_cron_run(&ctx, job, "scheduled", &error));
    // The error wraps the transcript's open failure, with the path and the system's "Is a
    // directory" text, in the turn's storing message.
    const std::string why =
        "Failed to store the turn's messages: Failed to open transcript: " + transcript.string() + " (Is a directory)";
    EXPECT_EQ(error, why);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 2].type, "agent.message_end");
    EXPECT_EQ(events[events.size() - 2].data["error"], why);
    // The turn's last event carries this error and no content.
    EXPECT_FALSE(events[events.size() - 2].data.contains("content"));
    EXPECT_EQ(events.back().type, "cron.run_finished");
    EXPECT_EQ(events.back().data["status"], "failed");
    EXPECT_EQ(events.back().data["error"], why);
}

}  // namespace
}  // namespace orvex::legacy
