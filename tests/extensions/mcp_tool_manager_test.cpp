// MCPToolManager with real tool registries and scripted MCP servers: names,
// routing, re-registration, errors, deltas, deferred tools, cancellation and
// registration racing with running calls.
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

#include "core/json_util.h"
#include "extensions/mcp_tool_manager.h"
#include "support/capture_logger.h"
#include "support/scripted_mcp_server.h"
#include "support/temp_dir.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::McpReply;
using test::ScriptedMcpServer;

// Builds one tools/list entry with an object input schema; the description defaults to empty.
json Tool(const std::string& name, const std::string& description = "") {
    return {{"name", name}, {"description", description}, {"inputSchema", {{"type", "object"}}}};
}

ORVEX_THREADED_SUITE(MCPToolManagerTest);
class MCPToolManagerTest : public ::testing::Test {
protected:
    MCPServiceConfig Config(const std::string& name, const ScriptedMcpServer& server) {
        // Uses the name and URL of the scripted server, with the other two fields fixed at "" and
        // 5.
        return MCPServiceConfig{name, server.Url(), "", 5};
    }

    // Discovers and registers `name` at `server` without a sink.
    void Register(const std::string& name, const ScriptedMcpServer& server, bool deferred = false,
                  MCPToolManager::DeltaSink sink = nullptr) {
        // Discovery has to come before RegisterServiceInto: registering a name that was never
        // discovered adds no tools, as the "x" case below shows.
        manager_->DiscoverServiceTools(Config(name, server));
        manager_->RegisterServiceInto(registry_, name, std::move(sink), deferred);
    }

    // The call id and the cancellation callback travel in the ToolContext; the registry routes the
    // call by name to the handler the manager registered.
    std::string Call(const std::string& name, const json& params = json::object(), const std::string& call_id = "call-1",
                     std::function<bool()> is_cancelled = nullptr) {
        ToolContext context;
        context.tool_call_id = call_id;
        context.is_cancelled = std::move(is_cancelled);
        return registry_.Execute(context, name, params);
    }

