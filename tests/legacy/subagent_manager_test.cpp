// The older library's subagents with a scripted runner: settings, the three
// limits (depth, running children per parent, allowed agents), run records
// and their statuses, cancellation from a host thread, and the SpawnSubagent
// tool's texts and errors.
#include "legacy/subagent_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "legacy/spawn_subagent_tool.h"
#include "support/capture_logger.h"
#include "tools/tool_registry.h"

namespace orvex::legacy {
namespace {

using json = nlohmann::json;

const std::string kParent = "agent:main:chat";

// What one runner call received.
struct RunnerCall {
    std::string child_key, task, model, system_prompt, parent_key;
};

// Fixture that gives each test a fresh manager with a logger it can inspect. log_ is declared
// before manager_, so it is built first and the logger handed to the manager already exists.
class LegacySubagentTest : public ::testing::Test {
  protected:
    LegacySubagentTest() : manager_(std::make_shared<SubagentManager>(log_.logger())) {}

    // A runner that records its calls and answers with `answer`.
    void AnswerWith(std::string answer) {
        // The runner receives child key, task, model, system prompt and parent key, records them
        // under mutex_ and returns the fixed answer; the answer is captured by value, so later
        // changes to the caller's string have no effect.
        manager_->SetRunner([this, answer](const std::string& child, const std::string& task, const std::string& model,
                                           const std::string& prompt, const std::string& parent) {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back({child, task, model, prompt, parent});
            return answer;
        });
    }

    // Every task gets the model "openai/m1", so the expectations can see whether the spawn's own
    // model or some other model reached the runner.
    SpawnParams Task(const std::string& task, const std::string& agent = "main") {
        SpawnParams params;
        params.task = task;
        params.agent_id = agent;
        params.model = "openai/m1";
        return params;
    }

