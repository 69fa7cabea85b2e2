// orvex_mcp_register_service: the service document, its result codes and log
// lines, registration into the main agent's registry, and the delta events.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/cli_agent.h"
#include "capi/context.h"
#include "core/json_util.h"
#include "core/text_encoding.h"
#include "extensions/mcp_tool_manager.h"
#include "orvex_c.h"
#include "support/capture_logger.h"
#include "support/non_utf8_texts.h"
#include "support/scripted_llm_server.h"
#include "support/scripted_mcp_server.h"
#include "support/sdk_host.h"
#include "support/temp_dir.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

using nlohmann::json;
using test::McpReply;
using test::ScriptedMcpServer;

ORVEX_THREADED_SUITE(MCPRegisterTest);
class MCPRegisterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = orvex_init(dir_.path().string().c_str(), nullptr, nullptr);
        ASSERT_NE(ctx_, nullptr);
        // The capture sink is attached before anything is registered, so every log line of each
        // test can be checked.
        ctx_->logger->sinks().push_back(log_);
        ASSERT_EQ(orvex_set_event_handler(ctx_, &MCPRegisterTest::OnEvent, this), ORVEX_OK);
        // A single tool "t" described as "A tool", registered under service "srv" as
        // "mcp__srv__t".
        server_.SetTools(json::array({{{"name", "t"}, {"description", "A tool"}}}));
    }

    void TearDown() override {
        if (ctx_) {
            EXPECT_EQ(orvex_free(ctx_), ORVEX_OK);
        }
    }

    static void OnEvent(const orvex_event_t* event, void* user) {
        auto* self = static_cast<MCPRegisterTest*>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        // The data is kept as the raw string rather than parsed, so a test can check that it is
        // valid UTF-8 before reading it as JSON.
        self->events_.emplace_back(event->type, event->data);
        orvex_free_event(self->ctx_, event);
    }

    orvex_result_t Register(const json& document) {
        return orvex_mcp_register_service(ctx_, DumpJson(document).c_str());
    }

    // update() overwrites existing keys, so `extra` can replace the default name or url as well as
    // add fields.
    json Service(json extra = json::object()) {
        json document = {{"name", "srv"}, {"url", server_.Url()}};
        document.update(extra);
        return document;
    }

    ToolRegistry& Tools() { return *ctx_->main_agent->tools(); }

    // Substring search over every captured line, so callers can match a fragment of a longer line.
    bool Logged(const std::string& fragment) {
        for (const std::string& line : log_->Lines()) {
            if (line.find(fragment) != std::string::npos) return true;
        }
        return false;
    }

    test::TempDir dir_;
    ScriptedMcpServer server_;
    std::shared_ptr<test::CaptureSink> log_ = std::make_shared<test::CaptureSink>();
    orvex_context* ctx_ = nullptr;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// With only name and url given, the log shows timeout=30s and deferred=false, and the first
// request to the server carries no Authorization header.
TEST_F(MCPRegisterTest, NameAndUrlAloneUseTheDefaults) {
    ASSERT_EQ(Register(Service()), ORVEX_OK);
    const auto [handler, def] = Tools().FindTool("mcp__srv__t");
    ASSERT_TRUE(def.has_value());
    EXPECT_FALSE(def->deferred);
    EXPECT_EQ(def->description, "A tool");
    EXPECT_TRUE(Logged("[info] MCP service registered successfully: name=srv, url=" + server_.Url() +
                       ", timeout=30s, deferred=false"));
    EXPECT_TRUE(Logged("[info] Registered external tool: mcp__srv__t (user_response=false, deferred=false)"));
    EXPECT_FALSE(server_.Requests()[0].HasHeader("Authorization"));
}

