// The browser tools: their table (checked with ajv), registration as
// deferred tools behind the gate, and the result text of every kind of
// answer, through DeferExecuteTool as the model calls them.
#include "browser/browser_tools.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/browser_bridge.h"
#include "browser/browser_test_util.h"
#include "core/json_util.h"
#include "support/capture_logger.h"
#include "support/child_capture.h"
#include "support/node_runtime.h"
#include "support/temp_dir.h"
#include "tools/defer_tools.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Builds by concatenation the compact text of an error tool result, with keys in the order the
// JSON dump writes them ("content" before "isError", "text" before "type"). The text is inserted
// without escaping, so it suits only messages with no quote or backslash.
std::string ErrorResult(const std::string& text) {
    return R"({"content":[{"text":")" + text + R"(","type":"text"}],"isError":true})";
}

ORVEX_THREADED_SUITE(BrowserToolsTest);
// Each test gets a fresh temp directory and a registry that has the defer tools and then the
// browser tools. The browser tools sit over a bridge whose socket is in that directory, so tests
// do not collide on one socket name.
class BrowserToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry logs into the capture logger and uses the temp directory as its root.
        registry_ = std::make_unique<ToolRegistry>(log_.logger(), tmp_.path());
        RegisterDeferTools(*registry_);
        // The pointer does not own the bridge: NewBridge keeps it for the rest of the process, so
        // the fixture never deletes it.
        bridge_ = &test::NewBridge(test::FastBridgeOptions(tmp_.path() / "b.sock"));
        RegisterBrowserTools(*registry_, *bridge_);
    }

    // Goes through DeferExecuteTool with context_, the way the model calls tools, so any
    // allowed_tools or is_cancelled a test sets on context_ applies.
    std::string Call(const std::string& tool, const json& params) {
        return registry_->Execute(context_, "DeferExecuteTool", {{"toolName", tool}, {"params", params}});
    }

    // Declared first, so the directory and logger are destroyed after the registry that was built
    // from them.
    test::TempDir tmp_;
    test::CaptureLogger log_;
    std::unique_ptr<ToolRegistry> registry_;
    BrowserAutomationBridge* bridge_ = nullptr;
    ToolContext context_;
};

// Checks that the eleven deferred definitions come in table order, none asks for a user response,
// and each forbids extra properties. No ordinary definition may be a browser tool, and the bridge
// must have taken the socket.
TEST_F(BrowserToolsTest, ElevenDeferredToolsInTableOrderBehindTheGate) {
    const std::vector<std::string> names = {"browser_tabs_context", "browser_tabs_create",   "browser_navigate",
                                            "browser_computer",     "browser_find",          "browser_form_input",
                                            "browser_get_page_text", "browser_javascript_tool", "browser_read_page",
                                            "browser_wait_for",     "browser_get_page_info"};
    std::vector<std::string> deferred;
    for (const ToolDefinition& def : registry_->GetDeferredToolDefinitions()) {
        deferred.push_back(def.name);
        EXPECT_FALSE(def.user_response);
        EXPECT_EQ(def.parameters["additionalProperties"], false);
    }
    EXPECT_EQ(deferred, names);
    // rfind(prefix, 0) returns 0 only when the name starts with "browser_", so this proves no
    // ordinary definition carries that prefix.
    for (const ToolDefinition& def : registry_->GetToolDefinitions()) EXPECT_NE(def.name.rfind("browser_", 0), 0u);
    EXPECT_TRUE(bridge_->IsPrimary());

    // Index 4 is browser_find. Index 10 (browser_get_page_info) shares its schema with index 6
    // (browser_get_page_text), and index 3 (browser_computer) has 12 properties.
    EXPECT_EQ(browser_tool_table()[4].parameters.dump(),
              R"({"additionalProperties":false,"properties":{"query":{"type":"string"},"tabId":{"type":"number"}},)"
              R"("required":["query","tabId"],"type":"object"})");
    EXPECT_EQ(browser_tool_table()[10].parameters, browser_tool_table()[6].parameters);
    EXPECT_EQ(browser_tool_table()[3].parameters["properties"].size(), 12u);

    // Direct calls are refused by the gate; the parameters are checked on
    // the way through DeferExecuteTool.
    EXPECT_THROW(
        {
            try {
                // The inner catch checks the exact gate message and rethrows, so EXPECT_THROW
                // still sees a runtime_error.
                registry_->Execute(context_, "browser_find", {{"query", "x"}, {"tabId", 1}});
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(),
                             "InputValidationError: Tool is deferred and must be invoked via DeferExecuteTool: "
                             "browser_find");
                throw;
            }
        },
        std::runtime_error);
    // Reaches the tool through DeferExecuteTool, but query is a number where the schema wants a
    // string, so validation refuses it.
    EXPECT_THROW(Call("browser_find", {{"query", 5}, {"tabId", 1}}), std::runtime_error);
    // Subagents limited to other tools cannot reach them either.
    context_.allowed_tools = {"ToolSearch", "DeferExecuteTool"};
    // With allowed_tools naming only these two tools, the browser tool is refused even through
    // DeferExecuteTool.
    EXPECT_THROW(Call("browser_find", {{"query", "x"}, {"tabId", 1}}), std::runtime_error);
}