    test::CaptureLogger log_;
    std::shared_ptr<SubagentManager> manager_;
    std::mutex mutex_;
    std::vector<RunnerCall> calls_;
};

// Per the table, defaults are depth 5 and children 5 with no allowed list, a zero is kept as
// given, non-string entries of allowedAgents are dropped, a non-array allowedAgents gives an empty
// list, and 3.9 for maxDepth reads as 3.
TEST_F(LegacySubagentTest, ConfigureReadsTheSubagentsObject) {
    struct Case {
        json value;
        int32_t depth, children;
        std::vector<std::string> allowed;
    };
    const Case cases[] = {
        {json::object(), 5, 5, {}},
        {{{"maxDepth", 2}, {"maxChildren", 0}}, 2, 0, {}},
        {{{"allowedAgents", {"main", 7, "work"}}}, 5, 5, {"main", "work"}},
        {{{"allowedAgents", "main"}}, 5, 5, {}},
        {{{"maxDepth", 3.9}}, 3, 5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        // Configure both returns the settings it read and stores them, which config() then shows.
        const SubagentConfig read = manager_->Configure(c.value);
        EXPECT_EQ(read.max_depth, c.depth);
        EXPECT_EQ(read.max_children, c.children);
        EXPECT_EQ(read.allowed_agents, c.allowed);
        EXPECT_EQ(manager_->config().allowed_agents, c.allowed);
    }

    // A known depth of 1, so each failed read below can show that the stored settings did not
    // change.
    manager_->Configure({{"maxDepth", 1}});
    // A non-object value, or a key of the wrong type, makes Configure throw nlohmann's type_error;
    // the check matches a part of its message.
    const std::pair<json, std::string> failures[] = {
        {json::array(), "cannot use value() with array"},
        {"text", "cannot use value() with string"},
        {{{"maxDepth", "2"}}, "type must be number, but is string"},
        {{{"maxChildren", nullptr}}, "type must be number, but is null"},
    };
    for (const auto& [value, text] : failures) {
        SCOPED_TRACE(value.dump());
        try {
            manager_->Configure(value);
            ADD_FAILURE() << "no error";
        } catch (const json::type_error& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
        EXPECT_EQ(manager_->config().max_depth, 1);  // a failed read keeps the settings
    }
}

// A null settings value keeps the defaults, an object is applied, and an array throws just as
// Configure does.
TEST_F(LegacySubagentTest, StartUpsManagerKeepsItsDefaultsWithoutSettings) {
    EXPECT_EQ(MakeSubagentManager(log_.logger(), nullptr)->config().max_depth, 5);
    EXPECT_EQ(MakeSubagentManager(log_.logger(), {{"maxDepth", 2}})->config().max_depth, 2);
    EXPECT_THROW(MakeSubagentManager(log_.logger(), json::array()), json::type_error);
}

// The runner answers inside Spawn, so by the time Spawn returns the run is already completed and
// no longer active.
TEST_F(LegacySubagentTest, AnAcceptedSpawnRunsTheChildAndRecordsItsAnswer) {
    AnswerWith("the answer");
    const std::string task = "Summarise the notes in the workspace and list open questions";
    const SpawnResult result = manager_->Spawn(Task(task), kParent);

    EXPECT_EQ(result.status, kSpawnAccepted);
    EXPECT_EQ(result.note, "Subagent spawned successfully");
    EXPECT_TRUE(result.error.empty());
    EXPECT_EQ(result.run_id.rfind("sub_", 0), 0u);
    // The child key is "agent:main:subagent:" (20 characters) followed by 16 lowercase hex digits;
    // the substr(20) below relies on that prefix length.
    ASSERT_EQ(result.child_session_key.size(), std::string("agent:main:subagent:").size() + 16);
    EXPECT_EQ(result.child_session_key.rfind("agent:main:subagent:", 0), 0u);
    EXPECT_EQ(result.child_session_key.substr(20).find_first_not_of("0123456789abcdef"), std::string::npos);

    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].child_key, result.child_session_key);
    EXPECT_EQ(calls_[0].task, task);
    EXPECT_EQ(calls_[0].model, "openai/m1");
    // The prompt has the form "You are a subagent (depth D/MAX). Your task: " followed by the
    // task; here D is 1 and MAX is the default 5.
    EXPECT_EQ(calls_[0].system_prompt, "You are a subagent (depth 1/5). Your task: " + task);
    EXPECT_EQ(calls_[0].parent_key, kParent);

    const SubagentRun run = manager_->FindRun(result.run_id);
    EXPECT_EQ(run.status, kSubagentCompleted);
    EXPECT_EQ(run.result, "the answer");
    EXPECT_EQ(run.parent_session_key, kParent);
    // With no label given, the label is the first 50 bytes of the task.
    EXPECT_EQ(run.label, task.substr(0, 50));
    EXPECT_EQ(run.depth, 1);
    EXPECT_TRUE(manager_->ListActiveSubagents(kParent).empty());
    // The logged task is cut to 80 bytes, while the label is cut to 50.
    EXPECT_EQ(log_.Count("[info] Spawning subagent: id=" + result.run_id + ", task='" + task.substr(0, 80) +
                         "', depth=1, parent=" + kParent),
              1u);
    EXPECT_EQ(log_.Count("[info] Subagent " + result.run_id + " completed"), 1u);
}

// Cuts back off a multi-byte UTF-8 character instead of splitting it, for the label and for the
// log line alike.
TEST_F(LegacySubagentTest, LabelsAndLoggedTasksAreCutAtACharacterBoundary) {
    AnswerWith("");
    // 49 ASCII bytes then a two-byte "é" across byte 50, and a three-byte
    // euro sign across byte 80.
    const std::string head = std::string(49, 'a') + "\xC3\xA9" + std::string(28, 'b');
    // head is 49 + 2 + 28 = 79 bytes, so the euro sign takes bytes 79 to 81 and a plain 80-byte
    // cut would split it.
    const std::string task = head + "\xE2\x82\xAC tail";
    const SpawnResult result = manager_->Spawn(Task(task), kParent);
    // A 50-byte cut would end inside the "é" at bytes 49 and 50, so the whole character goes and
    // 49 bytes remain.
    EXPECT_EQ(manager_->FindRun(result.run_id).label, std::string(49, 'a'));
    // The log cut drops the whole euro sign and keeps exactly the 79 bytes of head.
    EXPECT_EQ(log_.Count("task='" + head + "', depth=1"), 1u);

    // An explicit label is used as given and is not cut from the task.
    SpawnParams labelled = Task(task);
    labelled.label = "notes";
    EXPECT_EQ(manager_->FindRun(manager_->Spawn(labelled, kParent).run_id).label, "notes");
}

// Each case fills the parent with runs that stay running, then makes one more spawn that must pass
// or fail with the exact text.
TEST_F(LegacySubagentTest, LimitsRefuseWithTheirTexts) {
    struct Case {
        const char* name;
        json settings;
        int earlier_running;  // spawns of the same parent whose runs stay running
        std::string agent;
        std::string error;  // empty: accepted
    };
    // maxChildren 0 still lets a parent's first spawn through and refuses only the second, and an
    // empty agent id is checked and reported as 'default'.
    const Case cases[] = {
        {"depth 0 refuses every spawn", {{"maxDepth", 0}}, 0, "main", "Max spawn depth (0) exceeded"},
        {"depth 1 allows a first-level spawn", {{"maxDepth", 1}}, 0, "main", ""},
        {"five running children fill the place", {{"maxChildren", 5}}, 5, "main", "Max active children (5) exceeded"},
        {"four running children leave one", {{"maxChildren", 5}}, 4, "main", ""},
        {"no children: the first spawn passes", {{"maxChildren", 0}}, 0, "main", ""},
        {"no children: the second is refused", {{"maxChildren", 0}}, 1, "main", "Max active children (0) exceeded"},
        {"allowed agent", {{"allowedAgents", {"main"}}}, 0, "main", ""},
        {"agent not allowed", {{"allowedAgents", {"main"}}}, 0, "work", "Agent 'work' not in allowed list"},
        {"allowed agents are case-sensitive", {{"allowedAgents", {"main"}}}, 0, "Main",
         "Agent 'Main' not in allowed list"},
        {"no agent id spawns as default", {{"allowedAgents", {"main"}}}, 0, "", "Agent 'default' not in allowed list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        // A new manager and a cleared log for each case, so runs and log counts from earlier cases
        // do not add up.
        manager_ = std::make_shared<SubagentManager>(log_.logger());
        manager_->Configure(c.settings);
        AnswerWith("");  // an empty answer leaves the run running
        for (int i = 0; i < c.earlier_running; ++i) {
            ASSERT_EQ(manager_->Spawn(Task("earlier"), kParent).status, kSpawnAccepted);
        }
        const SpawnResult result = manager_->Spawn(Task("task", c.agent), kParent);
        if (c.error.empty()) {
            EXPECT_EQ(result.status, kSpawnAccepted);
            EXPECT_EQ(log_.Count("Spawn rejected"), 0u);
            continue;
        }
        // A refused spawn returns no run id, no child key and mode 0.
        EXPECT_EQ(result.status, kSpawnForbidden);
        EXPECT_EQ(result.error, c.error);
        EXPECT_TRUE(result.run_id.empty());
        EXPECT_TRUE(result.child_session_key.empty());
        EXPECT_EQ(result.mode, 0);
        EXPECT_EQ(log_.Count("[warning] Spawn rejected: " + c.error), 1u);
        // A refusal leaves no run behind.
        EXPECT_EQ(manager_->ListActiveSubagents(kParent).size(), static_cast<size_t>(c.earlier_running));
    }
}

// Completed, failed and cancelled runs take no place under maxChildren; only running ones do, and
// each parent is counted on its own.
TEST_F(LegacySubagentTest, OnlyRunningChildrenCountTowardTheLimit) {
    manager_->Configure({{"maxChildren", 2}});
    std::string answer;
    bool fail = false;
    // answer and fail are captured by reference, so the test switches the runner's behaviour
    // between spawns.
    manager_->SetRunner([&](const std::string&, const std::string&, const std::string&, const std::string&,
                            const std::string&) -> std::string {
        if (fail) throw std::runtime_error("model down");
        return answer;
    });
    answer = "done";
    EXPECT_EQ(manager_->Spawn(Task("completes"), kParent).status, kSpawnAccepted);
    fail = true;
    // An exception from the runner becomes kSpawnError carrying the exception's message, with no
    // run id.
    const SpawnResult failed = manager_->Spawn(Task("fails"), kParent);
    EXPECT_EQ(failed.status, kSpawnError);
    EXPECT_EQ(failed.error, "model down");
    EXPECT_TRUE(failed.run_id.empty());
    fail = false;
    answer = "";
    // An empty answer leaves the run running, so CancelSubagent has a running run to end.
    const SpawnResult cancelled = manager_->Spawn(Task("cancelled"), kParent);
    manager_->CancelSubagent(cancelled.run_id);
    // Completed, failed and cancelled runs leave both places free.
    const SpawnResult a = manager_->Spawn(Task("a"), kParent);
    const SpawnResult b = manager_->Spawn(Task("b"), kParent);
    EXPECT_EQ(a.status, kSpawnAccepted);
    EXPECT_EQ(b.status, kSpawnAccepted);
    // a and b now fill both places, so a third running child is refused.
    EXPECT_EQ(manager_->Spawn(Task("c"), kParent).error, "Max active children (2) exceeded");
    // Another parent has its own count.
    EXPECT_EQ(manager_->Spawn(Task("c"), "agent:main:other").status, kSpawnAccepted);

    // The active list keeps spawn order and leaves out the other parent's run.
    const auto active = manager_->ListActiveSubagents(kParent);
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].run_id, a.run_id);
    EXPECT_EQ(active[1].run_id, b.run_id);
    // Only the run that threw logs an error line.
    EXPECT_EQ(log_.Count("[error] Subagent sub_"), 1u);
    EXPECT_EQ(log_.Count(" failed: model down"), 1u);
}

// The failure appears only in the result's error field; every other field of the result stays
// empty.
TEST_F(LegacySubagentTest, AFailedRunnerLeavesTheRunFailed) {
    manager_->SetRunner([](const std::string&, const std::string&, const std::string&, const std::string&,
                           const std::string& parent) -> std::string {
        throw std::runtime_error("Parent session not found: " + parent);
    });
    const SpawnResult result = manager_->Spawn(Task("x"), kParent);
    EXPECT_EQ(result.status, kSpawnError);
    EXPECT_EQ(result.error, "Parent session not found: " + kParent);
    EXPECT_TRUE(result.run_id.empty());
    EXPECT_TRUE(result.child_session_key.empty());
    EXPECT_EQ(result.mode, 0);
    EXPECT_TRUE(result.note.empty());
    // The run stays recorded as failed.
    EXPECT_TRUE(manager_->ListActiveSubagents(kParent).empty());
    EXPECT_EQ(log_.Count("[error] Subagent sub_"), 1u);

    // mark_failed with an id no run has logs nothing.
    manager_->mark_failed("sub_unknown", "nothing");  // unknown runs are left alone
    EXPECT_EQ(log_.Count("sub_unknown"), 0u);
}

// With no runner set, Spawn cannot finish the run, so it stays running with the mode and model it
// was given and cleanup true.
TEST_F(LegacySubagentTest, WithoutARunnerTheSpawnIsAcceptedAndStaysRunning) {
    SpawnParams params = Task("later");
    params.mode = 1;
    const SpawnResult result = manager_->Spawn(params, kParent);
    EXPECT_EQ(result.status, kSpawnAccepted);
    EXPECT_EQ(result.mode, 1);
    const auto active = manager_->ListActiveSubagents(kParent);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].mode, 1);
    EXPECT_TRUE(active[0].cleanup);
    EXPECT_EQ(active[0].model, "openai/m1");
}

