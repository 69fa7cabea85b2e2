// The older library's log over a turn whose model gives its tool calls ids,
// names and commands with escape sequences, line breaks, C1 and bidirectional
// controls: approvals by session key included, every line stays one line
// that holds no control raw.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text_encoding.h"
#include "legacy/agent.h"
#include "legacy/orvex_policy.h"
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
namespace chat = test::chat;

// DecodeUtf8At advances pos past each code point. Invalid UTF-8 and display controls both count as
// raw.
bool HoldsRawControl(const std::string& line) {
    for (size_t pos = 0; pos < line.size();) {
        const char32_t code = DecodeUtf8At(line, pos);
        if (code == kInvalidUtf8 || IsDisplayControl(code)) return true;
    }
    return false;
}

ORVEX_THREADED_TEST(OlderLogEscaping, TheModelsWordsStayInsideTheirLines);
TEST(OlderLogEscaping, TheModelsWordsStayInsideTheirLines) {
    test::TempDir dir;
    test::CaptureLogger log;
    test::ScriptedLlmServer server;
    const std::filesystem::path workspace = dir.path() / "workspace";
    std::filesystem::create_directories(workspace);
    const std::shared_ptr<const EnginePolicy> policy = MakeOrvexPolicy();
    auto providers = std::make_shared<ProviderRegistry>(log.logger());
    policy->register_provider_factories(*providers);
    providers->UpsertProvider(test::ScriptedProviderEntry(server.BaseUrl()));
    // The policy's tool set goes to the registry, so approvals follow the policy's rules.
    auto tools = std::make_shared<ToolRegistry>(log.logger(), dir.path() / "base", nullptr, nullptr, policy->tools);
    // The gate judges "Write" by its path; this one writes nothing.
    tools->Register("Write", "Pretends to write", {{"type", "object"}},
                    [](const ToolContext&, const json&) { return std::string("wrote"); });
    auto store =
        std::make_shared<SessionManager>(dir.path() / "agents" / "main" / "sessions", log.logger(), workspace.string());
    AgentConfig config{"main", false, false, 100, 20, 100000};
    auto agent = std::make_shared<Agent>(config, nullptr, tools, log.logger(), policy);
    agent->SetProviderRegistry(providers);
    agent->SetSessionManager(store);
    // This is the key that approvals are given by and that log lines name.
    const std::string key = store->CreateSession("agent:main:s1", "s1", workspace).sessionKey;

    // A path outside the workspace asks; its name turns the line around and
    // sends a C1 CSI.
    const std::string outside = (dir.path().parent_path() / "orvex-outside" /
                                 "x\xE2\x80\xAE"
                                 "txt.exe\xC2\x9B"
                                 "2J")
                                    .string();
    // Written raw, the line break would start a new line that looks like a log entry of its own.
    const std::string forged = "\n[2025-01-31 12:00:00.000] [info] forged";
    // The second call's id and tool name hold escape sequences, and no tool has that name, so the
    // call fails and its error is logged.
    server.Enqueue(chat::StreamToolCalls({{"w1" + forged, "Write", {{"path", outside}}},
                                          {"call\x1b[2J" + forged, "Nope\x1b]0;t\x07" + forged, json::object()}}));
    server.Enqueue(chat::StreamText("done"));

    int approvals = 0;
    // The denial is given from inside the approval event's handler, while the turn is waiting for
    // it.
    agent->ProcessMessageStream(key, "go", {}, "", "openai/m1", [&](const AgentEvent& event) {
        if (event.type != "agent.approval") return;
        ++approvals;
        EXPECT_TRUE(agent->SetApprovalResponse(key, ApprovalDecision::Denied));
    });
    // Only the Write call to a path outside the workspace asks.
    EXPECT_EQ(approvals, 1);

    const std::vector<std::string> lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        SCOPED_TRACE(EscapedForLog(line));
        EXPECT_FALSE(HoldsRawControl(line));
    }
    // The path appears only in the form EscapedForLog gives it.
    EXPECT_TRUE(log.Contains("[info] Approval requested for command: tool:Write path:" + EscapedForLog(outside) +
                             " (session=agent:main:s1)"));
    EXPECT_TRUE(EscapedForLog(outside).find("x\\u202etxt.exe\\u009b2J") != std::string::npos);
    EXPECT_TRUE(log.Contains("[info] Approval response set for session agent:main:s1: denied"));
    // The unknown name is logged escaped: ESC, BEL and the line break become \x forms, so the
    // forged text stays on the error's line.
    EXPECT_TRUE(log.Contains("[error] Tool execution failed: Tool not found: Nope\\x1b]0;t\\x07\\x0a[2025-01-31"));
}

}  // namespace
}  // namespace orvex::legacy
