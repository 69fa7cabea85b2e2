// Subagent runs end to end through the C interface against the scripted
// chat-completions server: the child session under the parent, the child's
// events, the answer as the Agent tool's result, the explore template's tool
// limits, stops, approvals and questions routed to the child, run records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "agent/cli_agent.h"
#include "agent/exec_approval_manager.h"
#include "agent/subagent_manager.h"
#include "capi/context.h"
#include "core/json_util.h"
#include "core/session_manager.h"
#include "orvex_c.h"
#include "support/scripted_llm_server.h"
#include "support/sdk_host.h"
#include "support/temp_dir.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using test::ScriptedReply;
namespace chat = test::chat;

// Upper bound for every busy wait in the fixture, so a missed stop or release fails the test
// instead of hanging it.
constexpr auto kDeadline = 20s;

// Calls `on_line` on the logging thread for every line logged. Lock-free so
// that what on_line does may log again.
class HookSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    // on_line runs synchronously inside sink_it_, on whichever thread logged the line, so a
    // callback that stops a session acts before the logging call returns.
    explicit HookSink(std::function<void(const std::string&)> on_line) : on_line_(std::move(on_line)) {}

  protected:
    // Only the raw payload is passed, without level or timestamp, so a prefix check sees the
    // message from its first character.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        on_line_(std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

  private:
    std::function<void(const std::string&)> on_line_;
};
// The parent's model for every turn. ConfigureScriptedModels points m1 and m2 at the scripted
// server, and the child's request shows the bare m1.
constexpr const char* kModel = "openai/m1";
using Event = test::EventRecorder::Event;

ORVEX_THREADED_SUITE(SubagentTest);
class SubagentTest : public ::testing::Test {
  protected:
    // The order matters. The approval timeout is shortened before the context starts, the recorder
    // is installed before any session exists so it sees events from the first turn, and models are
    // configured before the parent session is created.
    void SetUp() override {
        // An approval the test fails to deliver ends the wait soon.
        ExecApprovalManager::SetDefaultTimeoutForTesting(10s);
        // The temporary directory becomes the context's data directory; the projects walk and the
        // base data directory check below rely on that.
        ctx_ = orvex_init(dir_.path().string().c_str(), nullptr, nullptr);
        ASSERT_NE(ctx_, nullptr);
        recorder_.Install(ctx_);
        test::ConfigureScriptedModels(ctx_, server_.BaseUrl(), {"m1", "m2"});
        parent_ = test::CreateSession(ctx_, "parent");
    }

    // release_ is set before orvex_free so that a Slow handler still looping ends at once. The
    // approval timeout is then set back to 120 seconds for later suites.
    void TearDown() override {
        release_ = true;
        if (ctx_) {
            EXPECT_EQ(orvex_free(ctx_), ORVEX_OK);
        }
        ExecApprovalManager::SetDefaultTimeoutForTesting(120s);
    }

    // Reaches through the C context to the main agent's SubagentManager.
    SubagentManager& Manager() { return *ctx_->main_agent->subagents(); }
    // Returns the tool registry of a subagent template, so a test can add tools that only children
    // of that type see; the type must be registered.
    ToolRegistry& TemplateTools(const std::string& type) { return *Manager().FindAgentType(type)->tools(); }

    // Runs a parent turn.
    test::TurnOutcome Run(const std::string& message) { return test::ProcessMessage(ctx_, parent_, message, kModel); }