// A child whose turn spawns its own child: the depth grows by one per level
// and the spawn past the deepest allowed level is refused.
TEST_F(LegacySubagentTest, NestedSpawnsCountTheirDepth) {
    // The runner spawns again from inside the outer Spawn, on the same thread, using its own child
    // key as the parent, so each level's depth is the parent run's depth plus one.
    manager_->Configure({{"maxDepth", 2}});
    std::vector<SpawnResult> nested;
    std::vector<std::string> prompts;
    manager_->SetRunner([&](const std::string& child, const std::string&, const std::string&,
                            const std::string& prompt, const std::string&) {
        prompts.push_back(prompt);
        nested.push_back(manager_->Spawn(Task("deeper"), child));
        return std::string("ok");
    });
    const SpawnResult top = manager_->Spawn(Task("top"), kParent);
    EXPECT_EQ(top.status, kSpawnAccepted);
    // Trace: top runs at depth 1, its runner spawns at depth 2, and that run's runner tries depth
    // 3, which is refused and pushed first; no runner is called for the refused spawn, so there
    // are two entries.
    ASSERT_EQ(nested.size(), 2u);
    // The innermost spawn (depth 3) is refused first, then its parent (depth 2) completes.
    EXPECT_EQ(nested[0].status, kSpawnForbidden);
    EXPECT_EQ(nested[0].error, "Max spawn depth (2) exceeded");
    EXPECT_EQ(nested[1].status, kSpawnAccepted);
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0], "You are a subagent (depth 1/2). Your task: top");
    EXPECT_EQ(prompts[1], "You are a subagent (depth 2/2). Your task: deeper");
    EXPECT_EQ(manager_->FindRun(nested[1].run_id).depth, 2);
    // The depth-2 spawn logs the top run's child key as its parent.
    EXPECT_EQ(log_.Count("depth=2, parent=" + top.child_session_key), 1u);

    // With a deep enough limit every level passes.
    manager_->Configure({{"maxDepth", 5}});
    nested.clear();
    // levels counts runner calls, so the first four calls each spawn one level deeper (depths 2 to
    // 5) and the fifth call stops the chain.
    int levels = 0;
    manager_->SetRunner([&](const std::string& child, const std::string&, const std::string&, const std::string&,
                            const std::string&) {
        if (++levels < 5) nested.push_back(manager_->Spawn(Task("deeper"), child));
        return std::string("ok");
    });
    EXPECT_EQ(manager_->Spawn(Task("top"), kParent).status, kSpawnAccepted);
    ASSERT_EQ(nested.size(), 4u);
    for (const SpawnResult& r : nested) EXPECT_EQ(r.status, kSpawnAccepted) << r.error;
}