    // Turns a thrown exception into its message; "(no error)" makes a call that unexpectedly
    // succeeds show up as a mismatch.
    std::string CallError(const std::string& name, const json& params = json::object()) {
        try {
            Call(name, params);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }

    std::vector<std::string> ToolNames() const {
        std::vector<std::string> names;
        for (const ToolDefinition& def : registry_.GetToolDefinitions()) names.push_back(def.name);
        return names;
    }

    // Declared before registry_ and manager_, which take log_.logger() when they are constructed;
    // members are initialized in declaration order.
    test::CaptureLogger log_;
    test::TempDir dir_;
    ToolRegistry registry_{log_.logger(), dir_.path()};
    // Held by shared_ptr. When it is reset, handlers that were already registered report the
    // manager as gone instead of keeping it alive.
    std::shared_ptr<MCPToolManager> manager_ = std::make_shared<MCPToolManager>(log_.logger());
};

TEST_F(MCPToolManagerTest, ToolsAreNamedAfterTheirServerAndRoutedToIt) {
    ScriptedMcpServer server;
    server.SetTools(json::array({Tool("read", "Reads a file"), Tool("write"), Tool("list")}));
    Register("files", server);

    // Registered names keep the order of the server's list: the prefix "mcp__", the server name,
    // "__", then the tool name.
    EXPECT_EQ(ToolNames(), (std::vector<std::string>{"mcp__files__read", "mcp__files__write", "mcp__files__list"}));
    const auto [handler, def] = registry_.FindTool("mcp__files__read");
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ(def->description, "Reads a file");
    EXPECT_EQ(def->parameters, json({{"type", "object"}}));
    EXPECT_FALSE(def->deferred);
    EXPECT_FALSE(def->user_response);

    // The scripted server answers with the tool name and its JSON arguments, which shows the
    // parameters arrive unchanged.
    EXPECT_EQ(Call("mcp__files__read", {{"path", "a.txt"}}), DumpJson(test::TextContent(R"(read:{"path":"a.txt"})")));
    const auto calls = server.Requests("tools/call");
    ASSERT_EQ(calls.size(), 1u);
    // The server receives the original name "read", not the prefixed name, and, with no sink, no
    // "_meta".
    EXPECT_EQ(calls[0].rpc["params"]["name"], "read");
    EXPECT_FALSE(calls[0].rpc["params"].contains("_meta"));

    EXPECT_TRUE(log_.Contains("[info] Discovering tools from MCP server 'files' at " + server.Url()));
    EXPECT_TRUE(log_.Contains("[info] Discovered 3 tools from server 'files'"));
    EXPECT_TRUE(log_.Contains("[info] Registered 3 MCP tools from server 'files' into ToolRegistry (deferred=false)"));
    EXPECT_TRUE(log_.Contains(
        "[debug] Executing MCP tool 'mcp__files__read' (server: 'files', original: 'read', streaming=false)"));
    // The parts are joined with "__" and not escaped, so server "a__b" with tool "c" gives the
    // same name as server "a" with tool "b__c".
    EXPECT_EQ(MakeMCPToolName("a__b", "c"), "mcp__a__b__c");
}

TEST_F(MCPToolManagerTest, ResultsAndFailuresAsTheModelSeesThem) {
    ScriptedMcpServer server;
    server.SetTools(json::array({Tool("t")}));
    Register("s", server);

    // A result marked isError comes back as its JSON text rather than a throw; the keys appear
    // sorted, content before isError.
    server.Enqueue("tools/call", McpReply::Events({test::RpcResult(2, {{"isError", true}, {"content", json::array()}})}));
    EXPECT_EQ(Call("mcp__s__t"), R"({"content":[],"isError":true})");
    // A reply with neither result nor error yields the string "null".
    server.Enqueue("tools/call", McpReply::Json({{"jsonrpc", "2.0"}, {"id", 3}}));
    EXPECT_EQ(Call("mcp__s__t"), "null");
    // A JSON-RPC error is thrown with its message after "MCP tool error: ", even with HTTP 400; a
    // plain-text 500 is thrown as a not-JSON failure.
    server.Enqueue("tools/call", McpReply::Json(test::RpcError(4, -32602, "Invalid arguments: path"), 400));
    EXPECT_EQ(CallError("mcp__s__t"), "MCP tool error: Invalid arguments: path");
    server.Enqueue("tools/call", McpReply::Raw(500, "text/plain", "crash"));
    EXPECT_EQ(CallError("mcp__s__t")
                  .rfind("MCP tool error: Request failed: the reply of MCP server " + server.Url() +
                             " is not JSON: [json.exception.parse_error.101]",
                         0),
              0u);

    // An unknown name is refused by the registry itself; ExecuteTool called directly on the
    // manager refuses a name it does not hold.
    EXPECT_EQ(CallError("mcp__s__missing"), "Tool not found: mcp__s__missing");
    EXPECT_THROW(
        {
            try {
                manager_->ExecuteTool("mcp__nobody__x", json::object(), nullptr, nullptr);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Unknown MCP tool: mcp__nobody__x");
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(MCPToolManagerTest, CollidingNamesStayWithTheirFirstHolder) {
    ScriptedMcpServer first;
    ScriptedMcpServer second;
    first.SetTools(json::array({Tool("c", "from a__b")}));
    // "b__c" collides exactly, and "B__C" is also skipped because it matches regardless of case;
    // only "ok" is added from this server.
    second.SetTools(json::array({Tool("b__c", "from a"), Tool("B__C", "from a, same name in other case"), Tool("ok")}));
    Register("a__b", first);
    Register("a", second);

    EXPECT_EQ(ToolNames(), (std::vector<std::string>{"mcp__a__b__c", "mcp__a__ok"}));
    EXPECT_EQ(registry_.FindTool("mcp__a__b__c").second->description, "from a__b");
    Call("mcp__a__b__c");
    // The shared name stays routed to the first server, which receives the original name "c".
    EXPECT_EQ(second.Count("tools/call"), 0u);
    ASSERT_EQ(first.Count("tools/call"), 1u);
    EXPECT_EQ(first.Requests("tools/call")[0].rpc["params"]["name"], "c");
    EXPECT_TRUE(log_.Contains(
        "[warning] MCP tool 'b__c' of server 'a' skipped: its name mcp__a__b__c is taken by tool 'c' of server 'a__b'"));
    EXPECT_TRUE(log_.Contains(
        "[warning] MCP tool 'B__C' of server 'a' skipped: its name mcp__a__B__C is taken by tool 'c' of server 'a__b'"));
}

TEST(MCPToolNames, AreWhatChatCompletionsEndpointsAccept) {
    const std::string long_tool(300, 't');
    const std::string cut = MakeMCPToolName("srv", long_tool);
    struct Case {
        std::string server, tool, expected;
    };
    // Only letters, digits, "_" and "-" are kept and every other byte becomes "_"; the two bytes
    // of "é" become two underscores.
    const Case cases[] = {
        {"files", "read", "mcp__files__read"},
        {"a__b", "c", "mcp__a__b__c"},
        {"Files-2", "Read_All", "mcp__Files-2__Read_All"},
        {"srv", "x/y", "mcp__srv__x_y"},
        {"srv", "with space", "mcp__srv__with_space"},
        {"my.server", "t:1", "mcp__my_server__t_1"},
        {"srv", "caf\xc3\xa9", "mcp__srv__caf__"},
        {"srv", long_tool, cut},
    };
    for (const auto& c : cases) EXPECT_EQ(MakeMCPToolName(c.server, c.tool), c.expected) << c.tool;
    // Long names: 55 characters, "_" and 8 hex digits of a hash of the whole text.
    ASSERT_EQ(cut.size(), 64u);
    // "mcp__srv__" plus 300 't' is 310 characters: the first 55 are kept, then "_" and 8 lowercase
    // hex digits, for 64 in all.
    EXPECT_EQ(cut.substr(0, 55), ("mcp__srv__" + long_tool).substr(0, 55));
    EXPECT_EQ(cut[55], '_');
    EXPECT_EQ(cut.find_first_not_of("0123456789abcdef", 56), std::string::npos);
    // Two long names that share their first 55 characters stay apart.
    EXPECT_NE(MakeMCPToolName("srv", long_tool + "x"), cut);
    // Every case, the cut one included, stays within 64 characters from the allowed set.
    for (const auto& c : cases) {
        const std::string name = MakeMCPToolName(c.server, c.tool);
        EXPECT_LE(name.size(), 64u);
        EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
                  std::string::npos);
    }
}

TEST_F(MCPToolManagerTest, ToolsWithUnsafeNamesAreCalledByTheirOwnName) {
    ScriptedMcpServer server;
    server.SetTools(json::array({Tool("x/y"), Tool(std::string(300, 'n'))}));
    Register("s", server);
    const auto names = ToolNames();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "mcp__s__x_y");
    EXPECT_EQ(names[1].size(), 64u);
    // Both sanitized names reach the server under their original names, "x/y" and the full
    // 300-character name.
    Call(names[0]);
    Call(names[1]);
    const auto calls = server.Requests("tools/call");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].rpc["params"]["name"], "x/y");
    EXPECT_EQ(calls[1].rpc["params"]["name"], std::string(300, 'n'));
}

TEST_F(MCPToolManagerTest, RegisteringAgainReplacesTheClientAndKeepsOlderTools) {
    ScriptedMcpServer old_server;
    ScriptedMcpServer new_server;
    old_server.SetTools(json::array({Tool("gone"), Tool("kept", "old")}));
    new_server.SetTools(json::array({Tool("kept", "new"), Tool("added")}));
    Register("srv", old_server);
    // Registering "srv" again against another server keeps tools that only the old list had and
    // replaces the description of those in both.
    Register("srv", new_server);

    std::vector<std::string> names = ToolNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mcp__srv__added", "mcp__srv__gone", "mcp__srv__kept"}));
    EXPECT_EQ(registry_.FindTool("mcp__srv__kept").second->description, "new");
    // The second registration's line reports 3, the union across both lists, while the new server
    // lists only 2.
    EXPECT_TRUE(log_.Contains("Registered 3 MCP tools from server 'srv'"));

    // Every tool of the name goes to the new server, the one it no longer lists too.
    Call("mcp__srv__gone");
    Call("mcp__srv__kept");
    // The new client handles both calls, and the old server gets none.
    EXPECT_EQ(old_server.Count("tools/call"), 0u);
    EXPECT_EQ(new_server.Count("tools/call"), 2u);
    // The new client counts its own ids from 1.
    EXPECT_EQ(new_server.Requests("tools/list")[0].rpc["id"], 1);
}

TEST_F(MCPToolManagerTest, FailedOrSkippedDiscoveryChangesNothing) {
    ScriptedMcpServer server;
    server.SetTools(json::array({Tool("t")}));
    Register("srv", server);

    ScriptedMcpServer broken;
    broken.Enqueue("tools/list", McpReply::Raw(200, "application/json", "{not json"));
    // A failed discovery throws and logs an error, but the client already registered under "srv"
    // keeps serving calls.
    EXPECT_THROW(manager_->DiscoverServiceTools(Config("srv", broken)), std::runtime_error);
    EXPECT_TRUE(log_.Contains("[error] Failed to discover tools from 'srv': the reply of MCP server " + broken.Url() +
                              " is not JSON: [json.exception.parse_error.101]"));
    Call("mcp__srv__t");
    EXPECT_EQ(server.Count("tools/call"), 1u);  // still the first server's client

    log_.Clear();
    // An empty name or URL is skipped with a warning rather than thrown, once for each config.
    manager_->DiscoverServiceTools(MCPServiceConfig{"", server.Url(), "", 5});
    manager_->DiscoverServiceTools(MCPServiceConfig{"x", "", "", 5});
    EXPECT_EQ(log_.Count("[warning] Skipping MCP server with empty name or URL"), 2u);
    // Registering "x", which was never discovered, registers nothing but still logs a count of 0.
    manager_->RegisterServiceInto(registry_, "x", nullptr, false);
    EXPECT_TRUE(log_.Contains("Registered 0 MCP tools from server 'x' into ToolRegistry (deferred=false)"));
}

TEST_F(MCPToolManagerTest, ProgressNotificationsReachTheSinkAsDeltas) {
    ScriptedMcpServer server;
    server.SetTools(json::array({Tool("slow")}));
    std::vector<json> deltas;
    // The sink collects each delta in the test thread's vector; the manager calls it for every
    // notification the server sends before the result.
    Register("srv", server, false, [&](const json& delta) { deltas.push_back(delta); });
    const json first = test::ProgressNotification(2, 1, 2);
    const json second = {{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"data", "half way"}}}};
    // WithPause spaces out the stream events, so the notifications arrive over time rather than
    // all at once.
    server.Enqueue("tools/call",
                   McpReply::Events({first, second, test::RpcResult(2, test::TextContent("done"))}).WithPause(10ms));

    EXPECT_EQ(Call("mcp__srv__slow", json::object(), "call_42"), DumpJson(test::TextContent("done")));
    ASSERT_EQ(deltas.size(), 2u);
    // Both notifications, progress and message, are wrapped with the call id in the order they
    // were sent.
    EXPECT_EQ(deltas[0], json({{"tool_call_id", "call_42"}, {"delta", first}}));
    EXPECT_EQ(deltas[1], json({{"tool_call_id", "call_42"}, {"delta", second}}));
    // When there is a sink, the request asks for progress with a token of 2, the same as this
    // call's id, and the debug line says streaming=true.
    EXPECT_EQ(server.Requests("tools/call")[0].rpc["params"]["_meta"], json({{"progressToken", 2}}));
    EXPECT_TRUE(log_.Contains("streaming=true)"));
}

