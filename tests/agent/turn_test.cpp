// Whole turns through the C interface against the scripted chat-completions
// server: events, transcripts, session statuses, result records, approvals,
// user responses and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/cli_agent.h"
#include "agent/exec_approval_manager.h"
#include "automation/automation_job.h"
#include "capi/context.h"
#include "core/json_util.h"
#include "orvex_c.h"
#include "support/scripted_llm_server.h"
#include "support/sdk_host.h"
#include "support/temp_dir.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::ScriptedReply;
namespace chat = test::chat;

// Upper bound on every wait in these tests: event waits, the Slow tool's loop and the stopper
// threads' polling.
constexpr auto kDeadline = 20s;
// The turn asks for "openai/m1", while the requests name only "m1" as the model; the part before
// the slash picks the configured provider.
constexpr const char* kModel = "openai/m1";

// A handler-side copy of an event: its type, its parsed data and its arrival time, which the stop
// tests use to measure how soon a turn ended.
struct Event {
    std::string type;
    json data;
    std::chrono::steady_clock::time_point at;
};

using Outcome = test::TurnOutcome;

// Conversation and trace ids must be exactly 32 lowercase hex digits; uppercase letters or any
// other length fail.
bool IsHex32(const json& value) {
    if (!value.is_string()) return false;
    const std::string text = value.get<std::string>();
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Without the three keys every turn event carries.
json Payload(json data) {
    // Taken by value, so the caller's event is left as it was; erasing a key that is absent does
    // nothing.
    data.erase("sequence");
    data.erase("sessionId");
    data.erase("conversation_id");
    return data;
}

ORVEX_THREADED_SUITE(TurnTest);
// SetUp installs the event handler before any turn runs, so no event is missed. It then configures
// one model with a 128000-token window, creates one session and registers the test tools.
class TurnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx_ = orvex_init(dir_.path().string().c_str(), nullptr, nullptr);
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(orvex_set_event_handler(ctx_, &TurnTest::OnEvent, this), ORVEX_OK);
        Configure(128000);
        session_ = CreateSession();
        RegisterTestTools();
    }

    void TearDown() override {
        // Lets a Slow tool that is still looping return before the context is freed.
        release_slow_ = true;
        if (ctx_) {
            EXPECT_EQ(orvex_free(ctx_), ORVEX_OK);
        }
        // The approval time-out is process-wide, so it is put back to 120 s for the following
        // tests.
        ExecApprovalManager::SetDefaultTimeoutForTesting(120s);
    }

    // The context window sets the round budget; the budget tests configure 32768 and expect 32
    // rounds.
    void Configure(int context_window) {
        const json config = {{"provider", "openai"},
                             {"baseUrl", server_.BaseUrl()},
                             {"apiKey", "k"},
                             {"models", {{{"id", "m1"}, {"name", "Model One"}, {"contextWindow", context_window}}}}};
        ASSERT_EQ(orvex_set_model_config(ctx_, DumpJson(config).c_str()), ORVEX_OK);
    }

    std::string CreateSession() {
        char* id = nullptr;
        EXPECT_EQ(orvex_session_create(ctx_, "test", nullptr, &id), ORVEX_OK);
        // A null id becomes an empty string; the C string is freed after its copy is taken.
        std::string out = id ? id : "";
        orvex_free_string(id);
        return out;
    }

    // A new session, with the events seen so far forgotten.
    std::string FreshSession() {
        {
            // Cleared under the lock, so EventsOf and WaitForEvent see only events from the new
            // session onward.
            std::lock_guard<std::mutex> lock(mutex_);
            events_.clear();
        }
        return CreateSession();
    }

    // Runs a turn whose first `event_type` event the host answers with
    // `answer`: inside its handler, or from another thread once it saw it.
    Outcome RunAnswering(const std::string& session, const std::string& message, const std::string& event_type,
                         bool in_handler, const std::function<void()>& answer) {
        // In handler mode the answer runs inside OnEvent, on whatever thread delivers the event,
        // while that event is still being delivered.
        if (in_handler) {
            hook_ = [&](const Event& e) {
                if (e.type == event_type) answer();
            };
        }
        // The host thread is started in both modes but returns at once in handler mode, so the
        // join below is the same either way.
        std::thread host([&] {
            if (in_handler) return;
            // A failed ASSERT here only leaves the thread's lambda; the turn then runs until its
            // own wait ends.
            ASSERT_TRUE(WaitForEvent(event_type));
            std::this_thread::sleep_for(20ms);  // the wait has begun by now
            answer();
        });
        // Run blocks this thread until the turn ends, so the answer must come from the hook or
        // from the host thread.
        const Outcome out = Run(session, message);
        host.join();
        // The hook captures event_type and answer by reference; it is cleared here, before they go
        // out of scope.
        hook_ = nullptr;
        return out;
    }

    // The main agent's registry; a tool registered here is offered to the model, as the Echo check
    // in the first test shows.
    ToolRegistry& Tools() { return *ctx_->main_agent->tools(); }

    void RegisterTestTools() {
        // Echo returns "echo:" followed by its input as JSON, so {"x":1} gives "echo:{\"x\":1}".
        Tools().Register("Echo", "Echoes its input", {{"type", "object"}},
                         [](const ToolContext&, const json& params) { return "echo:" + DumpJson(params); });
        // Runs until the turn is stopped (or the test ends).
        Tools().Register("Slow", "Waits for a stop", {{"type", "object"}}, [this](const ToolContext& context, const json&) {
            // Set first, so the stopper threads know the tool is running before they stop the
            // turn.
            slow_started_ = true;
            const auto deadline = std::chrono::steady_clock::now() + kDeadline;
            // Polls every 2 ms and ends on release, on a stop seen through is_cancelled, or after
            // kDeadline. In every case it returns "slow done", which is why a stopped Slow still
            // has a result.
            while (!release_slow_ && !context.is_cancelled() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(2ms);
            }
            return std::string("slow done");
        });
        // The gate judges "Write" by its path; this one writes nothing.
        Tools().Register("Write", "Pretends to write", {{"type", "object"}},
                         [](const ToolContext&, const json& params) { return "wrote " + params["path"].get<std::string>(); });
        // Registered with the extra true flag. The tests expect its tool_call events to carry
        // need_user_response true and its result to be the host's answer rather than this
        // handler's text.
        Tools().Register("Ask", "Asks the user", {{"type", "object"}},
                         [](const ToolContext&, const json&) { return std::string("handler must not run"); }, true);
    }

    static void OnEvent(const orvex_event_t* event, void* user) {
        auto* self = static_cast<TurnTest*>(user);
        // json::parse throws on data that is not JSON, so every event must carry valid JSON.
        Event copy{event->type, json::parse(event->data), std::chrono::steady_clock::now()};
        // The event is handed back to the context at once; only the copy is kept.
        EXPECT_EQ(orvex_free_event(self->ctx_, event), ORVEX_OK);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events_.push_back(copy);
        }
        // Waiters are woken after the lock is released and before the hook runs.
        self->changed_.notify_all();
        // The hook runs outside the lock, so it may call Events, the session list or any export
        // without blocking on mutex_.
        if (self->hook_) self->hook_(copy);
    }

    // An automation of the main agent, run directly in the tests.
    AutomationJob DailyJob() const {
        // Built here and passed straight to RunAutomationJob; the schedule string is only echoed
        // back in events.
        AutomationJob job;
        job.id = "automation-1";
        job.name = "daily";
        job.schedule = "0 9 * * *";
        job.prompt = "write the report";
        job.model = kModel;
        // The job's working directory lies under the test's directory; run_started and
        // run_finished report it as workspaceDir.
        job.cwd = dir_.path() / "workspace";
        return job;
    }

    std::vector<Event> Events() {
        // Returns a copy, so callers can read it while the handler keeps appending.
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Event> EventsOf(const std::string& type) {
        std::vector<Event> out;
        for (auto& e : Events()) {
            if (e.type == type) out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> Types() {
        std::vector<std::string> out;
        for (auto& e : Events()) out.push_back(e.type);
        return out;
    }
    bool WaitForEvent(const std::string& type, size_t count = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for with a predicate returns false only if the count is still short when kDeadline
        // passes.
        return changed_.wait_for(lock, kDeadline, [&] {
            size_t seen = 0;
            // Counts matching events by adding the bool; count lets a caller wait for the n-th
            // one.
            for (auto& e : events_) seen += e.type == type;
            return seen >= count;
        });
    }

    Outcome Run(const std::string& session, const std::string& message, const char* model = kModel) {
        return test::ProcessMessage(ctx_, session, message, model);
    }

    json History(const std::string& session) {
        char* out = nullptr;
        // 0 is passed as the third argument; a null result parses as an empty array.
        EXPECT_EQ(orvex_session_get_history(ctx_, session.c_str(), 0, &out), ORVEX_OK);
        json history = json::parse(out ? out : "[]");
        orvex_free_string(out);
        return history;
    }

    // The status shown in the session list; "(not listed)" is returned for a session the list
    // leaves out, such as an automation run's.
    std::string Status(const std::string& session) {
        char* out = nullptr;
        EXPECT_EQ(orvex_session_list(ctx_, &out), ORVEX_OK);
        const json list = json::parse(out ? out : "{}");
        orvex_free_string(out);
        for (const auto& s : list["sessions"]) {
            if (s["sessionId"] == session) return s["status"];
        }
        return "(not listed)";
    }

    test::TempDir dir_;
    test::ScriptedLlmServer server_;
    orvex_context* ctx_ = nullptr;
    std::string session_;
    // mutex_ guards events_, and changed_ is signalled on each new event; hook_ is set before a
    // turn starts and cleared after it ends.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::function<void(const Event&)> hook_;
    // Atomics because the Slow tool runs on a turn's thread while the test thread reads or sets
    // them.
    std::atomic<bool> slow_started_{false};
    std::atomic<bool> release_slow_{false};
};

// The role and text of each transcript entry's message, with tool calls and
// results spelt out.
std::vector<std::string> Transcript(const json& history) {
    // An assistant message with text and one call becomes, for example, "assistant:Let me
    // look.[call c1 Echo] (complete)".
    std::vector<std::string> lines;
    for (const auto& entry : history) {
        const json& message = entry["message"];
        std::string line = message["role"].get<std::string>() + ":";
        for (const auto& block : message["content"]) {
            // A block without "type" counts as text; any non-call block adds its text, or nothing
            // if it has none.
            const std::string type = block.value("type", "text");
            if (type == "tool_call") {
                line += "[call " + block["id"].get<std::string>() + " " + block["name"].get<std::string>() + "]";
            } else {
                line += block.value("text", "");
            }
        }
        if (message.contains("status")) line += " (" + message["status"].get<std::string>() + ")";
        // " (error)" is added only when is_error is present and true.
        if (message.contains("is_error") && message["is_error"].get<bool>()) line += " (error)";
        lines.push_back(line);
    }
    return lines;
}

TEST_F(TurnTest, ToolRoundThenAnswer) {
    // The first reply streams text and then one Echo call. The second reply's two numbers add up
    // to the turn's total of 10.
    server_.Enqueue(chat::StreamToolCalls({{"c1", "Echo", {{"x", 1}}}}, "Let me look."));
    server_.Enqueue(chat::StreamText("Done.", 7, 3));

    const Outcome out = Run(session_, "hello");
    ASSERT_EQ(out.rc, ORVEX_OK);
    EXPECT_EQ(out.text, "Done.");
    EXPECT_EQ(out.session_id, session_);
    EXPECT_EQ(out.total_tokens, 10);
    EXPECT_EQ(out.status, "complete");
    // The outcome's status is "complete", while the session list shows "completed".
    EXPECT_EQ(Status(session_), "completed");

    const auto events = Events();
    const std::vector<std::pair<std::string, json>> expected = {
        {"agent.message_start", {{"status", "started"}}},
        {"agent.text_delta", {{"text", "Let me look."}}},
        {"agent.tool_call", {{"id", "c1"}, {"name", "Echo"}, {"input", {{"x", 1}}}, {"need_user_response", false}}},
        {"agent.tool_result", {{"tool_call_id", "c1"}, {"content", "echo:{\"x\":1}"}}},
        {"agent.text_delta", {{"text", "Done."}}},
        {"agent.message_end", json::object()},
    };
    // Exactly these six events in this order; a plain tool round emits nothing else.
    ASSERT_EQ(events.size(), expected.size());
    const json conversation = events[0].data["conversation_id"];
    // The conversation id is generated for the turn and is read from the first event.
    EXPECT_TRUE(IsHex32(conversation));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, expected[i].first);
        EXPECT_EQ(Payload(events[i].data), expected[i].second) << events[i].type;
        // Sequence numbers start at 1 and rise by one per event within the turn.
        EXPECT_EQ(events[i].data["sequence"], static_cast<int64_t>(i + 1));
        EXPECT_EQ(events[i].data["sessionId"], session_);
        EXPECT_EQ(events[i].data["conversation_id"], conversation);
    }

    const json history = History(session_);
    const auto lines = Transcript(history);
    // Four entries: the user message, the assistant message with its call, the tool result and the
    // final answer. The user entry is checked separately because it holds the whole wrapped
    // message.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"assistant:Let me look.[call c1 Echo] (complete)", "tool_result:echo:{\"x\":1}",
                                        "assistant:Done. (complete)"}));
    const std::string user_text = history[0]["message"]["content"][0]["text"];
    EXPECT_NE(user_text.find("<user_query>hello</user_query>"), std::string::npos);
    // Every entry after the user message carries the turn's conversation id.
    for (size_t i = 1; i < history.size(); ++i) EXPECT_EQ(history[i]["conversation_id"], conversation);
    // The first assistant entry keeps the usage reported for its own reply.
    EXPECT_EQ(history[1]["message"]["usage"]["total_tokens"], 15);
    // The final answer's entry records the trace id of the request that produced it, the second
    // one, as checked below.
    EXPECT_TRUE(IsHex32(history[3]["message"]["trace_id"]));

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The session, the conversation, the model name without its provider and the trace id are sent
    // as headers.
    EXPECT_EQ(requests[0].Header("X-SESSION-ID"), session_);
    EXPECT_EQ(requests[0].Header("X-CONVERSATION-ID"), conversation.get<std::string>());
    EXPECT_EQ(requests[0].Header("X-MODEL-NAME"), "m1");
    EXPECT_TRUE(IsHex32(requests[0].Header("X-TRACE-ID")));
    // Each request gets its own trace id.
    EXPECT_NE(requests[0].Header("X-TRACE-ID"), requests[1].Header("X-TRACE-ID"));
    EXPECT_EQ(requests[1].Header("X-TRACE-ID"), history[3]["message"]["trace_id"].get<std::string>());

    const json first = requests[0].Json();
    EXPECT_EQ(first["model"], "m1");
    EXPECT_EQ(first["tool_choice"], "auto");
    // The first request holds only the system prompt and the wrapped user message.
    ASSERT_EQ(first["messages"].size(), 2u);
    EXPECT_EQ(first["messages"][0]["role"], "system");
    EXPECT_EQ(first["messages"][1]["role"], "user");
    bool offered_echo = false;
    for (const auto& tool : first["tools"]) {
        if (tool["function"]["name"] == "Echo") {
            offered_echo = true;
            // The tool's schema is sent with a draft-07 $schema key, although Echo was registered
            // with only {"type": "object"}.
            EXPECT_EQ(tool["function"]["parameters"]["$schema"], "http://json-schema.org/draft-07/schema#");
        }
    }
    EXPECT_TRUE(offered_echo);
    const json second = requests[1].Json();
    // The second request adds the assistant message with its call and the tool message answering
    // c1.
    ASSERT_EQ(second["messages"].size(), 4u);
    EXPECT_EQ(second["messages"][2]["role"], "assistant");
    EXPECT_EQ(second["messages"][3]["role"], "tool");
    EXPECT_EQ(second["messages"][3]["tool_call_id"], "c1");

    // The next turn carries the history and no first-turn context.
    server_.Enqueue(chat::StreamText("Again."));
    ASSERT_EQ(Run(session_, "more").status, "complete");
    const json third = server_.Requests()[2].Json();
    // Six messages: system, first user, assistant call, tool result, first answer and the new user
    // message at index 5.
    ASSERT_EQ(third["messages"].size(), 6u);
    const std::string second_user = third["messages"][5]["content"].dump();
    EXPECT_EQ(second_user.find("<user_info>"), std::string::npos);
    // The first turn's user message did carry user_info, so its absence above comes from this
    // being a later turn.
    EXPECT_NE(user_text.find("<user_info>"), std::string::npos);
}