// The host stops the parent session while its child's turn runs on the
// parent's thread: the run is cancelled and its child key handed back so the
// child's session is stopped too.
ORVEX_THREADED_TEST(LegacySubagentTest, ThreadedStopCancelsTheRunningChild);
// The runner parks on cv, so the run stays running while the test cancels it from the main thread.
TEST_F(LegacySubagentTest, ThreadedStopCancelsTheRunningChild) {
    std::mutex mu;
    std::condition_variable cv;
    // started shows that the runner has been entered; release lets it return.
    bool started = false, release = false;
    manager_->SetRunner([&](const std::string&, const std::string&, const std::string&, const std::string&,
                            const std::string&) {
        std::unique_lock<std::mutex> lock(mu);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return std::string("[Agent turn stopped by user]");
    });
    SpawnResult result;
    // This thread stands for the parent's turn and stays blocked in Spawn until release is set.
    std::thread turn([&] { result = manager_->Spawn(Task("long"), kParent); });
    {
        std::unique_lock<std::mutex> lock(mu);
        // Waits until the runner has been entered, so the run is already recorded as running
        // before it is cancelled.
        cv.wait(lock, [&] { return started; });
    }
    const auto active = manager_->ListActiveSubagents(kParent);
    ASSERT_EQ(active.size(), 1u);

    // The canceller, given a parent key, cancels that parent's running runs and returns their
    // child keys.
    auto cancel = MakeSubagentCanceller(manager_);
    EXPECT_EQ(cancel(kParent), std::vector<std::string>{active[0].child_session_key});
    EXPECT_EQ(manager_->FindRun(active[0].run_id).status, kSubagentCancelled);
    EXPECT_EQ(log_.Count("[info] Subagent " + active[0].run_id + " cancelled"), 1u);
    EXPECT_TRUE(cancel(kParent).empty());  // nothing runs any more
    // Cancelling a run that is already cancelled logs nothing more: the cancel log count stays at
    // 1.
    manager_->CancelSubagent(active[0].run_id);
    EXPECT_EQ(log_.Count(" cancelled"), 1u);

    {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
    }
    cv.notify_all();
    turn.join();
    // The stopped turn still answered: the run ends completed with that answer.
    EXPECT_EQ(result.status, kSpawnAccepted);
    EXPECT_EQ(manager_->FindRun(result.run_id).status, kSubagentCompleted);

    // The canceller holds the manager weakly; once the manager is destroyed it cancels nothing and
    // returns an empty list.
    std::weak_ptr<SubagentManager> gone;
    {
        auto temporary = std::make_shared<SubagentManager>(log_.logger());
        gone = temporary;
    }
    EXPECT_TRUE(MakeSubagentCanceller(gone)(kParent).empty());
}