    std::vector<Event> Events() { return recorder_.Events(); }
    // The first event of that type for that tool call id, waited for.
    std::optional<Event> WaitFor(const std::string& type, const std::string& tool_call_id) {
        // tool_call_id is tried first and id is the fallback, so one helper serves event types
        // that name the call either way.
        return recorder_.WaitFor([&](const Event& e) {
            return e.type == type && e.data.value("tool_call_id", e.data.value("id", "")) == tool_call_id;
        });
    }
    // Tool results by tool call id (content, with " (error)" for errors).
    std::map<std::string, std::string> Results(const std::string& session) {
        // A later result for the same id overwrites an earlier one.
        std::map<std::string, std::string> out;
        for (const Event& e : Events()) {
            if (e.type != "agent.tool_result" || e.data["sessionId"] != session) continue;
            out[e.data["tool_call_id"]] =
                e.data["content"].get<std::string>() + (e.data.value("is_error", false) ? " (error)" : "");
        }
        return out;
    }
    // The ids of the sessions that raised events, other than the parent.
    std::vector<std::string> ChildIds() {
        // Ids keep the order of their first event, so with a single child the first entry is that
        // child.
        std::vector<std::string> ids;
        for (const Event& e : Events()) {
            const std::string id = e.data.value("sessionId", "");
            if (id != parent_ && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
        return ids;
    }
    // An unknown id yields a default SessionInfo, so a check on its fields fails instead of
    // throwing.
    SessionInfo Session(const std::string& id) { return ctx_->session_manager->GetSession(id).value_or(SessionInfo{}); }

    // Reads the function names from the tools array of a captured request body.
    static std::vector<std::string> ToolNames(const json& request) {
        std::vector<std::string> names;
        for (const auto& tool : request["tools"]) names.push_back(tool["function"]["name"]);
        return names;
    }
    // The system prompt is the first message of a request; the user text is its last message.
    static std::string SystemText(const json& request) { return request["messages"][0]["content"]; }
    static std::string LastUserText(const json& request) { return request["messages"].back()["content"]; }

    // A tool that runs until its turn is stopped.
    void RegisterSlow(ToolRegistry& tools) {
        // The handler records that it started, then polls every 2 ms until the fixture releases
        // it, its context reports cancellation, or kDeadline passes. It returns slow done in each
        // case.
        tools.Register("Slow", "Waits for a stop", {{"type", "object"}},
                       [this](const ToolContext& context, const json&) {
                           slow_started_ = true;
                           const auto deadline = std::chrono::steady_clock::now() + kDeadline;
                           while (!release_ && !context.is_cancelled() && std::chrono::steady_clock::now() < deadline) {
                               std::this_thread::sleep_for(2ms);
                           }
                           return std::string("slow done");
                       });
    }
    // Blocks the host thread until the Slow handler has begun, so a stop sent afterwards lands
    // while a child tool is running.
    void WaitForSlow() {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!slow_started_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(slow_started_);
    }

    // Members are destroyed in reverse order, so the context is freed in TearDown while the server
    // and the directory still exist.
    test::TempDir dir_;
    test::ScriptedLlmServer server_;
    orvex_context* ctx_ = nullptr;
    test::EventRecorder recorder_;
    std::string parent_;
    // Both flags are atomic because tool handlers run on agent threads while the test thread reads
    // or sets them.
    std::atomic<bool> slow_started_{false};
    std::atomic<bool> release_{false};
};

// Three replies are consumed in order: the parent's Agent call, the child's whole answer, and the
// parent's reply after it receives that answer as the tool result.
TEST_F(SubagentTest, ExploreRunInAChildSessionUnderTheParent) {
    server_.Enqueue(chat::StreamToolCalls(
        {{"a1",
          "Agent",
          {{"description", "Find the readme"}, {"prompt", "Where is the README?"}, {"subagent_type", "Explore"}}}}));
    server_.Enqueue(chat::StreamText("It is at /x/README.md"));  // the child
    server_.Enqueue(chat::StreamText("Found it."));              // the parent again

    const test::TurnOutcome out = Run("look for the readme");
    ASSERT_EQ(out.rc, ORVEX_OK);
    EXPECT_EQ(out.status, "complete");
    EXPECT_EQ(out.text, "Found it.");

    const auto children = ChildIds();
    ASSERT_EQ(children.size(), 1u);
    const std::string child = children[0];
    // Child ids start with agent- and are 14 characters long, leaving 8 after the prefix.
    EXPECT_EQ(child.rfind("agent-", 0), 0u);
    EXPECT_EQ(child.size(), 14u);

    // The child's whole turn runs inside the parent's Agent call, with its own events.
    std::vector<std::string> order;
    // Child events are kept whatever their type, but parent events only for tool calls and
    // results. The list thus shows the child's full turn nested between the parent's Agent call
    // and its result.
    for (const Event& e : Events()) {
        if (e.data["sessionId"] == child) {
            order.push_back("child " + e.type);
        } else if (e.type == "agent.tool_call" || e.type == "agent.tool_result") {
            order.push_back("parent " + e.type);
        }
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"parent agent.tool_call", "child agent.message_start", "child agent.text_delta",
                                        "child agent.message_end", "parent agent.tool_result"}));
    EXPECT_EQ(Results(parent_), (std::map<std::string, std::string>{{"a1", "It is at /x/README.md"}}));