TEST_F(MCPToolManagerTest, DeferredToolsAreReachedOnlyThroughTheDeferredPath) {
    ScriptedMcpServer server;
    server.SetTools(json::array({Tool("hidden", "A deferred tool")}));
    Register("srv", server, true);

    // A deferred tool is missing from the normal definitions and is listed only among the deferred
    // ones.
    EXPECT_TRUE(ToolNames().empty());
    const auto deferred = registry_.GetDeferredToolDefinitions();
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_EQ(deferred[0].name, "mcp__srv__hidden");
    EXPECT_TRUE(log_.Contains("Registered 1 MCP tools from server 'srv' into ToolRegistry (deferred=true)"));
    EXPECT_EQ(CallError("mcp__srv__hidden"),
              "InputValidationError: Tool is deferred and must be invoked via DeferExecuteTool: mcp__srv__hidden");
    ToolContext context;
    // The fourth argument true takes the deferred path, which runs the call; a plain Execute is
    // refused with the message above.
    EXPECT_EQ(registry_.Execute(context, "mcp__srv__hidden", json::object(), true),
              DumpJson(test::TextContent("hidden:{}")));
}

TEST_F(MCPToolManagerTest, StoppingTheTurnEndsARunningCall) {
    ScriptedMcpServer server;
    server.SetTools(json::array({Tool("wait")}));
    Register("srv", server);
    // The server sends one progress notification and then keeps the stream open, so the call can
    // only end through cancellation.
    server.Enqueue("tools/call", McpReply::Events({test::ProgressNotification(2, 0, 1)}).HoldOpen());
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        // The stopper waits until the server has seen the call, then waits 50 ms before stopping,
        // so the cancellation hits a call that is already running.
        server.WaitFor("tools/call", 1, 20s);
        std::this_thread::sleep_for(50ms);
        stop = true;
    });
    std::string error;
    try {
        Call("mcp__srv__wait", json::object(), "c", [&] { return stop.load(); });
    } catch (const std::exception& e) {
        error = e.what();
    }
    // The stopper is joined before the check, so it cannot outlive the local variables it
    // captures.
    stopper.join();
    EXPECT_EQ(error, "MCP tool error: Request failed: MCP request cancelled by caller");
}