// Spawns of one parent from several threads at once never exceed the limit.
ORVEX_THREADED_TEST(LegacySubagentTest, ThreadedSpawnsShareTheChildLimit);
// Nine spawns of one parent against a limit of 3 must end with exactly two racers accepted and six
// refused.
TEST_F(LegacySubagentTest, ThreadedSpawnsShareTheChildLimit) {
    manager_->Configure({{"maxChildren", 3}});
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    manager_->SetRunner([&](const std::string&, const std::string&, const std::string&, const std::string&,
                            const std::string&) {
        std::unique_lock<std::mutex> lock(mu);
        // Every accepted run blocks here until release, so accepted runs keep their places while
        // the racers decide.
        cv.wait(lock, [&] { return release; });
        return std::string("done");
    });
    // The first spawn creates the parent's child list; the rest race for the
    // two places left.
    std::thread first([&] { manager_->Spawn(Task("first"), kParent); });
    while (manager_->ListActiveSubagents(kParent).empty()) std::this_thread::yield();

    // Atomic because eight threads may increment it at once; refused threads return while the two
    // accepted ones stay blocked in the runner.
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (manager_->Spawn(Task("racer"), kParent).status == kSpawnForbidden) ++refused;
        });
    }
    while (refused.load() < 6) std::this_thread::yield();
    // Six refusals mean the limit has been reached, so the first spawn and two racers are running.
    EXPECT_EQ(manager_->ListActiveSubagents(kParent).size(), 3u);
    {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
    }
    cv.notify_all();
    first.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(refused.load(), 6);
    // Once released, every run completes and leaves the active list.
    EXPECT_TRUE(manager_->ListActiveSubagents(kParent).empty());
}