    // The child session: titled after the description, in the parent's folder, kept in memory.
    const SessionInfo info = Session(child);
    EXPECT_EQ(info.title, "Find the readme");
    EXPECT_EQ(info.status, "completed");
    EXPECT_EQ(info.cwd, Session(parent_).cwd);
    // The child's transcript must be found as <child>.jsonl inside a subagents folder that sits in
    // a folder named after the parent session.
    bool transcript_under_parent = false;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "projects")) {
        if (entry.path().filename() == child + ".jsonl") {
            transcript_under_parent = entry.path().parent_path().filename() == "subagents" &&
                                      entry.path().parent_path().parent_path().filename() == parent_;
        }
    }
    EXPECT_TRUE(transcript_under_parent);
    // The child's history holds two entries, the first being the prompt wrapped in user_query
    // tags.
    char* history = nullptr;
    ASSERT_EQ(orvex_session_get_history(ctx_, child.c_str(), 0, &history), ORVEX_OK);
    const json entries = json::parse(history);
    orvex_free_string(history);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["message"]["content"][0]["text"], "<user_query>Where is the README?</user_query>");
    // The child is left out of the session list, though its history can still be read by id.
    char* list = nullptr;
    ASSERT_EQ(orvex_session_list(ctx_, &list), ORVEX_OK);
    EXPECT_EQ(std::string(list).find(child), std::string::npos);
    orvex_free_string(list);

    const auto run = Manager().FindRun(child);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, SubagentRun::kCompleted);
    EXPECT_EQ(run->result, "It is at /x/README.md");
    EXPECT_EQ(run->subagent_type, "Explore");
    EXPECT_EQ(run->parent_session_id, parent_);
    EXPECT_TRUE(Manager().ListActiveSubagents(parent_).empty());

    // The explore template's own prompt and tool list; only the main agent has "Agent".
    const auto requests = server_.Requests();
    // Request 0 is the parent's first call, request 1 the child's only call, and request 2 the
    // parent's follow-up.
    ASSERT_EQ(requests.size(), 3u);
    const json child_request = requests[1].Json();
    EXPECT_EQ(child_request["model"], "m1");
    // The child's request is tagged with the child's own session id in the X-SESSION-ID header.
    EXPECT_EQ(requests[1].Header("X-SESSION-ID"), child);
    EXPECT_EQ(SystemText(child_request).rfind("You are a read-only codebase exploration subagent.", 0), 0u);
    EXPECT_EQ(LastUserText(child_request), "<user_query>Where is the README?</user_query>");
    const std::string explore_prompt = SystemText(child_request);
    // Each section must occur after the one before it. Because last starts at 0, the first section
    // also must not open the prompt.
    size_t last = 0;
    for (const std::string& part : std::vector<std::string>{
             "\n# Operating Rules\n", "\n# Reporting\n", "- Avoid emojis.\n", "\n# Path Rules\n",
             "\nHere is useful information about the environment you are running in:\nWorking directory: " +
                 Session(parent_).cwd.string() + "\nPlatform: linux\nCurrent Time: ",
             "\n# Language\nIMPORTANT: Always respond in 简体中文. "}) {
        const size_t at = explore_prompt.find(part);
        ASSERT_NE(at, std::string::npos) << part;
        EXPECT_GT(at, last) << part;
        last = at;
    }
    // Every child tool must come from the read-only set, and five of them must be present; Bash,
    // PowerShell, WebFetch, WebSearch and Skill may be absent.
    const auto child_tools = ToolNames(child_request);
    const std::set<std::string> allowed = {"Read",     "Bash",      "PowerShell", "Glob",       "Grep",
                                           "WebFetch", "WebSearch", "Skill",      "ToolSearch", "DeferExecuteTool"};
    for (const std::string& name : child_tools) EXPECT_TRUE(allowed.count(name)) << name;
    for (const char* name : {"Read", "Glob", "Grep", "ToolSearch", "DeferExecuteTool"}) {
        EXPECT_NE(std::find(child_tools.begin(), child_tools.end(), name), child_tools.end()) << name;
    }
    // The parent's list starts with ToolSearch and ends with Agent, and its user text carries an
    // identity_context block.
    const auto parent_tools = ToolNames(requests[0].Json());
    ASSERT_FALSE(parent_tools.empty());
    EXPECT_EQ(parent_tools.front(), "ToolSearch");
    EXPECT_EQ(parent_tools.back(), "Agent");
    const std::string parent_user = LastUserText(requests[0].Json());
    EXPECT_NE(parent_user.find("<identity_context>"), std::string::npos);
    // The parent's next request carries the child's answer as the tool result.
    const json third = requests[2].Json();
    EXPECT_EQ(third["messages"].back()["role"], "tool");
    EXPECT_EQ(third["messages"].back()["content"], "It is at /x/README.md");
}

