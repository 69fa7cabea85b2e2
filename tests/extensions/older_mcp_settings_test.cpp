// The older library's MCP settings: tools always offered directly, the
// registration logs without a deferred flag, and calls that a stop does not
// end; progress still reaches the sink as {"tool_call_id", "delta"}.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "extensions/mcp_tool_manager.h"
#include "support/capture_logger.h"
#include "support/scripted_mcp_server.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::McpReply;
using test::ScriptedMcpServer;

ORVEX_THREADED_SUITE(OlderMCPSettingsTest);
TEST(OlderMCPSettingsTest, ToolsAreOfferedDirectlyAndAStopDoesNotEndACall) {
    ScriptedMcpServer server;
    server.SetTools(json::array({{{"name", "slow"}, {"description", "Slow"}, {"inputSchema", {{"type", "object"}}}}}));
    test::CaptureLogger log;
    ToolRegistry registry(log.logger(), "/", nullptr, nullptr, OlderToolSettings());
    auto manager = std::make_shared<MCPToolManager>(log.logger(), OlderMCPSettings());
    std::vector<json> deltas;
    manager->DiscoverServiceTools(MCPServiceConfig{"srv", server.Url(), "", 5});
    // The host's deferred wish has no effect in the older library.
    manager->RegisterServiceInto(registry, "srv", [&](const json& delta) { deltas.push_back(delta); }, true);

    EXPECT_TRUE(registry.GetDeferredToolDefinitions().empty());
    ASSERT_EQ(registry.GetToolDefinitions().size(), 1u);
    EXPECT_EQ(log.Count("[info] Registered external tool: mcp__srv__slow (user_input=false)"), 1u);
    EXPECT_EQ(log.Count("[info] Registered 1 MCP tools from server 'srv' into ToolRegistry"), 1u);
    EXPECT_EQ(log.Count("deferred="), 0u);

    const json progress = test::ProgressNotification(2, 1, 2);
    server.Enqueue("tools/call",
                   McpReply::Events({progress, test::RpcResult(2, test::TextContent("done"))}).WithPause(50ms));
    ToolContext context;
    context.tool_call_id = "call_7";
    context.is_cancelled = [] { return true; };  // stopped from the start
    EXPECT_EQ(registry.Execute(context, "mcp__srv__slow", json::object()), DumpJson(test::TextContent("done")));
    ASSERT_EQ(deltas.size(), 1u);
    EXPECT_EQ(deltas[0], json({{"tool_call_id", "call_7"}, {"delta", progress}}));
}

}  // namespace
}  // namespace orvex