// ---- The SpawnSubagent tool ----

class SpawnSubagentToolTest : public LegacySubagentTest {
  protected:
    // Registers the SpawnSubagent tool bound to manager_; context_ holds the agent, session and
    // model the tool takes as defaults.
    SpawnSubagentToolTest() : registry_(std::make_shared<ToolRegistry>(log_.logger(), "/tmp")) {
        RegisterAgentTools(*registry_, manager_);
        context_.agent_id = "main";
        context_.session_id = kParent;
        context_.model = "openai/turn-model";
    }

    // Call parses the tool's reply; Text returns it raw so that tests can compare the exact
    // serialisation.
    json Call(const json& args) { return json::parse(Text(args)); }
    std::string Text(const json& args) {
        auto [handler, definition] = registry_->FindTool("SpawnSubagent");
        if (!handler) throw std::logic_error("not registered");
        return handler(context_, args);
    }
    // The text of the error the call fails with.
    std::string ErrorOf(const json& args) {
        // Returns the message of whatever std::exception the call throws, or "(no error)" if it
        // returns normally.
        try {
            Text(args);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }

    std::shared_ptr<ToolRegistry> registry_;
    ToolContext context_;
};

// Checks the tool's description, that user_response is false, and the full parameter schema with
// task as the only required field.
TEST_F(SpawnSubagentToolTest, RegistersItsDefinition) {
    auto [handler, definition] = registry_->FindTool("SpawnSubagent");
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->description, "Spawn a subagent to handle a subtask autonomously.");
    EXPECT_FALSE(definition->user_response);
    EXPECT_EQ(definition->parameters,
              json::parse(R"({"type":"object","required":["task"],"properties":{
                  "task":{"type":"string","description":"Task for the subagent"},
                  "label":{"type":"string","description":"Human-readable label"},
                  "model":{"type":"string","description":"Model override"},
                  "thinking":{"type":"string","description":"Thinking level: off|low|medium|high"},
                  "mode":{"type":"string","enum":["run","session"]},
                  "cleanup":{"type":"boolean","description":"Auto-delete on completion"}}})"));

    // Registering again replaces the tool; without a manager nothing is registered.
    RegisterAgentTools(*registry_, manager_);
    // Registering a second time leaves one definition, and registering with a null manager adds
    // none.
    EXPECT_EQ(registry_->GetToolDefinitions().size(), 1u);
    ToolRegistry empty(log_.logger(), "/tmp");
    RegisterAgentTools(empty, nullptr);
    EXPECT_TRUE(empty.GetToolDefinitions().empty());
}