// hidden_tool is added to the explore template with the same extra arguments as a deferred tool.
// The child can look it up through ToolSearch but cannot run it through DeferExecuteTool.
TEST_F(SubagentTest, ExploreToolLimitsAreRefusedByTheGate) {
    TemplateTools("explore").Register(
        "hidden_tool", "A deferred tool", {{"type", "object"}},
        [](const ToolContext&, const json&) { return std::string("ran"); }, false, true);
    const std::string target = (dir_.path() / "workspace" / "made.txt").string();
    server_.Enqueue(chat::StreamToolCalls(
        {{"a1", "Agent", {{"description", "Look"}, {"prompt", "look"}, {"subagent_type", "explore"}}}}));
    // All six calls arrive in the child's first reply, so each is refused or run within one tool
    // round.
    server_.Enqueue(chat::StreamToolCalls({
        {"c1", "Write", {{"path", target}, {"content", "x"}}},
        {"c2", "Agent", {{"description", "nested"}, {"prompt", "again"}}},
        {"c3", "AskUserQuestion", {{"questions", json::array()}}},
        {"c4", "DeferExecuteTool", {{"toolName", "hidden_tool"}, {"params", json::object()}}},
        {"c5", "ToolSearch", {{"tool_names", {"hidden_tool"}}}},
        {"c6", "WebSearch", {{"query", "x"}}},
    }));
    // The child answers explored after seeing the results, and the parent then finishes with ok.
    server_.Enqueue(chat::StreamText("explored"));
    server_.Enqueue(chat::StreamText("ok"));

    ASSERT_EQ(Run("explore").rc, ORVEX_OK);
    const auto children = ChildIds();
    ASSERT_EQ(children.size(), 1u);
    const auto results = Results(children[0]);
    EXPECT_EQ(results.at("c1"), "Error: Tool not found: Write (error)");
    EXPECT_EQ(results.at("c2"), "Error: Tool not found: Agent (error)");
    EXPECT_EQ(results.at("c3"), "Error: Tool not found: AskUserQuestion (error)");
    EXPECT_EQ(results.at("c4"), "Error: Tool not found: hidden_tool (error)");
    EXPECT_NE(results.at("c5").find("Found 1 tool(s) with full details."), std::string::npos);
    EXPECT_EQ(results.at("c6"), "Error: Tool not found: WebSearch (error)");
    // The refused Write must leave no file behind.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(Results(parent_).at("a1"), "explored");
}