// Each answer maps to one result text. A string result is relayed as is, and other values become
// their compact dump with sorted keys. A missing result gives "null", a tool_error without "error"
// gets a default text, and an unknown type becomes an error object.
TEST_F(BrowserToolsTest, ThreadedAnswersBecomeResultTexts) {
    struct Case {
        json answer;  // without "id"
        std::string result;
    } cases[] = {
        {{{"result", "done"}, {"type", "tool_response"}}, "done"},
        {{{"result", {{"b", 1}, {"a", "é"}}}, {"type", "tool_response"}}, R"({"a":"é","b":1})"},
        {{{"result", json::array({1, "x"})}, {"type", "tool_response"}}, R"([1,"x"])"},
        {{{"type", "tool_response"}}, "null"},
        {{{"result", 2.5}, {"type", "tool_response"}}, "2.5"},
        {{{"type", "tool_error"}}, ErrorResult("Error: Tool execution failed")},
        {{{"error", "no such tab"}, {"type", "tool_error"}}, ErrorResult("Error: no such tab")},
        {{{"type", "progress"}}, ErrorResult("Error: Unknown response type: progress")},
    };
    // RawPeer retries its connect for up to 3 seconds while the bridge's socket is not yet served.
    test::RawPeer host(tmp_.path() / "b.sock");
    // Attached as soon as its first, ordinary line is read.
    host.SendLine({{"type", "heartbeat"}});
    // The pause is shorter than the 500 ms hello window, because an ordinary first line attaches
    // the host at once; it only leaves time for the bridge to read that line.
    std::this_thread::sleep_for(350ms);
    for (const Case& c : cases) {
        // Call blocks until the host answers, so it runs on another thread while this thread plays
        // the host; result.get() waits for it.
        auto result = std::async(std::launch::async, [&] { return Call("browser_get_page_text", {{"tabId", 3}}); });
        auto request = host.ReadMessage();
        ASSERT_TRUE(request);
        EXPECT_EQ((*request)["args"], json({{"tabId", 3}}));
        json answer = c.answer;
        // The answer carries the request's id so the bridge can match it to the pending call.
        answer["id"] = (*request)["id"];
        host.SendLine(answer);
        EXPECT_EQ(result.get(), c.result) << c.answer.dump();
    }
    // The handler never throws: a stopped turn gets the error object too.
    context_.is_cancelled = [] { return true; };
    EXPECT_EQ(Call("browser_tabs_create", json::object()), ErrorResult("Error: Browser automation request cancelled"));
}

TEST_F(BrowserToolsTest, NoHostGivesTheNotConnectedErrorObject) {
    // No peer ever connects to this test's socket, so the request fails because no host is
    // attached.
    context_.is_cancelled = [] { return false; };
    EXPECT_EQ(Call("browser_tabs_create", json::object()),
              ErrorResult("Error: Browser extension is not connected. Install or enable the Kelvaran Browser "
                          "Connector extension, then restart the browser."));
    EXPECT_EQ(make_tool_error_result("x").dump(), ErrorResult("x"));
}