// With only a task, the model comes from the turn's context, mode is "run", cleanup is true, and
// the label is the first 50 bytes of the task.
TEST_F(SpawnSubagentToolTest, ATaskAloneTakesTheTurnsDefaults) {
    AnswerWith("answer");
    const std::string task(60, 't');
    const std::string text = Text({{"task", task}});
    const json result = json::parse(text);
    EXPECT_EQ(result["status"], "accepted");
    EXPECT_EQ(result["mode"], "run");
    EXPECT_EQ(result["note"], "Subagent spawned successfully");
    const std::string run_id = result["run_id"];
    const std::string child = result["child_session_key"];
    EXPECT_EQ(result.size(), 5u);
    // The reply has exactly five keys; comparing with json::dump, which writes keys in sorted
    // order, fixes the exact text.
    EXPECT_EQ(text, json({{"child_session_key", child},
                          {"mode", "run"},
                          {"note", "Subagent spawned successfully"},
                          {"run_id", run_id},
                          {"status", "accepted"}})
                        .dump());

    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].model, "openai/turn-model");
    EXPECT_EQ(calls_[0].parent_key, kParent);
    EXPECT_EQ(child.rfind("agent:main:subagent:", 0), 0u);
    const SubagentRun run = manager_->FindRun(run_id);
    EXPECT_EQ(run.label, task.substr(0, 50));
    EXPECT_EQ(run.mode, 0);
    EXPECT_TRUE(run.cleanup);
}