// Each round sends the list of the round before with its own messages
// appended, written the same way every time.
TEST_F(TurnTest, RoundsResendEarlierMessagesByteForByte) {
    // The first turn makes four requests: three tool rounds and a text answer. Its first call's
    // text has non-ASCII characters, quotes, a newline and a tab. Its second round includes an
    // unknown tool, and its third a 700-character argument. All of these must be written the same
    // way each time they are resent.
    server_.Enqueue(chat::StreamToolCalls({{"c1", "Echo", {{"text", "Ünïcode \"q\"\n\t"}}}}, "First."));
    server_.Enqueue(chat::StreamToolCalls({{"c2", "Echo", {{"n", 2}}}, {"c3", "Nope", json::object()}}));
    server_.Enqueue(chat::StreamToolCalls({{"c4", "Echo", {{"long", std::string(700, 'z')}}}}));
    server_.Enqueue(chat::StreamText("Done."));
    ASSERT_EQ(Run(session_, "hello").status, "complete");
    server_.Enqueue(chat::StreamToolCalls({{"c5", "Echo", json::object()}}));
    server_.Enqueue(chat::StreamText("Again."));
    // The second turn adds one tool round and an answer, for six requests in all.
    ASSERT_EQ(Run(session_, "more").status, "complete");

    // The first turn leaves nine messages. These are the user message (1), then round one's
    // assistant and result (2), round two's assistant and two results (3), round three's assistant
    // and result (2), and the final answer (1).
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 6u);
    // The "messages" array without its closing bracket.
    const auto messages_of = [](const std::string& body) {
        const size_t start = body.find("\"messages\":[");
        const size_t end = body.find("],\"model\":");
        EXPECT_NE(start, std::string::npos);
        EXPECT_NE(end, std::string::npos);
        return body.substr(start, end - start);
    };
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& body = requests[i].body;
        // Re-dumping the parsed body gives the same bytes, so every request is written in
        // DumpJson's form.
        EXPECT_EQ(DumpJson(json::parse(body)), body);
        // Indices 0 and 4 start a turn and have no earlier round of the same turn to compare with.
        if (i == 0 || i == 4) continue;  // a turn's first round
        const std::string before = messages_of(requests[i - 1].body);
        const std::string now = messages_of(body);
        // The earlier round's messages, up to its closing bracket, are an exact prefix of this
        // round's, and this round adds more.
        EXPECT_EQ(now.substr(0, before.size()), before);
        EXPECT_GT(now.size(), before.size());
    }
    // The second turn sends its system prompt, the first turn's nine
    // messages and its own user message.
    EXPECT_EQ(requests[4].Json()["messages"].size(), 11u);
}