TEST_F(SubagentTest, ApprovalsAndQuestionsOfAChildAreAnsweredThroughTheCInterface) {
    // The general template gets a Write that only echoes its path and an Ask registered with true
    // as an extra argument. The test expects Ask's call to need a user response and its result to
    // be the host's answer, never the handler's text.
    ToolRegistry& tools = TemplateTools("general-purpose");
    // The gate judges "Write" by its path; this one writes nothing.
    tools.Register("Write", "Pretends to write", {{"type", "object"}},
                   [](const ToolContext&, const json& params) { return "wrote " + params["path"].get<std::string>(); });
    tools.Register(
        "Ask", "Asks the user", {{"type", "object"}},
        [](const ToolContext&, const json&) { return std::string("handler must not run"); }, true);
    // The path lies beside the data directory, outside the workspace, so the gate asks for
    // approval before Write may run.
    const std::string outside = (dir_.path().parent_path() / "orvex-outside" / "x.txt").string();

    server_.Enqueue(chat::StreamToolCalls(
        {{"a1", "Agent", {{"description", "Write notes"}, {"prompt", "write"}, {"name", "writer"}}}}));
    server_.Enqueue(chat::StreamToolCalls({{"w1", "Write", {{"path", outside}}}}));
    server_.Enqueue(chat::StreamToolCalls({{"q1", "Ask", json::object()}}));
    server_.Enqueue(chat::StreamText("wrote and asked"));
    server_.Enqueue(chat::StreamText("all done"));

    // Returns false as soon as an answer cannot be delivered; the turn is
    // then stopped so that the test ends instead of waiting.
    const auto answer = [&]() -> bool {
        // The approval event reveals the child's session id, which the later calls must use.
        const auto approval = WaitFor("agent.approval", "w1");
        if (!approval) return false;
        const std::string child = approval->data["sessionId"];
        EXPECT_NE(child, parent_);
        std::this_thread::sleep_for(20ms);  // the wait has begun by now
        // Only the session that asked has the wait.
        EXPECT_EQ(orvex_session_set_approval(ctx_, parent_.c_str(), "w1", 0), ORVEX_ERR_INVALID_ARGUMENT);
        // Decision 0 lets the write go ahead, as w1's result below is the handler's output.
        if (orvex_session_set_approval(ctx_, child.c_str(), "w1", 0) != ORVEX_OK) return false;
        const auto question = WaitFor("agent.tool_call", "q1");
        if (!question) return false;
        EXPECT_EQ(question->data["sessionId"], child);
        EXPECT_EQ(question->data["need_user_response"], true);
        std::this_thread::sleep_for(20ms);
        // The answer blue becomes q1's tool result.
        return orvex_session_set_tool_user_response(ctx_, child.c_str(), "q1", "blue") == ORVEX_OK;
    };
    // Answers run on a second thread because Run blocks the test thread until the parent turn
    // ends.
    std::thread host([&] {
        if (answer()) return;
        ADD_FAILURE() << "the child's approval or question could not be answered";
        orvex_session_stop(ctx_, parent_.c_str());
    });
    const test::TurnOutcome out = Run("delegate");
    host.join();
    ASSERT_EQ(out.rc, ORVEX_OK);
    EXPECT_EQ(out.text, "all done");

    const auto children = ChildIds();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(Results(children[0]), (std::map<std::string, std::string>{{"w1", "wrote " + outside}, {"q1", "blue"}}));
    EXPECT_EQ(Results(parent_).at("a1"), "wrote and asked");
    // A name argument titles the child session instead of the description, and an Agent call
    // without subagent_type runs the general-purpose template.
    EXPECT_EQ(Session(children[0]).title, "writer");
    EXPECT_EQ(Manager().FindRun(children[0])->subagent_type, "general-purpose");

    // The general template's prompt and tools: everything but what subagents never get.
    const json child_request = server_.Requests()[1].Json();
    const std::string system = SystemText(child_request);
    EXPECT_EQ(system.rfind("You are a general-purpose subagent.", 0), 0u);
    size_t last = 0;
    for (const char* heading :
         {"# Subagent Operating Rules\n", "# Workspace\n", "# Tool And Safety Rules\n", "# Language\n"}) {
        const size_t at = system.find(std::string("\n") + heading);
        ASSERT_NE(at, std::string::npos) << heading;
        EXPECT_GT(at, last) << heading;
        last = at;
    }
    // The prompt names three directories: the parent's working directory as the workspace, the
    // fixture directory as the base data directory, and a .temp folder inside the workspace.
    const std::string ws = Session(parent_).cwd.string();
    EXPECT_NE(system.find("Workspace directory: `" + ws + "`\n"), std::string::npos);
    EXPECT_NE(system.find("Base data directory: `" + dir_.path().string() + "`\n"), std::string::npos);
    EXPECT_NE(system.find("Temporary execution directory: `" + (fs::path(ws) / ".temp").string() + "`\n"),
              std::string::npos);
    // Agent and AskUserQuestion are withheld from children, while template tools such as Ask, and
    // Automation, are offered exactly once.
    const auto names = ToolNames(child_request);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Agent"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "AskUserQuestion"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Ask"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Automation"), 1);
}