TEST_F(MCPRegisterTest, DeferredFlagsTokenAndTimeout) {
    struct Case {
        json extra;
        bool deferred;
    };
    // defer_tools decides when present, even against deferred true; deferred alone decides
    // otherwise. In the second case deferred true with defer_tools false yields false.
    const std::vector<Case> cases = {
        {{{"deferred", true}}, true},
        {{{"deferred", true}, {"defer_tools", false}}, false},
        {{{"defer_tools", true}}, true},
        {{{"deferred", false}}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own service name, s0 to s3, so no registration overwrites an earlier
        // one and each tool can be looked up separately.
        const std::string name = "s" + std::to_string(n++);
        json document = Service(c.extra);
        document["name"] = name;
        ASSERT_EQ(Register(document), ORVEX_OK);
        EXPECT_EQ(Tools().FindTool("mcp__" + name + "__t").second->deferred, c.deferred) << c.extra.dump();
    }

    // An unknown key holding an array is accepted, while a token and a timeout of 7 show up in the
    // log as "timeout=7s, auth=bearer".
    ASSERT_EQ(Register(Service({{"auth_token", "secret-token"}, {"timeout", 7}, {"ignored", json::array({1})}})),
              ORVEX_OK);
    EXPECT_TRUE(Logged("name=srv, url=" + server_.Url() + ", timeout=7s, auth=bearer, deferred=false"));
    EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Bearer secret-token");
    // The token reaches the server only in the header: no captured log line contains it.
    for (const std::string& line : log_->Lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
}

TEST_F(MCPRegisterTest, BadDocumentsAreRefused) {
    // A null context, a null document and an empty string are refused before any parsing takes
    // place.
    EXPECT_EQ(orvex_mcp_register_service(nullptr, "{}"), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_mcp_register_service(ctx_, nullptr), ORVEX_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(orvex_mcp_register_service(ctx_, ""), ORVEX_ERR_INVALID_ARGUMENT);
    // In order: not JSON, an array, a trailing comma, no name, an empty name, no url, a timeout
    // given as a string, a fractional timeout, 2^32 as timeout, a numeric name, a null token, a
    // string deferred, and an integer defer_tools.
    const std::vector<std::string> documents = {
        "not json",
        "[1]",
        R"({"name":"srv","url":"http://127.0.0.1:1/mcp",})",
        DumpJson({{"url", server_.Url()}}),
        DumpJson({{"name", ""}, {"url", server_.Url()}}),
        DumpJson({{"name", "srv"}}),
        DumpJson(Service({{"timeout", "30"}})),
        DumpJson(Service({{"timeout", 1.5}})),
        DumpJson(Service({{"timeout", 4294967296LL}})),
        DumpJson(Service({{"name", 5}})),
        DumpJson(Service({{"auth_token", nullptr}})),
        DumpJson(Service({{"deferred", "yes"}})),
        DumpJson(Service({{"defer_tools", 1}})),
    };
    for (const std::string& document : documents) {
        EXPECT_EQ(orvex_mcp_register_service(ctx_, document.c_str()), ORVEX_ERR_INVALID_ARGUMENT) << document;
    }
    EXPECT_TRUE(Logged("[error] SDK Error: MCP service configuration missing required 'name' field"));
    EXPECT_TRUE(Logged("[error] SDK Error: MCP service configuration missing required 'url' field"));
    EXPECT_TRUE(Logged("[error] SDK Error: [json.exception.parse_error.101]"));
    // None of the refused documents reached the server, and no tool was registered.
    EXPECT_EQ(server_.Count("tools/list"), 0u);
    EXPECT_FALSE(Tools().FindTool("mcp__srv__t").second.has_value());
}

TEST_F(MCPRegisterTest, UnreachableOrFailingServerStillReturnsZero) {
    // The server answers tools/list with HTML under a JSON content type, so discovery fails when
    // the reply is parsed.
    server_.Enqueue("tools/list", McpReply::Raw(200, "application/json", "<html>"));
    // A failed discovery is only a warning: registration still returns ORVEX_OK and logs success,
    // but no tool is added.
    ASSERT_EQ(Register(Service()), ORVEX_OK);
    EXPECT_TRUE(Logged("[warning] Failed to discover tools for MCP service 'srv': the reply of MCP server " +
                       server_.Url() + " is not JSON: [json.exception.parse_error.101]"));
    // The warning names the server URL and the parse error but leaves out the reply body.
    EXPECT_FALSE(Logged("<html>"));
    EXPECT_TRUE(Logged("MCP service registered successfully: name=srv"));
    EXPECT_FALSE(Tools().FindTool("mcp__srv__t").second.has_value());

    // An ftp URL fails at the HTTP request itself with "Unsupported protocol", and it still yields
    // ORVEX_OK.
    ASSERT_EQ(Register({{"name", "ftp"}, {"url", "ftp://127.0.0.1/mcp"}}), ORVEX_OK);
    EXPECT_TRUE(Logged("[warning] Failed to discover tools for MCP service 'ftp': Request failed: Unsupported protocol"));
}

TEST_F(MCPRegisterTest, WithoutToolManagerTheExportReportsNotInitialized) {
    // The manager is moved out and then back. This shows the export checks for the manager on each
    // call and works again once the manager is restored.
    auto manager = std::move(ctx_->mcp_tool_manager);
    EXPECT_EQ(Register(Service()), ORVEX_ERR_NOT_INITIALIZED);
    ctx_->mcp_tool_manager = std::move(manager);
    EXPECT_EQ(Register(Service()), ORVEX_OK);
}

TEST_F(MCPRegisterTest, ProgressReachesTheHostAsTextDeltaEvents) {
    ASSERT_EQ(Register(Service()), ORVEX_OK);
    // The progress notification is followed by the result with id 2. Discovery used id 1, so id 2
    // belongs to this client's first call.
    const json progress = test::ProgressNotification(2, 1, 2);
    server_.Enqueue("tools/call", McpReply::Events({progress, test::RpcResult(2, test::TextContent("done"))}));
    ToolContext context;
    context.tool_call_id = "call_7";
    // Execute is called on the registry directly, with no turn, so the only event expected is the
    // delta, and the result is the serialized content.
    EXPECT_EQ(Tools().Execute(context, "mcp__srv__t", json::object()), DumpJson(test::TextContent("done")));

    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].first, "agent.tool.text_delta");
    // Exactly the two members: no sequence, no session id.
    EXPECT_EQ(events_[0].second, DumpJson({{"delta", progress}, {"tool_call_id", "call_7"}}));
}

// A server's text that is not UTF-8 (or escapes half a character), in its
// tool list and in a tool's result: the tools are registered, the model sees
// the decoded text, the call yields its "agent.tool_result", and every event
// is UTF-8 JSON.
TEST_F(MCPRegisterTest, RepliesThatAreNotUtf8AreDecoded) {
    // A separate scripted model and session drive full turns for every non-UTF-8 sample.
    test::ScriptedLlmServer model;
    test::ConfigureScriptedModels(ctx_, model.BaseUrl(), {"m1"});
    const std::string session = test::CreateSession(ctx_, "s");
    int round = 0;
    for (const test::NonUtf8Text& text : test::NonUtf8Texts()) {
        SCOPED_TRACE(text.name);
        // Each sample gets a fresh server and its own service name (odd0, odd1, ...), so the tool
        // of one round cannot answer for another.
        ScriptedMcpServer server;
        // The sample bytes are spliced straight into the tool description of the raw tools/list
        // reply.
        server.Enqueue(
            "tools/list",
            McpReply::Raw(200, "application/json",
                          R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"tool","description":"Tool )" +
                              text.bytes + R"(","inputSchema":{"type":"object"}}]}})"));
        // The call reply is an SSE stream whose result text ends in the same sample bytes.
        server.Enqueue("tools/call",
                       McpReply::Sse({"event: message\ndata: "
                                      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"Result )" +
                                      text.bytes + "\"}]}}\n\n"}));
        const std::string name = "odd" + std::to_string(round++);
        ASSERT_EQ(Register({{"name", name}, {"url", server.Url()}}), ORVEX_OK);
        const std::string tool = "mcp__" + name + "__tool";
        ASSERT_TRUE(Tools().FindTool(tool).second.has_value());

        model.Enqueue(test::chat::StreamToolCalls({{"c1", tool, json::object()}}));
        model.Enqueue(test::chat::StreamText("ok"));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Events from earlier rounds are cleared, so the checks below only see this turn.
            events_.clear();
        }
        // Recording the request count lets the turn's first request, the one that offers the
        // tools, be found at that index.
        const size_t requests = model.Requests().size();
        const test::TurnOutcome outcome = test::ProcessMessage(ctx_, session, "hi", "openai/m1");
        EXPECT_EQ(outcome.rc, ORVEX_OK);
        EXPECT_EQ(outcome.status, "complete");

        std::string description;
        const json body = model.Requests().at(requests).Json();
        for (const auto& entry : body["tools"]) {
            if (entry["function"]["name"] == tool) description = entry["function"]["description"];
        }
        // The model must see the description as the sample's JSON-decoded text.
        EXPECT_EQ(description, "Tool " + text.json_decoded);
        bool result = false;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [type, data] : events_) {
            // Every event must be valid UTF-8 before it is parsed; the tool_result for c1 must be
            // no error and carry the decoded result text.
            ASSERT_TRUE(IsValidUtf8(data)) << type;
            const json value = json::parse(data);
            if (type == "agent.tool_result" && value["tool_call_id"] == "c1") {
                EXPECT_FALSE(value.value("is_error", false));
                EXPECT_EQ(json::parse(value["content"].get<std::string>()),
                          test::TextContent("Result " + text.json_decoded));
                result = true;
            }
        }
        EXPECT_TRUE(result);
    }
}