// The model and expert a turn asks for are saved with its "working" status
// and kept when the context is opened again.
TEST_F(TurnTest, TurnStartSavesModelExpertAndStatus) {
    // Filled from inside the handler at the tool_call event, while the turn is running.
    json seen;
    hook_ = [&](const Event& e) {
        if (e.type != "agent.tool_call") return;
        char* out = nullptr;
        EXPECT_EQ(orvex_session_list(ctx_, &out), ORVEX_OK);
        const json list = json::parse(out ? out : "{}");
        orvex_free_string(out);
        for (const auto& s : list["sessions"]) {
            if (s["sessionId"] == session_) seen = s;
        }
    };
    server_.Enqueue(chat::StreamToolCalls({{"c1", "Echo", json::object()}}));
    server_.Enqueue(chat::StreamText("Done."));
    // The fields start out set, so the strings can be freed whether or not the call filled them;
    // each is freed with orvex_free_string.
    orvex_message_result_t result{nullptr, nullptr, -1, nullptr};
    // "exp-1" is passed as the expert id and the following argument is null.
    ASSERT_EQ(orvex_session_process_message(ctx_, session_.c_str(), "hi", kModel, "exp-1", nullptr, &result), ORVEX_OK);
    orvex_free_string(result.text);
    orvex_free_string(result.session_id);
    orvex_free_string(result.status);
    hook_ = nullptr;
    // While the turn runs, the session is listed as working, with the requested model and expert.
    EXPECT_EQ(seen.value("status", ""), "working");
    EXPECT_EQ(seen.value("model", ""), kModel);
    EXPECT_EQ(seen.value("expertId", ""), "exp-1");

    // The context is freed and opened again on the same directory, so the values below come from
    // what was saved.
    ASSERT_EQ(orvex_free(ctx_), ORVEX_OK);
    ctx_ = orvex_init(dir_.path().string().c_str(), nullptr, nullptr);
    ASSERT_NE(ctx_, nullptr);
    char* out = nullptr;
    ASSERT_EQ(orvex_session_list(ctx_, &out), ORVEX_OK);
    const json list = json::parse(out ? out : "{}");
    orvex_free_string(out);
    ASSERT_EQ(list["sessions"].size(), 1u);
    // After the turn the saved status is completed, and model and expert survive the reopen.
    EXPECT_EQ(list["sessions"][0]["status"], "completed");
    EXPECT_EQ(list["sessions"][0]["model"], kModel);
    EXPECT_EQ(list["sessions"][0]["expertId"], "exp-1");
}