// Only two replies are scripted, so the stop must end both turns before either asks for a third.
TEST_F(SubagentTest, StoppingTheParentCancelsItsRunningChild) {
    RegisterSlow(TemplateTools("general-purpose"));
    server_.Enqueue(chat::StreamToolCalls({{"a1", "Agent", {{"description", "Wait"}, {"prompt", "wait"}}}}));
    server_.Enqueue(chat::StreamToolCalls({{"s1", "Slow", json::object()}}));

    // The stop targets the parent session while the child's Slow tool is running.
    std::thread host([&] {
        WaitForSlow();
        EXPECT_EQ(orvex_session_stop(ctx_, parent_.c_str()), ORVEX_OK);
    });
    const test::TurnOutcome out = Run("start");
    host.join();
    ASSERT_EQ(out.rc, ORVEX_OK);
    // A stopped parent turn reports incomplete even though Run itself returns ORVEX_OK.
    EXPECT_EQ(out.status, "incomplete");

    const auto children = ChildIds();
    ASSERT_EQ(children.size(), 1u);
    const auto run = Manager().FindRun(children[0]);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, SubagentRun::kCancelled);
    EXPECT_TRUE(Manager().ListActiveSubagents(parent_).empty());
    // The stopped turns end "failed"; nothing asked the model again.
    EXPECT_EQ(Session(children[0]).status, "failed");
    EXPECT_EQ(Session(parent_).status, "failed");
    EXPECT_EQ(server_.RequestCount(), 2u);
    // Cancelling again finds nothing running.
    EXPECT_FALSE(Manager().CancelSubagent(*run));
}

// Stopping the child's session alone ends only the child. Its Agent call returns Interrupted by
// user to the parent, which asks the model again and completes with the third reply.
TEST_F(SubagentTest, StoppingTheChildAloneLetsTheParentGoOn) {
    RegisterSlow(TemplateTools("general-purpose"));
    server_.Enqueue(chat::StreamToolCalls({{"a1", "Agent", {{"description", "Wait"}, {"prompt", "wait"}}}}));
    server_.Enqueue(chat::StreamToolCalls({{"s1", "Slow", json::object()}}));
    server_.Enqueue(chat::StreamText("went on"));

    std::thread host([&] {
        WaitForSlow();
        // Children are looked up only after Slow has started, when the child has already raised
        // events.
        const auto children = ChildIds();
        ASSERT_EQ(children.size(), 1u);
        EXPECT_EQ(orvex_session_stop(ctx_, children[0].c_str()), ORVEX_OK);
    });
    const test::TurnOutcome out = Run("start");
    host.join();
    ASSERT_EQ(out.rc, ORVEX_OK);
    EXPECT_EQ(out.status, "complete");
    EXPECT_EQ(out.text, "went on");
    const std::string child = ChildIds().at(0);
    EXPECT_EQ(Results(parent_).at("a1"), "Interrupted by user");
    EXPECT_EQ(Manager().FindRun(child)->status, SubagentRun::kCancelled);
}