ORVEX_THREADED_SUITE(BrowserToolsRegistration);
// Three registries share one bridge: registering tools adds eleven definitions to each, and the
// bridge stays primary.
TEST(BrowserToolsRegistration, EveryRegistryGetsAllElevenOverOneBridge) {
    test::TempDir tmp;
    BrowserAutomationBridge& bridge = test::NewBridge(test::FastBridgeOptions(tmp.path() / "b.sock"));
    std::vector<std::unique_ptr<ToolRegistry>> registries;
    for (int i = 0; i < 3; ++i) {
        registries.push_back(std::make_unique<ToolRegistry>(nullptr, tmp.path()));
        RegisterBrowserTools(*registries.back(), bridge);
        EXPECT_EQ(registries.back()->GetDeferredToolDefinitions().size(), 11u);
        EXPECT_TRUE(bridge.IsPrimary());
    }
    // A second bridge on the same name finds it served.
    BrowserAutomationBridge& other = test::NewBridge(test::FastBridgeOptions(tmp.path() / "b.sock"));
    // The first bridge already serves the socket name, so starting this one makes it a secondary.
    other.Start();
    EXPECT_TRUE(other.IsSecondary());
}

// Every schema compiles in ajv (strict mode, so unknown keywords or bad
// shapes fail), accepts a sample call and refuses a broken one.
TEST(BrowserToolSchemas, CompileInAjvAndJudgeSamples) {
    // Without node the test is skipped, unless CI is "true", where a missing node is a failure.
    if (!test::NodeOnPath()) {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") FAIL() << "node is missing";
        GTEST_SKIP() << "node is not installed";
    }
    const fs::path tests_dir = ORVEX_TEST_SOURCE_DIR;
    ASSERT_TRUE(fs::exists(tests_dir / "node_modules" / "ajv" / "package.json"));
    // Each tool maps to a pair: a call its schema must accept and one it must refuse. For example,
    // browser_wait_for fails with timeout 301 and no condition.
    const std::map<std::string, std::pair<json, json>> samples = {
        {"browser_tabs_context", {{{"createIfEmpty", true}}, {{"createIfEmpty", "yes"}}}},
        {"browser_tabs_create", {json::object(), {{"tabId", 1}}}},
        {"browser_navigate", {{{"url", "example.com"}, {"tabId", 2}}, {{"url", "example.com"}}}},
        {"browser_computer",
         {{{"action", "left_click"}, {"tabId", 1}, {"coordinate", {10, 20}}, {"scroll_amount", 3}},
          {{"action", "left_click"}, {"tabId", 1}, {"coordinate", {10}}}}},
        {"browser_find", {{{"query", "login button"}, {"tabId", 1}}, {{"query", "x"}, {"tabId", "1"}}}},
        {"browser_form_input", {{{"ref", "r1"}, {"value", false}, {"tabId", 1}}, {{"ref", "r1"}, {"value", nullptr}, {"tabId", 1}}}},
        {"browser_get_page_text", {{{"tabId", 1}}, {{"tabId", 1}, {"extra", 1}}}},
        {"browser_javascript_tool",
         {{{"action", "javascript_exec"}, {"text", "1+1"}, {"tabId", 1}}, {{"action", "eval"}, {"text", "1"}, {"tabId", 1}}}},
        {"browser_read_page", {{{"tabId", 1}, {"filter", "all"}, {"depth", 3}}, {{"tabId", 1}, {"filter", "some"}}}},
        {"browser_wait_for", {{{"type", "condition"}, {"condition", "true"}, {"tabId", 1}, {"timeout", 300}},
                              {{"type", "condition"}, {"tabId", 1}, {"timeout", 301}}}},
        {"browser_get_page_info", {{{"tabId", 1}}, json::object()}},
    };
    json cases = json::array();
    for (const BrowserToolDef& tool : browser_tool_table()) {
        const auto& [good, bad] = samples.at(tool.name);
        // Cases interleave, so tool k has its accepted sample at index 2k and its refused one at
        // 2k+1.
        cases.push_back({{"schema", tool.parameters}, {"value", good}});
        cases.push_back({{"schema", tool.parameters}, {"value", bad}});
    }
    test::TempDir tmp;
    const fs::path file = tmp.path() / "cases.json";
    std::ofstream(file) << DumpJson(cases);
    const test::CapturedRun run =
        test::RunAndCapture({"node", (tests_dir / "browser" / "ajv_strict.mjs").string(), file.string()});
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const json verdicts = json::parse(run.output);
    ASSERT_EQ(verdicts.size(), cases.size());
    for (size_t i = 0; i < verdicts.size(); ++i) {
        // Even indices must be accepted and odd ones refused. For example, i = 9 gives i / 2 = 4
        // (browser_find) and i % 2 = 1, the refused sample with a string tabId.
        EXPECT_EQ(verdicts[i].get<bool>(), i % 2 == 0) << browser_tool_table()[i / 2].name << " sample " << i % 2;
    }
}

}  // namespace
}  // namespace orvex