TEST_F(TurnTest, UnusableArgumentsAndUnknownToolsBecomeErrorResults) {
    // Three calls in one reply, with indices 0 to 2: a valid one, one whose arguments are not JSON
    // and one naming no registered tool.
    server_.Enqueue(ScriptedReply::Stream({chat::ToolCallChunk(0, "c1", "Echo", "{\"a\":1}"),
                                           chat::ToolCallChunk(1, "c2", "Echo", "{broken"),
                                           chat::ToolCallChunk(2, "c3", "NoSuchTool", "{}"),
                                           chat::FinishChunk("tool_calls")}));
    server_.Enqueue(chat::StreamText("ok"));
    ASSERT_EQ(Run(session_, "go").status, "complete");

    const auto calls = EventsOf("agent.tool_call");
    ASSERT_EQ(calls.size(), 3u);
    // A valid call's event has no is_error key at all, rather than a false one.
    EXPECT_FALSE(calls[0].data.contains("is_error"));
    // The unparsable call is flagged already in its announcement, with a non-empty error text.
    EXPECT_TRUE(calls[1].data["is_error"].get<bool>());
    EXPECT_FALSE(calls[1].data["error"].get<std::string>().empty());
    // The unknown tool is still announced normally; its failure shows only in the result.
    EXPECT_FALSE(calls[2].data["need_user_response"].get<bool>());
    const auto results = EventsOf("agent.tool_result");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FALSE(results[0].data.contains("is_error"));
    // The result text is "Error: " followed by the error given in the call's event.
    EXPECT_EQ(results[1].data["content"], "Error: " + calls[1].data["error"].get<std::string>());
    EXPECT_EQ(results[2].data["content"], "Error: Tool not found: NoSuchTool");
    EXPECT_TRUE(results[2].data["is_error"].get<bool>());
    // All calls are announced before the first one runs.
    const auto types = Types();
    // Index 0 is message_start; the next six events are the three calls followed by the three
    // results.
    EXPECT_EQ(std::vector<std::string>(types.begin() + 1, types.begin() + 7),
              (std::vector<std::string>{"agent.tool_call", "agent.tool_call", "agent.tool_call", "agent.tool_result",
                                        "agent.tool_result", "agent.tool_result"}));
}

TEST_F(TurnTest, ModelFailureEndsWithErrorAnswer) {
    // An HTTP 401 with an error body from the model server.
    server_.Enqueue(ScriptedReply::Error(401, R"({"error":{"message":"bad key"}})"));
    const Outcome out = Run(session_, "hi");
    // The export itself succeeds; the failure is reported through status and text.
    ASSERT_EQ(out.rc, ORVEX_OK);
    EXPECT_EQ(out.status, "error");
    // The answer is the error wrapped as "[Error: ...]".
    EXPECT_EQ(out.text.rfind("[Error: ", 0), 0u) << out.text;
    EXPECT_EQ(out.text.back(), ']');
    EXPECT_EQ(out.total_tokens, 0);
    EXPECT_EQ(Status(session_), "failed");
    // Only the start and end events are sent, and the end event carries the same error text.
    EXPECT_EQ(Types(), (std::vector<std::string>{"agent.message_start", "agent.message_end"}));
    EXPECT_EQ(Payload(EventsOf("agent.message_end")[0].data), (json{{"error", out.text}}));
    const auto lines = Transcript(History(session_));
    ASSERT_EQ(lines.size(), 2u);
    // The error answer is kept in the transcript and flagged as an error.
    EXPECT_EQ(lines[1], "assistant:" + out.text + " (error)");
}