TEST_F(MCPToolManagerTest, HandlersOutlivingTheManagerFailCleanly) {
    ScriptedMcpServer server;
    server.SetTools(json::array({Tool("t")}));
    Register("srv", server);
    manager_.reset();
    // Once the manager is destroyed, the handler left in the registry throws this message instead
    // of calling the server.
    EXPECT_EQ(CallError("mcp__srv__t"), "MCP tool manager is no longer available");

    MCPToolManager unowned(nullptr);
    // A manager that is not held by a shared_ptr and has a null logger throws logic_error on
    // RegisterServiceInto.
    EXPECT_THROW(unowned.RegisterServiceInto(registry_, "srv", nullptr, false), std::logic_error);
}

// Run under ThreadSanitizer by scripts/test (ORVEX_TSAN=1).
ORVEX_THREADED_SUITE(MCPToolManagerThreaded);
TEST(MCPToolManagerThreaded, RegistrationRacesRunningCalls) {
    test::TempDir dir;
    ToolRegistry registry(nullptr, dir.path());
    auto manager = std::make_shared<MCPToolManager>(nullptr);
    ScriptedMcpServer a;
    ScriptedMcpServer b;
    a.SetTools(json::array({Tool("t"), Tool("only_a")}));
    b.SetTools(json::array({Tool("t"), Tool("only_b")}));
    std::atomic<int> deltas{0};
    auto sink = [&](const json&) { ++deltas; };
    for (ScriptedMcpServer* server : {&a, &b}) {
        // Each reply uses the id of the request, because every re-registration brings a new client
        // whose ids start again at 1.
        server->SetCallHandler([](const json& request) {
            return McpReply::Events({test::ProgressNotification(1, 1, 1),
                                     test::RpcResult(request["id"], test::TextContent("ok"))});
        });
    }
    manager->DiscoverServiceTools({"srv", a.Url(), "", 5});
    // Before any caller starts, "srv" already points at server a with a sink that counts deltas
    // atomically.
    manager->RegisterServiceInto(registry, "srv", sink, false);

    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&, i] {
            ToolContext context;
            context.tool_call_id = "call-" + std::to_string(i);
            while (!done) {
                try {
                    // A call counts only if it returns "ok"; any exception is recorded under
                    // failures_mutex.
                    if (registry.Execute(context, "mcp__srv__t", json::object()) == DumpJson(test::TextContent("ok"))) {
                        ++calls;
                    }
                } catch (const std::exception& e) {
                    std::lock_guard<std::mutex> lock(failures_mutex);
                    failures.push_back(e.what());
                }
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        // Even rounds move "srv" to b and odd rounds to a, so after 20 rounds it ends on a, while
        // the callers keep running throughout.
        ScriptedMcpServer& next = round % 2 == 0 ? b : a;
        manager->DiscoverServiceTools({"srv", next.Url(), "", 5});
        manager->RegisterServiceInto(registry, "srv", sink, false);
    }
    // A deadline only for a run that hangs: the calls need not be fast.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (calls < 40 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // The callers see done only between calls, so each of them finishes the call it is in before
    // join returns.
    done = true;
    for (std::thread& caller : callers) caller.join();

    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_GE(calls.load(), 40);
    // Each call served by either server sent one progress notification, so the delta count must
    // equal the calls the two servers received.
    EXPECT_EQ(deltas.load(), a.Count("tools/call") + b.Count("tools/call"));
}

}  // namespace
}  // namespace orvex
