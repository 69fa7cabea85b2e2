// Hook kinds, merging of modifying hooks, and dispatch to in-process
// handlers together with the sidecar.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "extensions/hook_manager.h"
#include "extensions/sidecar_manager.h"
#include "support/capture_logger.h"
#include "support/fake_sidecar.h"
#include "support/node_runtime.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// One lookup row: a hook name and the kind GetHookKind must give for it.
struct KindCase {
    const char* name;
    HookKind kind;
};

// gtest finds this PrintTo by argument-dependent lookup and uses it to show a row as its quoted
// name in test output.
void PrintTo(const KindCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class HookKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(HookKinds, Lookup) { EXPECT_EQ(GetHookKind(GetParam().name), GetParam().kind) << GetParam().name; }

// Seven names are Modifying and two are Sync. Every other name falls back to Void, including the
// capitalised "Before_Tool_Call", an unknown name and the empty string, so the lookup is exact and
// case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Table, HookKinds,
    ::testing::Values(KindCase{"before_model_resolve", HookKind::Modifying},
                      KindCase{"before_prompt_build", HookKind::Modifying},
                      KindCase{"before_agent_start", HookKind::Modifying},
                      KindCase{"message_sending", HookKind::Modifying},
                      KindCase{"before_tool_call", HookKind::Modifying},
                      KindCase{"subagent_spawning", HookKind::Modifying},
                      KindCase{"subagent_delivery_target", HookKind::Modifying},
                      KindCase{"tool_result_persist", HookKind::Sync},
                      KindCase{"before_message_write", HookKind::Sync},
                      KindCase{"llm_input", HookKind::Void}, KindCase{"llm_output", HookKind::Void},
                      KindCase{"agent_end", HookKind::Void}, KindCase{"before_compaction", HookKind::Void},
                      KindCase{"after_compaction", HookKind::Void}, KindCase{"before_reset", HookKind::Void},
                      KindCase{"message_received", HookKind::Void}, KindCase{"message_sent", HookKind::Void},
                      KindCase{"after_tool_call", HookKind::Void}, KindCase{"session_start", HookKind::Void},
                      KindCase{"session_end", HookKind::Void}, KindCase{"subagent_spawned", HookKind::Void},
                      KindCase{"subagent_ended", HookKind::Void}, KindCase{"gateway_start", HookKind::Void},
                      KindCase{"gateway_stop", HookKind::Void}, KindCase{"Before_Tool_Call", HookKind::Void},
                      KindCase{"no_such_hook", HookKind::Void}, KindCase{"", HookKind::Void}));

// Builds a registration whose handler ignores the event and returns a fixed value. The lambda
// holds its own copy of value, so it outlives the caller's argument. The plugin name fills both of
// the first two fields.
HookRegistration Returning(const std::string& plugin, json value) {
    return HookRegistration{plugin, plugin, [value](const json&) { return value; }, 0};
}

// RFC 7396, Appendix A, run as two handlers of a modifying hook: the first
// returns the target, the second the patch. A fire merges every object
// result into {}, so rows whose target or patch is not an object, or whose
// target holds a null, end differently from the RFC; the comments say how.
struct MergeCase {
    // Each of the three strings is parsed afresh by json::parse in every run of the test.
    const char* target;
    const char* patch;
    const char* expected;
};

// Shows a row as "target + patch" in test output.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.target << " + " << c.patch; }

class MergePatch : public ::testing::TestWithParam<MergeCase> {};

// The target's handler is registered before the patch's, so the patch is merged second. For
// example, target {"a":"b","b":"c"} then patch {"a":null} gives {"b":"c"}, because a null in a
// later result deletes that key.
TEST_P(MergePatch, RfcVectors) {
    test::CaptureLogger log;
    HookManager hooks(log.logger());
    hooks.Register("before_tool_call", Returning("t", json::parse(GetParam().target)));
    hooks.Register("before_tool_call", Returning("p", json::parse(GetParam().patch)));
    EXPECT_EQ(hooks.Fire("before_tool_call", json::object()), json::parse(GetParam().expected))
        << GetParam().target << " + " << GetParam().patch;
}