TEST_F(TurnTest, UnresolvableModelOrUnknownSessionFailTheExport) {
    // A model with an unknown provider fails the export with ORVEX_ERR_SESSION and marks the
    // session failed; an empty model does the same.
    EXPECT_EQ(Run(session_, "hi", "nope/x").rc, ORVEX_ERR_SESSION);
    EXPECT_EQ(Status(session_), "failed");
    EXPECT_EQ(Run(session_, "hi", "").rc, ORVEX_ERR_SESSION);
    // An unknown session id is an invalid argument.
    EXPECT_EQ(Run("no-such-session", "hi").rc, ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(Events().empty());
    // None of the three calls emitted an event or reached the server.
    EXPECT_EQ(server_.RequestCount(), 0u);
    // The user messages stay in the transcript; nothing else was added.
    EXPECT_EQ(Transcript(History(session_)).size(), 2u);
}

TEST_F(TurnTest, StopMidRoundLeavesLaterCallsUnrun) {
    // The Slow call runs first; the two Echo calls after it are announced but never run once the
    // stop arrives.
    server_.Enqueue(chat::StreamToolCalls({{"c1", "Slow", json::object()},
                                           {"c2", "Echo", {{"n", 2}}},
                                           {"c3", "Echo", {{"n", 3}}}}));
    // Waits until Slow has begun, then stops the session from another thread.
    std::thread stopper([this] {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!slow_started_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(orvex_session_stop(ctx_, session_.c_str()), ORVEX_OK);
    });
    const Outcome out = Run(session_, "work");
    stopper.join();
    EXPECT_EQ(out.status, "incomplete");
    // A stopped turn ends "incomplete" with this text, and the session is listed as failed.
    EXPECT_EQ(out.text, "Interrupted by user");
    EXPECT_EQ(Status(session_), "failed");
    EXPECT_EQ(EventsOf("agent.tool_call").size(), 3u);
    // Only Slow's result is emitted; Slow returns "slow done" once its loop sees the cancellation.
    ASSERT_EQ(EventsOf("agent.tool_result").size(), 1u);
    EXPECT_EQ(Payload(EventsOf("agent.message_end")[0].data), (json{{"error", "Interrupted by user"}}));
    const auto lines = Transcript(History(session_));
    ASSERT_EQ(lines.size(), 4u);
    // The assistant entry with all three calls is kept as complete, and only the one result that
    // ran is stored.
    EXPECT_EQ(lines[1], "assistant:[call c1 Slow][call c2 Echo][call c3 Echo] (complete)");
    EXPECT_EQ(lines[2], "tool_result:slow done");
    EXPECT_EQ(lines[3], "assistant:Interrupted by user (incomplete)");

    // The next request answers the two calls that never ran.
    server_.Enqueue(chat::StreamText("fine"));
    ASSERT_EQ(Run(session_, "continue").status, "complete");
    // The follow-up turn's request must answer every call of the stopped turn with a tool message.
    const json messages = server_.Requests()[1].Json()["messages"];
    std::vector<std::string> tool_ids;
    for (const auto& m : messages) {
        if (m["role"] == "tool") {
            tool_ids.push_back(m["tool_call_id"]);
            if (m["tool_call_id"] != "c1") {
                // The calls that never ran are answered with the stop's error text, in call order
                // after c1's real result.
                EXPECT_EQ(m["content"], "Error: Interrupted by user");
            }
        }
    }
    EXPECT_EQ(tool_ids, (std::vector<std::string>{"c1", "c2", "c3"}));
    // The transcript keeps what happened.
    EXPECT_EQ(Transcript(History(session_)).size(), 6u);
}

TEST_F(TurnTest, StopDuringStreamKeepsPartialAnswer) {
    // One reply streams "partial", then " rest", then the finish, with WithPause(150ms) on the
    // reply.
    server_.Enqueue(ScriptedReply::Stream({chat::TextChunk("partial"), chat::TextChunk(" rest"), chat::FinishChunk("stop")})
                        .WithPause(150ms));
    // Starts at 1, which is not ORVEX_OK, so the check below fails if the hook never ran.
    std::atomic<int> stop_rc{1};
    hook_ = [&](const Event& e) {
        // The stop is called from inside the handler, at the first text delta.
        if (e.type == "agent.text_delta") stop_rc = orvex_session_stop(ctx_, session_.c_str());
    };
    const Outcome out = Run(session_, "talk");
    hook_ = nullptr;
    EXPECT_EQ(stop_rc, ORVEX_OK);
    EXPECT_EQ(out.status, "incomplete");
    // Only the text received before the stop is kept as the answer.
    EXPECT_EQ(out.text, "partial");
    EXPECT_EQ(EventsOf("agent.text_delta").size(), 1u);
    EXPECT_EQ(Payload(EventsOf("agent.message_end")[0].data), (json{{"error", "Interrupted by user"}}));
    const auto lines = Transcript(History(session_));
    ASSERT_EQ(lines.size(), 3u);
    // The partial answer is stored as an incomplete assistant message, followed by the interrupted
    // answer.
    EXPECT_EQ(lines[1], "assistant:partial (incomplete)");
    EXPECT_EQ(lines[2], "assistant:Interrupted by user (incomplete)");
    EXPECT_EQ(Status(session_), "failed");
}

TEST_F(TurnTest, ApprovalsFromAnotherThreadAndFromTheHandler) {
    // A path in a directory beside the test's own, outside the workspace, so the Write call needs
    // approval.
    const std::string outside = (dir_.path().parent_path() / "orvex-outside" / "x.txt").string();
    struct Case {
        const char* name;
        // The value passed to orvex_session_set_approval: 0 approves, 5 denies and 2 reports a
        // time-out, as the expected results show.
        int decision;
        bool in_handler;
        std::string result;
    };
    // Each case runs in a new session with a fresh event list, so EventsOf sees only that case's
    // events.
    const std::vector<Case> cases = {
        {"approved from another thread", 0, false, "wrote " + outside},
        {"approved inside the handler", 0, true, "wrote " + outside},
        {"denied", 5, false, "Error: Tool execution denied: approval denied"},
        {"host says timeout", 2, true, "Error: Approval timed out: high-risk operation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string session = FreshSession();
        server_.Enqueue(chat::StreamToolCalls({{"w1", "Write", {{"path", outside}}}}));
        server_.Enqueue(chat::StreamText("after"));
        std::atomic<int> answer_rc{1};
        const Outcome out = RunAnswering(session, "write it", "agent.approval", c.in_handler, [&] {
            answer_rc = orvex_session_set_approval(ctx_, session.c_str(), "w1", c.decision);
        });
        // The answer is accepted in both modes, from the handler and from another thread.
        EXPECT_EQ(answer_rc, ORVEX_OK);
        EXPECT_EQ(out.status, "complete");
        const auto approvals = EventsOf("agent.approval");
        ASSERT_EQ(approvals.size(), 1u);
        // The approval event names the tool and its path in the command and carries the call id,
        // which the host answers by.
        EXPECT_EQ(Payload(approvals[0].data), (json{{"command", "tool:Write path:" + outside}, {"tool_call_id", "w1"}}));
        EXPECT_TRUE(IsHex32(approvals[0].data["conversation_id"]));
        const auto results = EventsOf("agent.tool_result");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].data["content"], c.result);
        // Nothing is pending any more.
        EXPECT_EQ(orvex_session_set_approval(ctx_, session.c_str(), "w1", 0), ORVEX_ERR_INVALID_ARGUMENT);
    }
}

