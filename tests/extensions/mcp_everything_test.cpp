// Against the reference MCP server @modelcontextprotocol/server-everything
// (npm, pinned in tests/package.json) on 127.0.0.1: registered through the C
// interface, its tools called in whole turns driven by the scripted model
// server.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/cli_agent.h"
#include "capi/context.h"
#include "core/json_util.h"
#include "orvex_c.h"
#include "support/line_child.h"
#include "support/node_peer.h"
#include "support/scripted_llm_server.h"
#include "support/temp_dir.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

using nlohmann::json;
namespace chat = test::chat;

ORVEX_THREADED_SUITE(MCPEverythingTest);
class MCPEverythingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORVEX_REQUIRE_NODE_PACKAGE("@modelcontextprotocol/server-everything");
        server_ = std::make_unique<test::EverythingServer>();
        // The context is rooted in the per-test temporary directory, so whatever it writes to disk
        // goes away with the fixture.
        ctx_ = orvex_init(dir_.path().string().c_str(), nullptr, nullptr);
        ASSERT_NE(ctx_, nullptr);
        // The handler is installed before the model, service and session are set up, so no event
        // from those steps or from a turn can arrive unrecorded; `this` is passed so the static
        // callback can reach the fixture.
        ASSERT_EQ(orvex_set_event_handler(ctx_, &MCPEverythingTest::OnEvent, this), ORVEX_OK);
        // The provider's base URL is the scripted model server, and the model id "m1" is the one
        // Turn later names as "openai/m1".
        const json model = {{"provider", "openai"},
                            {"baseUrl", llm_.BaseUrl()},
                            {"apiKey", "k"},
                            {"models", {{{"id", "m1"}, {"name", "Model One"}}}}};
        ASSERT_EQ(orvex_set_model_config(ctx_, DumpJson(model).c_str()), ORVEX_OK);
        // The service name "everything" becomes the middle part of every registered tool name,
        // giving the "mcp__everything__" prefix the tests look for.
        const json service = {{"name", "everything"}, {"url", server_->Url()}, {"timeout", 20}};
        ASSERT_EQ(orvex_mcp_register_service(ctx_, DumpJson(service).c_str()), ORVEX_OK);
        // The session id comes back as a library-allocated string: it is copied into session_ and
        // then handed back to orvex_free_string.
        char* id = nullptr;
        ASSERT_EQ(orvex_session_create(ctx_, "mcp", nullptr, &id), ORVEX_OK);
        session_ = id;
        orvex_free_string(id);
    }

    void TearDown() override {
        // SetUp can stop at a failed assertion before ctx_ is set, so the context is freed only if
        // it exists.
        if (ctx_) {
            EXPECT_EQ(orvex_free(ctx_), ORVEX_OK);
        }
    }

    // Events can arrive on other threads, so appending is done under mutex_. The data is parsed as
    // JSON before the event is released, because the event must not be read after
    // orvex_free_event.
    static void OnEvent(const orvex_event_t* event, void* user) {
        auto* self = static_cast<MCPEverythingTest*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.emplace_back(event->type, json::parse(event->data));
        orvex_free_event(self->ctx_, event);
    }

    // Matching events are copied out under the lock, so callers can look through them without
    // holding mutex_.
    std::vector<json> EventsOf(const std::string& type) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<json> out;
        for (const auto& [event_type, data] : events_) {
            if (event_type == type) out.push_back(data);
        }
        return out;
    }

    // The "content" of the tool result event of `call_id`.
    std::string ResultOf(const std::string& call_id) {
        // The first "agent.tool_result" whose tool_call_id matches wins; the "(no result)"
        // fallback makes a missing result show up as a readable mismatch.
        for (const json& data : EventsOf("agent.tool_result")) {
            if (data["tool_call_id"] == call_id) return data["content"].get<std::string>();
        }
        return "(no result)";
    }

    std::string Turn(const std::string& message) {
        // All three strings start null so each can be freed unconditionally afterwards, even if
        // the call fills none of them.
        orvex_message_result_t result{nullptr, nullptr, -1, nullptr};
        EXPECT_EQ(orvex_session_process_message(ctx_, session_.c_str(), message.c_str(), "openai/m1", nullptr,
                                                nullptr, &result),
                  ORVEX_OK);
        // The status is copied before the three strings are freed; a null status becomes "".
        const std::string status = result.status ? result.status : "";
        orvex_free_string(result.text);
        orvex_free_string(result.session_id);
        orvex_free_string(result.status);
        return status;
    }

    test::TempDir dir_;
    test::ScriptedLlmServer llm_;
    std::unique_ptr<test::EverythingServer> server_;
    // A raw pointer: it is released in TearDown, which runs before the members are destroyed, so
    // the servers and the directory outlive the context.
    orvex_context* ctx_ = nullptr;
    std::string session_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, json>> events_;
};