// In the last row, the null inside the patch deletes "ccc" but leaves the emptied {"bb":{}}
// behind. In the [1,2] row the array result is skipped, and the patch's "c":null has nothing to
// remove, so only {"a":"b"} remains.
INSTANTIATE_TEST_SUITE_P(
    Appendix, MergePatch,
    ::testing::Values(MergeCase{R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
                      MergeCase{R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
                      MergeCase{R"({"a":"b"})", R"({"a":null})", R"({})"},
                      MergeCase{R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
                      MergeCase{R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
                      MergeCase{R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
                      MergeCase{R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
                      MergeCase{R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
                      MergeCase{R"(["a","b"])", R"(["c","d"])", R"({})"},          // neither is an object
                      MergeCase{R"({"a":"b"})", R"(["c"])", R"({"a":"b"})"},       // a non-object result is ignored
                      MergeCase{R"({"a":"foo"})", "null", R"({"a":"foo"})"},       // likewise
                      MergeCase{R"({"a":"foo"})", R"("bar")", R"({"a":"foo"})"},   // likewise
                      MergeCase{R"({"e":null})", R"({"a":1})", R"({"a":1})"},      // the target's null removes "e"
                      MergeCase{R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
                      MergeCase{R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"}));

// With no sidecar and no handlers, every kind fires to an empty object, and so does a name that is
// no hook at all.
TEST(Hooks, NoSidecarNoHandlers) {
    test::CaptureLogger log;
    HookManager hooks(log.logger());
    EXPECT_EQ(hooks.Fire("gateway_start", {{"timestamp", 1}}), json::object());
    EXPECT_EQ(hooks.Fire("before_tool_call", json::object()), json::object());
    EXPECT_EQ(hooks.Fire("not_a_hook", json::object()), json::object());
}

// The thrower sits between two good handlers. Its exception is logged with the hook name, plugin
// name and message, while the results of the other two are still merged.
TEST(Hooks, ModifyingHandlersSeeTheEventAndAFailureCostsOnlyItself) {
    test::CaptureLogger log;
    HookManager hooks(log.logger());
    const json event = {{"tool", "Read"}};
    std::vector<json> seen;
    hooks.Register("before_tool_call", HookRegistration{"first", "", [&](const json& e) {
                                                            seen.push_back(e);
                                                            return json{{"a", 1}};
                                                        }, 0});
    hooks.Register("before_tool_call", HookRegistration{"thrower", "", [](const json&) -> json {
                                                            throw std::runtime_error("nope");
                                                        }, 0});
    hooks.Register("before_tool_call", HookRegistration{"third", "", [&](const json& e) {
                                                            seen.push_back(e);
                                                            return json{{"b", 2}};
                                                        }, 0});
    EXPECT_EQ(hooks.Fire("before_tool_call", event), json({{"a", 1}, {"b", 2}}));
    // Both good handlers got the original event: the first handler's {"a":1} is not fed into the
    // event passed to the third.
    EXPECT_EQ(seen, (std::vector<json>{event, event}));
    EXPECT_TRUE(log.Contains("[error] Hook before_tool_call handler from thrower failed: nope"));
}

ORVEX_THREADED_TEST(Hooks, NotificationHandlersRunTogether);
TEST(Hooks, NotificationHandlersRunTogether) {
    test::CaptureLogger log;
    HookManager hooks(log.logger());
    // Each handler waits for the other: only parallel dispatch lets both finish.
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    // Counts the handlers whose wait ended with both arrived; it is atomic because the handlers
    // may run on different threads.
    std::atomic<int> met{0};
    auto meet = [&](const json&) {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        cv.notify_all();
        // The 10 s bound keeps the test from hanging if dispatch were sequential: the first
        // handler would time out alone and met would stay below 2.
        if (cv.wait_for(lock, 10s, [&] { return arrived == 2; })) ++met;
        return json{{"ignored", true}};
    };
    hooks.Register("session_start", HookRegistration{"a", "", meet, 0});
    hooks.Register("session_start", HookRegistration{"b", "", meet, 0});
    // A throwing notification handler is logged but does not stop the others. Results of
    // notification handlers, such as {"ignored":true}, never reach the fired result.
    hooks.Register("session_start", HookRegistration{"c", "", [](const json&) -> json { throw std::runtime_error("x"); }, 0});
    EXPECT_EQ(hooks.Fire("session_start", json::object()), json::object());
    EXPECT_EQ(met.load(), 2);
    EXPECT_TRUE(log.Contains("[error] Hook session_start handler from c failed: x"));
}

ORVEX_THREADED_SUITE(HooksWithSidecar);
class HooksWithSidecar : public ::testing::Test {
protected:
    // Points the fake sidecar at log_file, where it records each method it receives;
    // SidecarMethods reads them back.
    void SetUp() override { env.Set("FAKE_SIDECAR_LOG", log_file.string()); }

    // Starts the fake with the given mode and hands it to the hook manager.
    void StartSidecar(const char* mode) {
        // Set before Start so the mode is in place when the fake starts.
        env.Set("FAKE_SIDECAR_MODE", std::string(mode));
        SidecarConfig config;
        config.script_path = test::FakeSidecarScript();
        config.pid_file = (dir.path() / "sidecar.pid").string();
        sidecar = std::make_shared<SidecarManager>(log.logger());
        // An ASSERT in a helper only returns from the helper. The calling test goes on, but the
        // failure is still recorded.
        ASSERT_TRUE(sidecar->Start(config));
        hooks.SetSidecar(sidecar);
    }

    test::TempDir dir;
    // Members are built in declaration order. That is why dir exists before log_file uses its
    // path, and log exists before hooks takes its logger.
    std::filesystem::path log_file = dir.path() / "sidecar.log";
    test::ScopedEnv env;
    test::CaptureLogger log;
    HookManager hooks{log.logger()};
    std::shared_ptr<SidecarManager> sidecar;
};

// The sidecar's object is merged after both in-process results. Trace: "one" gives
// {"a":1,"b":{"x":1}}. "two" adds "y" under b and deletes "a". The sidecar's {"c":3,"a":"sidecar"}
// then puts "a" back with its own value and adds "c".
TEST_F(HooksWithSidecar, SidecarMembersWinOverInProcessOnes) {
    ORVEX_REQUIRE_NODE();
    env.Set("FAKE_SIDECAR_HOOK_RESULT", R"({"c": 3, "a": "sidecar"})");
    StartSidecar("answer");
    hooks.Register("before_tool_call", Returning("one", {{"a", 1}, {"b", {{"x", 1}}}}));
    hooks.Register("before_tool_call", Returning("two", {{"b", {{"y", 2}}}, {"a", nullptr}}));
    const json event = {{"tool", "Bash"}};
    EXPECT_EQ(hooks.Fire("before_tool_call", event), json::parse(R"({"a":"sidecar","b":{"x":1,"y":2},"c":3})"));
    // Notification: handlers run, the sidecar is told, the result is {}.
    std::atomic<int> calls{0};
    hooks.Register("agent_end", HookRegistration{"n", "", [&](const json&) {
                                                     ++calls;
                                                     return json{{"dropped", 1}};
                                                 }, 0});
    EXPECT_EQ(hooks.Fire("agent_end", event), json::object());
    EXPECT_EQ(calls.load(), 1);
    // The fake logs each hook call as "plugin.hooks:" plus the hook name, in the order the hooks
    // were fired.
    EXPECT_EQ(test::SidecarMethods(log_file),
              (std::vector<std::string>{"plugin.hooks:before_tool_call", "plugin.hooks:agent_end"}));
    sidecar->Stop();
}

// A JSON string from the sidecar is not an object, so only the in-process {"a":1} remains.
TEST_F(HooksWithSidecar, NonObjectSidecarResultIsIgnored) {
    ORVEX_REQUIRE_NODE();
    env.Set("FAKE_SIDECAR_HOOK_RESULT", R"("text")");
    StartSidecar("answer");
    hooks.Register("message_sending", Returning("one", {{"a", 1}}));
    EXPECT_EQ(hooks.Fire("message_sending", json::object()), json({{"a", 1}}));
    sidecar->Stop();
}

TEST_F(HooksWithSidecar, SyncHookGetsTheShortTimeout) {
    ORVEX_REQUIRE_NODE();
    env.Set("FAKE_SIDECAR_DELAY_MS", "6000");
    env.Set("FAKE_SIDECAR_DELAY_METHOD", "plugin.hooks");
    StartSidecar("delay");
    hooks.Register("tool_result_persist", Returning("one", {{"kept", true}}));
    // The sidecar answers after 6 s: only the 5-second limit of Sync hooks misses it.
    EXPECT_EQ(hooks.Fire("tool_result_persist", json::object()), json({{"kept", true}}));
    // The timeout is logged as a warning, and the handler's {"kept":true} is still returned.
    EXPECT_TRUE(log.Contains("[warning] Sidecar hook tool_result_persist failed: Sidecar response timeout"));
    sidecar->Stop();
}

// The manager still holds the stopped sidecar. Firing must not send it anything, as the empty
// method log shows, and must not log a sidecar hook failure.
TEST_F(HooksWithSidecar, DeadSidecarIsNotAsked) {
    ORVEX_REQUIRE_NODE();
    StartSidecar("answer");
    sidecar->Stop();
    EXPECT_EQ(hooks.Fire("gateway_stop", json::object()), json::object());
    EXPECT_TRUE(test::SidecarMethods(log_file).empty());
    EXPECT_FALSE(log.Contains("Sidecar hook"));
}

}  // namespace
}  // namespace orvex