TEST_F(TurnTest, UnansweredApprovalTimesOutAsDenied) {
    // Set before CreateSession, since the session's loop takes the time-out when it is built;
    // TearDown restores it.
    ExecApprovalManager::SetDefaultTimeoutForTesting(200ms);
    const std::string session = CreateSession();  // its loop is built with the short time-out
    const std::string outside = (dir_.path().parent_path() / "orvex-outside" / "y.txt").string();
    server_.Enqueue(chat::StreamToolCalls({{"w1", "Write", {{"path", outside}}}}));
    server_.Enqueue(chat::StreamText("after"));
    // With no answer, the wait ends after 200 ms and the turn goes on to the next reply.
    EXPECT_EQ(Run(session, "write").status, "complete");
    const auto results = EventsOf("agent.tool_result");
    ASSERT_EQ(results.size(), 1u);
    // An unanswered approval gives the same result as an explicit denial, flagged as an error.
    EXPECT_EQ(results[0].data["content"], "Error: Tool execution denied: approval denied");
    EXPECT_TRUE(results[0].data["is_error"].get<bool>());
}

TEST_F(TurnTest, UserResponsesReachTheWaitingTool) {
    struct Case {
        const char* name;
        bool in_handler;
    };
    for (const Case& c : {Case{"answered while announced", true}, Case{"answered from another thread", false}}) {
        SCOPED_TRACE(c.name);
        const std::string session = FreshSession();
        // Ask is called with an empty questions list; its result can come only from the host's
        // answer.
        server_.Enqueue(chat::StreamToolCalls({{"q1", "Ask", {{"questions", json::array()}}}}));
        server_.Enqueue(chat::StreamText("thanks"));
        std::atomic<int> answer_rc{1};
        const Outcome out = RunAnswering(session, "ask me", "agent.tool_call", c.in_handler, [&] {
            answer_rc = orvex_session_set_tool_user_response(ctx_, session.c_str(), "q1", "blue");
        });
        // The call's announcement marks it as waiting for a user response.
        EXPECT_TRUE(EventsOf("agent.tool_call")[0].data["need_user_response"].get<bool>());
        EXPECT_EQ(answer_rc, ORVEX_OK);
        EXPECT_EQ(out.status, "complete");
        const auto results = EventsOf("agent.tool_result");
        ASSERT_EQ(results.size(), 1u);
        // The result is exactly the host's answer, with nothing added.
        EXPECT_EQ(Payload(results[0].data), (json{{"tool_call_id", "q1"}, {"content", "blue"}}));
        // Once the response is used the call is no longer pending, so a second answer is rejected.
        EXPECT_EQ(orvex_session_set_tool_user_response(ctx_, session.c_str(), "q1", "late"), ORVEX_ERR_INVALID_ARGUMENT);
    }
}