TEST_F(MCPEverythingTest, TurnCallsEchoAndSumOnTheReferenceServer) {
    std::vector<std::string> names;
    // The registry is read through the context's main agent, so this checks the tools the server's
    // tools/list actually produced.
    for (const ToolDefinition& def : ctx_->main_agent->tools()->GetToolDefinitions()) {
        // rfind with position 0 only matches at the start, so this is a prefix test.
        if (def.name.rfind("mcp__everything__", 0) == 0) names.push_back(def.name);
    }
    for (const char* expected : {"mcp__everything__echo", "mcp__everything__get-sum",
                                 "mcp__everything__trigger-long-running-operation"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    }

    // Both calls go out in a single model reply. The second enqueued reply is the model's answer
    // once the results come back, which lets the turn end as "complete".
    llm_.Enqueue(chat::StreamToolCalls({{"call_echo", "mcp__everything__echo", {{"message", "hello from orvex"}}},
                                        {"call_sum", "mcp__everything__get-sum", {{"a", 2}, {"b", 3}}}}));
    llm_.Enqueue(chat::StreamText("All done."));
    EXPECT_EQ(Turn("use the tools"), "complete");

    // Comparing parsed values makes the check independent of key order and whitespace in the
    // content string.
    EXPECT_EQ(json::parse(ResultOf("call_echo")),
              json::parse(R"({"content":[{"type":"text","text":"Echo: hello from orvex"}]})"));
    EXPECT_EQ(json::parse(ResultOf("call_sum"))["content"][0]["text"], "The sum of 2 and 3 is 5.");

    // The model was offered the tools with the server's schemas and got the results back.
    ASSERT_EQ(llm_.RequestCount(), 2u);
    // The first request is the one that offers the tools: its parameter schema has to carry the
    // server's "message" property of type string.
    const json first = llm_.Requests()[0].Json();
    bool offered = false;
    for (const json& tool : first["tools"]) {
        if (tool["function"]["name"] == "mcp__everything__echo") {
            offered = true;
            EXPECT_EQ(tool["function"]["parameters"]["properties"]["message"]["type"], "string");
        }
    }
    EXPECT_TRUE(offered);
    // The second request must contain the echo result, which shows the tool output was fed back to
    // the model.
    EXPECT_NE(llm_.Requests()[1].body.find("Echo: hello from orvex"), std::string::npos);
}

TEST_F(MCPEverythingTest, LongRunningOperationStreamsProgressToTheHost) {
    llm_.Enqueue(chat::StreamToolCalls(
        {{"call_long", "mcp__everything__trigger-long-running-operation", {{"duration", 1}, {"steps", 3}}}}));
    llm_.Enqueue(chat::StreamText("Finished."));
    EXPECT_EQ(Turn("run the long operation"), "complete");

    EXPECT_EQ(json::parse(ResultOf("call_long"))["content"][0]["text"],
              "Long running operation completed. Duration: 1 seconds, Steps: 3.");
    const std::vector<json> deltas = EventsOf("agent.tool.text_delta");
    ASSERT_EQ(deltas.size(), 3u);
    for (size_t i = 0; i < deltas.size(); ++i) {
        // Each delta carries only tool_call_id and delta, with no third member.
        EXPECT_EQ(deltas[i].size(), 2u) << deltas[i].dump();  // no sequence, no session id
        EXPECT_EQ(deltas[i]["tool_call_id"], "call_long");
        const json& delta = deltas[i]["delta"];
        EXPECT_EQ(delta["method"], "notifications/progress");
        // Progress counts from 1, so the i-th delta reports i + 1.
        EXPECT_EQ(delta["params"]["progress"], i + 1);
        EXPECT_EQ(delta["params"]["total"], 3);
    }
}

}  // namespace
}  // namespace orvex