TEST_F(SubagentTest, AParentStopBeforeTheChildTurnStartsStopsTheChild) {
    RegisterSlow(TemplateTools("general-purpose"));
    server_.Enqueue(chat::StreamToolCalls({{"a1", "Agent", {{"description", "Wait"}, {"prompt", "wait"}}}}));
    server_.Enqueue(chat::StreamToolCalls({{"s1", "Slow", json::object()}}));  // for a child that should not ask

    // The run is recorded and logged before the child's turn starts: stop
    // the parent right there, on the spawning thread.
    // The sink outlives this body (the context logs while it is freed).
    const auto stopped = std::make_shared<std::atomic<bool>>(false);
    // The flag is captured by shared_ptr for that reason, and exchange lets only the first
    // matching line stop the parent.
    ctx_->logger->sinks().push_back(std::make_shared<HookSink>([this, stopped](const std::string& line) {
        if (line.rfind("Spawning subagent", 0) == 0 && !stopped->exchange(true)) {
            EXPECT_EQ(orvex_session_stop(ctx_, parent_.c_str()), ORVEX_OK);
        }
    }));
    const test::TurnOutcome out = Run("start");
    ASSERT_TRUE(*stopped);
    ASSERT_EQ(out.rc, ORVEX_OK);
    EXPECT_EQ(out.status, "incomplete");

    // The stop lands before the child's turn, so the child never requested a model reply and Slow
    // never ran, yet the run is still recorded as cancelled.
    EXPECT_FALSE(slow_started_);
    EXPECT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(Results(parent_).at("a1"), "Interrupted by user");
    const auto children = ChildIds();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(Manager().FindRun(children[0])->status, SubagentRun::kCancelled);
}

// Three parent turns each spawn one general-purpose child, and the template's loop count must
// return to its starting value after each.
TEST_F(SubagentTest, FinishedRunsLeaveNoLoopInTheTemplate) {
    const std::shared_ptr<Agent> general = Manager().FindAgentType("general-purpose");
    const size_t before = general->AgentLoopCount();
    for (int i = 0; i < 3; ++i) {
        const std::string id = "a" + std::to_string(i);
        server_.Enqueue(chat::StreamToolCalls({{id, "Agent", {{"description", "d"}, {"prompt", "p"}}}}));
        server_.Enqueue(chat::StreamText("child answer"));
        server_.Enqueue(chat::StreamText("done"));
        const test::TurnOutcome out = Run("go");
        ASSERT_EQ(out.rc, ORVEX_OK);
        EXPECT_EQ(out.text, "done");
        EXPECT_EQ(general->AgentLoopCount(), before);
    }
    // All three runs stay recorded under the parent as completed, each with the child's answer.
    const auto runs = Manager().ListSubagents(parent_);
    ASSERT_EQ(runs.size(), 3u);
    for (const SubagentRun& run : runs) {
        EXPECT_EQ(run.status, SubagentRun::kCompleted);
        EXPECT_EQ(run.result, "child answer");
        // A finished child has nothing left to stop, and stopping it still works.
        EXPECT_EQ(orvex_session_stop(ctx_, run.child_session_id.c_str()), ORVEX_OK);
    }
}