TEST_F(TurnTest, StopEndsUserResponseWaitPromptly) {
    // Only the Ask call is queued; the stop ends the turn, so no further reply is needed.
    server_.Enqueue(chat::StreamToolCalls({{"q1", "Ask", json::object()}}));
    std::chrono::steady_clock::time_point stopped_at;
    std::thread host([&] {
        ASSERT_TRUE(WaitForEvent("agent.tool_call"));
        // A stop before the tool begins would leave it unrun: wait for its wait.
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        const auto waiting = [&] {
            // FindAgentLoop may return nothing before the session's loop exists, so the null check
            // comes first.
            auto loop = ctx_->main_agent->FindAgentLoop(session_);
            return loop && loop->user_responses().HasPending("q1");
        };
        while (!waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(waiting()) << "the tool never began its wait";
        stopped_at = std::chrono::steady_clock::now();
        EXPECT_EQ(orvex_session_stop(ctx_, session_.c_str()), ORVEX_OK);
    });
    const Outcome out = Run(session_, "ask");
    host.join();
    EXPECT_EQ(out.text, "Interrupted by user");
    const auto results = EventsOf("agent.tool_result");
    ASSERT_EQ(results.size(), 1u);
    // A wait ended by a stop becomes this error result.
    EXPECT_EQ(results[0].data["content"], "Error: Tool response wait cancelled");
    const auto end = EventsOf("agent.message_end");
    ASSERT_EQ(end.size(), 1u);
    // The wait polls the stop flag every 200 ms; one that missed the stop
    // would last until the response time-out.
    EXPECT_LT(end[0].at - stopped_at, 5s);
}

// An approval wait lasts 120 s; a stop ends it at once, as denied, and the
// turn ends stopped. Both kinds: a risky call, and going on past the budget.
TEST_F(TurnTest, StopEndsAnApprovalWaitAtOnce) {
    Configure(32768);  // a budget of 32 rounds
    const std::string outside = (dir_.path().parent_path() / "orvex-outside" / "z.txt").string();
    // With false, a Write call outside the workspace asks for approval at once. With true, 32 Echo
    // rounds use up the budget, and going on past it asks for approval.
    for (const bool budget : {false, true}) {
        SCOPED_TRACE(budget ? "budget" : "risky call");
        const std::string session = FreshSession();
        if (budget) {
            // 32 rounds of one Echo call each, exactly the budget; nothing is queued after them
            // because the stop comes first.
            for (int i = 0; i < 32; ++i) server_.Enqueue(chat::StreamToolCalls({{"c" + std::to_string(i), "Echo", json::object()}}));
        } else {
            server_.Enqueue(chat::StreamToolCalls({{"w1", "Write", {{"path", outside}}}}));
        }
        const size_t requests = server_.RequestCount();
        // The stop is called from inside the handler, as the approval is announced.
        hook_ = [&](const Event& e) {
            if (e.type == "agent.approval") {
                EXPECT_EQ(orvex_session_stop(ctx_, session.c_str()), ORVEX_OK);
            }
        };
        const Outcome out = Run(session, "go");
        hook_ = nullptr;
        EXPECT_EQ(out.status, "incomplete");
        EXPECT_EQ(out.text, "Interrupted by user");
        EXPECT_EQ(EventsOf("agent.approval").size(), 1u);
        // The budget case sends all 32 rounds before its approval; the risky call ends after its
        // single request.
        EXPECT_EQ(server_.RequestCount() - requests, budget ? 32u : 1u);
        if (!budget) {
            // The risky call's stopped approval ends as a denial.
            EXPECT_EQ(EventsOf("agent.tool_result")[0].data["content"], "Error: Tool execution denied: approval denied");
        }
        // Nothing is left pending. The budget case uses the id "x" because the test does not read
        // the generated id.
        EXPECT_EQ(orvex_session_set_approval(ctx_, session.c_str(), budget ? "x" : "w1", 0), ORVEX_ERR_INVALID_ARGUMENT);
    }
}

TEST_F(TurnTest, IterationBudgetAsksToContinue) {
    Configure(32768);  // a budget of 32 rounds
    for (const bool approve : {true, false}) {
        SCOPED_TRACE(approve ? "approved" : "refused");
        const std::string session = FreshSession();
        // Each round calls Echo with its index, so 32 rounds fill the budget.
        for (int i = 0; i < 32; ++i) server_.Enqueue(chat::StreamToolCalls({{"c" + std::to_string(i), "Echo", {{"i", i}}}}));
        if (approve) {
            // Only when approving: one more tool round and a final answer.
            server_.Enqueue(chat::StreamToolCalls({{"extra", "Echo", json::object()}}));
            server_.Enqueue(chat::StreamText("finished"));
        }
        hook_ = [&](const Event& e) {
            if (e.type == "agent.approval") {
                // 0 approves going on and 1 refuses.
                EXPECT_EQ(orvex_session_set_approval(ctx_, session.c_str(), e.data["tool_call_id"].get<std::string>().c_str(),
                                                     approve ? 0 : 1),
                          ORVEX_OK);
            }
        };
        const Outcome out = Run(session, "loop");
        hook_ = nullptr;
        const auto approvals = EventsOf("agent.approval");
        ASSERT_EQ(approvals.size(), 1u);
        // This approval carries no conversation_id, only the session id.
        EXPECT_FALSE(approvals[0].data.contains("conversation_id"));
        EXPECT_EQ(approvals[0].data["sessionId"], session);
        EXPECT_EQ(approvals[0].data["command"], "Max iterations reached, Want to continue?");
        const std::string id = approvals[0].data["tool_call_id"];
        // The id is "max_iterations_reached_" followed by 8 more characters.
        EXPECT_EQ(id.rfind("max_iterations_reached_", 0), 0u);
        EXPECT_EQ(id.size(), std::string("max_iterations_reached_").size() + 8);
        // The approval comes after the 32nd round's result.
        const auto types = Types();
        const size_t approval_at = std::find(types.begin(), types.end(), "agent.approval") - types.begin();
        // All 32 results are emitted before the approval is asked.
        EXPECT_EQ(std::count(types.begin(), types.begin() + approval_at, "agent.tool_result"), 32);
        if (approve) {
            EXPECT_EQ(out.status, "complete");
            EXPECT_EQ(out.text, "finished");
            // The 33rd result is the extra round's.
            EXPECT_EQ(EventsOf("agent.tool_result").size(), 33u);
        } else {
            EXPECT_EQ(out.status, "incomplete");
            // A refusal ends the turn incomplete with this text, and the session is listed as
            // failed.
            EXPECT_EQ(out.text, "Max iterations reached");
            EXPECT_EQ(Payload(EventsOf("agent.message_end")[0].data), (json{{"error", "Max iterations reached"}}));
            EXPECT_EQ(Status(session), "failed");
        }
    }
}

TEST_F(TurnTest, EmptyRepliesAreResentAFewTimes) {
    // A reply that only finishes, with no text and no tool call.
    const ScriptedReply empty = ScriptedReply::Stream({chat::FinishChunk("stop")});
    // Two empty replies, then text: the same request goes out again.
    server_.Enqueue(empty);
    server_.Enqueue(empty);
    server_.Enqueue(chat::StreamText("there"));
    EXPECT_EQ(Run(session_, "hi").text, "there");
    ASSERT_EQ(server_.RequestCount(), 3u);
    const auto requests = server_.Requests();
    // The re-sent request is identical to the first, byte for byte.
    EXPECT_EQ(requests[0].body, requests[2].body);

    // Four in a row: the first and three re-sends, then an error answer.
    for (int i = 0; i < 5; ++i) server_.Enqueue(empty);
    // Five empty replies are queued but only four are requested, so one stays in the queue unused.
    const Outcome out = Run(session_, "again");
    EXPECT_EQ(out.status, "error");
    EXPECT_EQ(out.text, "[Error: Model returned an empty response]");
    // Three requests from the first turn plus four here.
    EXPECT_EQ(server_.RequestCount(), 3u + 4u);
}

TEST_F(TurnTest, ContextOverflowIsRecoveredThreeTimes) {
    // A 400 whose message speaks of the model's maximum context length.
    const ScriptedReply overflow =
        ScriptedReply::Error(400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})");
    server_.Enqueue(overflow);
    server_.Enqueue(chat::StreamText("fits now"));
    EXPECT_EQ(Run(session_, "big").text, "fits now");
    const json retried = server_.Requests()[1].Json()["messages"];
    // The retry replaces the older messages after the system prompt with this marker at index 1.
    EXPECT_EQ(retried[1]["content"], "[Context overflow recovery: older messages removed.]");

    for (int i = 0; i < 4; ++i) server_.Enqueue(overflow);
    const Outcome out = Run(session_, "bigger");
    EXPECT_EQ(out.status, "error");
    EXPECT_EQ(out.text,
              "[Error: Context overflow. Unable to process the request due to model context window limitations.]");
    // Two requests from the first turn plus four here: the first and three retries, after which
    // the turn gives the error answer.
    EXPECT_EQ(server_.RequestCount(), 2u + 4u);
}