// Every argument reaches the run: label, model override, "session" as mode 1, and cleanup false.
TEST_F(SpawnSubagentToolTest, ArgumentsReachTheRun) {
    AnswerWith("answer");
    const json result = Call({{"task", "t"},
                              {"label", "L"},
                              {"model", "openai/other"},
                              {"thinking", "high"},
                              {"mode", "session"},
                              {"cleanup", false}});
    EXPECT_EQ(result["mode"], "session");
    const SubagentRun run = manager_->FindRun(result["run_id"]);
    EXPECT_EQ(run.label, "L");
    EXPECT_EQ(run.model, "openai/other");
    EXPECT_EQ(run.mode, 1);
    EXPECT_FALSE(run.cleanup);

    // Only the exact lowercase "session" selects session mode; any other value falls back to
    // "run".
    for (const char* mode : {"SESSION", "run", "other"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(Call({{"task", "t"}, {"mode", mode}})["mode"], "run");
    }
}

// A refusal or a runner failure comes back as a JSON result with error, mode and status, not as an
// exception; a refused "session" call still reports "run".
TEST_F(SpawnSubagentToolTest, RefusalsAndFailuresAreResults) {
    manager_->Configure({{"maxDepth", 0}});
    EXPECT_EQ(Text({{"task", "t"}, {"mode", "session"}}),
              R"({"error":"Max spawn depth (0) exceeded","mode":"run","status":"forbidden"})");

    manager_->Configure(json::object());
    manager_->SetRunner([](const std::string&, const std::string&, const std::string&, const std::string&,
                           const std::string&) -> std::string { throw std::runtime_error("bad \xFF byte"); });
    // The invalid \xFF byte in the message comes out as the UTF-8 replacement character in the
    // reply.
    EXPECT_EQ(Text({{"task", "t"}}), "{\"error\":\"bad \xEF\xBF\xBD byte\",\"mode\":\"run\",\"status\":\"error\"}");
}

TEST_F(SpawnSubagentToolTest, BadCallsFailTheTool) {
    // A missing task and an empty task fail with the same text.
    EXPECT_EQ(ErrorOf({{"label", "x"}}), "Missing required parameter: task");
    EXPECT_EQ(ErrorOf({{"task", ""}}), "Missing required parameter: task");

    // Arguments of the wrong type let nlohmann's type_error, with its full message, escape the
    // tool.
    const std::pair<json, std::string> type_errors[] = {
        {json::array({"task"}), "[json.exception.type_error.306] cannot use value() with array"},
        {{{"task", 5}}, "[json.exception.type_error.302] type must be string, but is number"},
        {{{"task", "t"}, {"mode", true}}, "[json.exception.type_error.302] type must be string, but is boolean"},
        {{{"task", "t"}, {"cleanup", "yes"}}, "[json.exception.type_error.302] type must be boolean, but is string"},
    };
    for (const auto& [args, text] : type_errors) {
        SCOPED_TRACE(args.dump());
        EXPECT_EQ(ErrorOf(args), text);
    }

    // These session keys are refused: ones without the lowercase "agent:" prefix and "agent:main",
    // which has only two parts.
    for (const char* key : {"main", "agent:main", "Agent:main:x", "session:1"}) {
        SCOPED_TRACE(key);
        context_.session_id = key;
        EXPECT_EQ(ErrorOf({{"task", "t"}}), std::string("Invalid session key format: ") + key);
    }
    // Calls refused for their session key create no run.
    EXPECT_TRUE(manager_->ListActiveSubagents(kParent).empty());

    EXPECT_THROW(
        {
            try {
                // The free function with a null manager throws runtime_error; the catch checks the
                // text and rethrows for EXPECT_THROW.
                spawn_subagent_tool(nullptr, kParent, "openai/m1", {{"task", "t"}});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Subagent manager not configured");
                throw;
            }
        },
        std::runtime_error);
}

}  // namespace
}  // namespace orvex::legacy