// Six Agent calls arrive in one reply: four are refused while their arguments are checked, a5 runs
// with model m2, and a6 names a model that cannot run.
TEST_F(SubagentTest, RefusedCallsAndRunRecords) {
    server_.Enqueue(chat::StreamToolCalls({
        {"a1", "Agent", {{"description", "x"}, {"prompt", "y"}, {"subagent_type", "EXPLORE"}}},
        {"a2", "Agent", {{"description", ""}, {"prompt", ""}}},
        {"a3", "Agent", {{"description", "d"}}},
        {"a4", "Agent", {{"description", "d"}, {"prompt", 5}}},
        {"a5", "Agent", {{"description", "Think"}, {"prompt", "think only"}, {"model", "openai/m2"}}},
        {"a6", "Agent", {{"description", "Broken"}, {"prompt", "p"}, {"model", "openai/none"}}},
    }));
    // a5's child answers with reasoning only: an empty answer.
    server_.Enqueue(ScriptedReply::Stream({chat::WithRole(chat::ReasoningChunk("hmm")), chat::FinishChunk("stop")}));
    // Only two more replies are scripted, for a5's child and for the parent's final turn; a6 never
    // reaches the server, as the count of three requests confirms.
    server_.Enqueue(chat::StreamText("ok"));

    ASSERT_EQ(Run("go").rc, ORVEX_OK);
    const auto results = Results(parent_);
    // subagent_type is matched exactly, so EXPLORE is refused while Explore and explore are both
    // accepted.
    EXPECT_EQ(results.at("a1"),
              "Error: Unsupported subagent_type: EXPLORE. Supported subagent_type values: Explore, General-Purpose, "
              "explore, general-purpose (error)");
    // An empty string counts as missing, and description is checked before prompt.
    EXPECT_EQ(results.at("a2"), "Error: Missing required parameter: description (error)");
    EXPECT_EQ(results.at("a3"), "Error: Missing required parameter: prompt (error)");
    // A non-string prompt surfaces nlohmann's type error text as the tool result.
    EXPECT_EQ(results.at("a4").rfind("Error: [json.exception.type_error.302]", 0), 0u) << results.at("a4");
    EXPECT_EQ(results.at("a5"), "");
    EXPECT_EQ(results.at("a6").rfind("Error: ", 0), 0u);

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].Json()["model"], "m2");  // "model" picks the child's model

    EXPECT_TRUE(Manager().ListActiveSubagents(parent_).empty());
    // Only a5 and a6 left run records, in call order; the four refused calls created none.
    const auto records = Manager().ListSubagents(parent_);
    ASSERT_EQ(records.size(), 2u);
    // An empty answer still completes its run.
    EXPECT_EQ(records[0].status, SubagentRun::kCompleted);
    EXPECT_EQ(records[0].result, "");
    EXPECT_EQ(records[0].model, "openai/m2");
    EXPECT_EQ(records[0].name, "Think");
    EXPECT_EQ(records[0].subagent_type, "general-purpose");
    // The failed run stores its error text as its result, and its child session ends failed.
    EXPECT_EQ(records[1].status, SubagentRun::kFailed);
    EXPECT_EQ(records[1].result, "Error: Agent runner failed");
    EXPECT_EQ(Session(records[1].child_session_id).status, "failed");

    // A subagent session cannot spawn; an unknown type is refused by the manager too.
    SubagentSpawnRequest request{"d", "p", "general-purpose", "", kModel, dir_.path().string()};
    EXPECT_THROW(
        {
            try {
                Manager().Spawn(request, records[0].child_session_id);
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Failed to create subagent session for parent: " + records[0].child_session_id);
                throw;
            }
        },
        std::runtime_error);
    request.subagent_type = "nope";
    // An unknown type is refused by Spawn even with a parent that could otherwise spawn.
    EXPECT_THROW(Manager().Spawn(request, parent_), std::runtime_error);
    // The manager knows four type names, two spellings of each template, in the order shown.
    EXPECT_EQ(Manager().ListAgentTypes(),
              (std::vector<std::string>{"Explore", "General-Purpose", "explore", "general-purpose"}));
}

}  // namespace
}  // namespace orvex