TEST_F(TurnTest, TurnsOfOneSessionRunOneAtATime) {
    // The first answer is held back 300 ms, so the second turn is started while the first is still
    // waiting.
    server_.Enqueue(chat::StreamText("first answer").WithDelay(300ms));
    server_.Enqueue(chat::StreamText("second answer"));
    std::thread first([&] { EXPECT_EQ(Run(session_, "one").text, "first answer"); });
    // The second Run starts only after the first request reached the server, so the first turn is
    // already running.
    ASSERT_TRUE(server_.WaitForRequests(1, kDeadline));
    const Outcome second = Run(session_, "two");
    first.join();
    EXPECT_EQ(second.text, "second answer");
    // The second request was built after the first turn ended.
    const json messages = server_.Requests()[1].Json()["messages"];
    // Four messages: system, "one", the first answer and "two"; the second turn waited for the
    // first to finish.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2]["content"], "first answer");
}

TEST_F(TurnTest, StopAllTouchesOnlyRunningTurns) {
    server_.Enqueue(chat::StreamText("idle now"));
    ASSERT_EQ(Run(session_, "quick").status, "complete");
    // A session with no turn yet, listed as pending.
    const std::string never_ran = CreateSession();
    const std::string busy = CreateSession();
    server_.Enqueue(chat::StreamToolCalls({{"s1", "Slow", json::object()}}));
    std::thread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!slow_started_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        // Stops every session, but only the one with a running turn changes.
        EXPECT_EQ(orvex_session_stop_all(ctx_), ORVEX_OK);
    });
    const Outcome out = Run(busy, "long");
    stopper.join();
    EXPECT_EQ(out.text, "Interrupted by user");
    EXPECT_EQ(Status(busy), "failed");
    // The earlier completed turn keeps its status.
    EXPECT_EQ(Status(session_), "completed");
    EXPECT_EQ(Status(never_ran), "pending");
}

TEST_F(TurnTest, StopOfIdleSessionMarksItTerminated) {
    // Stopping a session with no running turn succeeds and marks it terminated.
    EXPECT_EQ(orvex_session_stop(ctx_, session_.c_str()), ORVEX_OK);
    EXPECT_EQ(Status(session_), "terminated");
    EXPECT_EQ(orvex_session_stop(ctx_, "unknown"), ORVEX_ERR_INVALID_ARGUMENT);
    // A stop before a turn is forgotten when the turn starts.
    server_.Enqueue(chat::StreamText("ran"));
    // The earlier stop does not end this turn.
    EXPECT_EQ(Run(session_, "go").status, "complete");
    // A new session with nothing pending rejects a tool response.
    EXPECT_EQ(orvex_session_set_tool_user_response(ctx_, CreateSession().c_str(), "x", "y"), ORVEX_ERR_INVALID_ARGUMENT);
}

// The host hears of an automation run before its turn starts and may stop
// it by the run's session id at once: that stop is not lost.
TEST_F(TurnTest, AutomationRunStoppedAsItIsAnnouncedDoesNotRun) {
    // The handler stops the run's session the moment the run is announced, before its turn has
    // started.
    hook_ = [&](const Event& e) {
        if (e.type != "automation.run_started") return;
        EXPECT_EQ(orvex_session_stop(ctx_, e.data["sessionId"].get<std::string>().c_str()), ORVEX_OK);
    };
    server_.Enqueue(chat::StreamText("must not be asked"));
    const AutomationJob job = DailyJob();
    // The checks below read the run's events right after this call, with no wait.
    ctx_->main_agent->RunAutomationJob(job);
    hook_ = nullptr;

    // The stop kept the turn from sending any request.
    EXPECT_EQ(server_.RequestCount(), 0u);
    const auto finished = EventsOf("automation.run_finished");
    ASSERT_EQ(finished.size(), 1u);
    // The stopped run is reported as failed.
    EXPECT_EQ(finished[0].data["status"], "failed");
}

TEST_F(TurnTest, AutomationRunIsATurnInItsOwnSession) {
    // The first run gets a text reply and the second a 401 error.
    server_.Enqueue(chat::StreamText("report"));
    server_.Enqueue(ScriptedReply::Error(401, R"({"error":{"message":"nope"}})"));
    const AutomationJob job = DailyJob();
    ctx_->main_agent->RunAutomationJob(job);
    ctx_->main_agent->RunAutomationJob(job);

    const auto types = Types();
    // Each run wraps a normal turn in run_started and run_finished; the failed run has no text
    // delta.
    EXPECT_EQ(types, (std::vector<std::string>{"automation.run_started", "agent.message_start", "agent.text_delta",
                                               "agent.message_end", "automation.run_finished", "automation.run_started",
                                               "agent.message_start", "agent.message_end", "automation.run_finished"}));
    const auto started = EventsOf("automation.run_started");
    // The run's session id, taken from its start event.
    const std::string run_session = started[0].data["sessionId"];
    EXPECT_EQ(Payload(started[0].data), (json{{"status", "running"},
                                              {"name", "daily"},
                                              {"schedule", "0 9 * * *"},
                                              {"prompt", "write the report"},
                                              {"model", kModel},
                                              {"workspaceDir", job.cwd.string()}}));
    const auto finished = EventsOf("automation.run_finished");
    // A completed run reports the answer text as content.
    EXPECT_EQ(Payload(finished[0].data), (json{{"status", "completed"},
                                               {"content", "report"},
                                               {"name", "daily"},
                                               {"workspaceDir", job.cwd.string()}}));
    EXPECT_EQ(finished[0].data["sessionId"], run_session);
    EXPECT_EQ(finished[1].data["status"], "failed");
    // A failed run's content is the "[Error: ...]" answer.
    EXPECT_EQ(finished[1].data["content"].get<std::string>().rfind("[Error: ", 0), 0u);
    // Run sessions are not listed with the host's sessions.
    EXPECT_EQ(Status(run_session), "(not listed)");
    const std::string user = History(run_session)[0]["message"]["content"][0]["text"];
    EXPECT_NE(user.find("<user_query>write the report</user_query>"), std::string::npos);
    // The run's user message carries the automation reminder as well as the job's prompt as the
    // query.
    EXPECT_NE(user.find("automation"), std::string::npos);
}

}  // namespace
}  // namespace orvex