// A reply that cannot be read even so fails naming the server, and none of
// its bytes reach the log or the model.
TEST_F(MCPRegisterTest, AnUnreadableReplyNamesTheServerAndShowsNoneOfItsBytes) {
    // The raw \x01 inside a JSON string makes the reply unparseable; the marker "SECRET" is then
    // looked for in the log and in the error.
    const std::string unreadable = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"text\":\"SECRET\x01\"}}";
    ScriptedMcpServer broken;
    broken.Enqueue("tools/list", McpReply::Raw(200, "application/json", unreadable));
    ASSERT_EQ(Register({{"name", "broken"}, {"url", broken.Url()}}), ORVEX_OK);
    EXPECT_TRUE(Logged("[warning] Failed to discover tools for MCP service 'broken': the reply of MCP server " +
                       broken.Url() + " is not JSON: [json.exception.parse_error.101]"));

    // "srv" is registered normally first, so the unreadable reply is only met when the tool is
    // called.
    ASSERT_EQ(Register(Service()), ORVEX_OK);
    server_.Enqueue("tools/call", McpReply::Raw(200, "application/json", unreadable));
    ToolContext context;
    try {
        Tools().Execute(context, "mcp__srv__t", json::object());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // rfind at position 0 tests that the message starts with this prefix; whatever follows it
        // must not include the marker.
        EXPECT_EQ(std::string(e.what()).rfind(
                      "MCP tool error: Request failed: the reply of MCP server " + server_.Url() + " is not JSON: ", 0),
                  0u)
            << e.what();
        EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos);
    }
    EXPECT_FALSE(Logged("SECRET"));
}

}  // namespace
}  // namespace orvex
