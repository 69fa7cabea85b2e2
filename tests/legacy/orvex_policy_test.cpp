// The older library's policy: its one registry's tool list, in order, as the
// model receives it, and the settings it hands the shared components.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_config.h"
#include "agent/engine_services.h"
#include "agent/request_builder.h"
#include "extensions/skill_loader.h"
#include "legacy/orvex_policy.h"
#include "providers/provider_registry.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"
#include "tools/tool_registry.h"

namespace orvex::legacy {
namespace {

TEST(OrvexPolicyTest, OneRegistryHoldsTheBuiltinToolsInTheOlderOrder) {
    test::TempDir base;
    test::CaptureLogger log;
    const std::shared_ptr<const EnginePolicy> policy = MakeOrvexPolicy();
    EngineServices services;
    services.logger = log.logger();
    services.base_dir = base.path();
    // The older library's loader: no folder of its own, a scan per call.
    services.skills = std::make_shared<SkillLoader>(log.logger(), std::filesystem::path());
    std::filesystem::create_directories(base.path() / "skills" / "deep" / "notes");
    std::ofstream(base.path() / "skills" / "deep" / "notes" / "SKILL.md")
        << "---\nname: notes\ndescription: Keeps notes\n---\nWrite them down.\n";
    services.policy = policy;

    ToolRegistry registry(log.logger(), base.path(), nullptr, nullptr, policy->tools);
    RegisterBuiltinToolSets(registry, services);

    std::vector<std::string> names;
    for (const ToolDefinition& definition : registry.GetToolDefinitions()) names.push_back(definition.name);
    // Bash only where a bash exists; everything else is fixed.
    std::vector<std::string> expected = {"Read", "Write", "Patch", "Glob", "Grep", "Skill"};
    if (registry.FindTool("Bash").second) expected.push_back("Bash");
    for (const char* name : {"PowerShell", "WebFetch", "ConversationSearch", "AskUserQuestion"}) {
        expected.push_back(name);
    }
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(registry.GetDeferredToolDefinitions().empty());
    EXPECT_EQ(log.Count("[info] Registered " + std::to_string(expected.size()) + " built-in tools"), 1u);
    EXPECT_EQ(log.Count("[info] ToolRegistry initialized"), 1u);
    // The Skill tool lists what the scan of <base>/skills found.
    EXPECT_NE(registry.FindTool("Skill").second->description.find("notes"), std::string::npos);

    // The model's tool list carries the schemas as registered.
    AgentConfig config;
    const std::vector<nlohmann::json> tools = build_tool_schemas(registry, config);
    ASSERT_EQ(tools.size(), expected.size());
    for (const nlohmann::json& tool : tools) {
        EXPECT_FALSE(tool["function"]["parameters"].contains("$schema")) << tool["function"]["name"];
    }
}

TEST(OrvexPolicyTest, SharedComponentsGetTheOlderSettings) {
    const std::shared_ptr<const EnginePolicy> policy = MakeOrvexPolicy();
    EXPECT_FALSE(policy->cancellable_transfers);
    EXPECT_FALSE(policy->tools.deferred_tools);
    EXPECT_FALSE(policy->tools.schema_in_tool_list);
    EXPECT_TRUE(policy->tools.throwing_file_queries);
    EXPECT_TRUE(policy->tools.detailed_ask_user_question);
    EXPECT_FALSE(policy->mcp.deferred_tools);
    EXPECT_FALSE(policy->mcp.cancellable_calls);
    EXPECT_FALSE(policy->providers.model_config.camel_case_api_key);
    EXPECT_FALSE(policy->providers.responses.token_counts);

    test::CaptureLogger log;
    ProviderRegistry registry(log.logger());
    policy->register_provider_factories(registry);
    EXPECT_NE(registry.CreateProvider(ModelRef{"ollama", "m"}), nullptr);
    EXPECT_NE(registry.CreateProvider(ModelRef{"sglang", "m"}), nullptr);
    EXPECT_EQ(registry.CreateProvider(ModelRef{"openai-compatible", "m"}), nullptr);
}

}  // namespace
}  // namespace orvex::legacy
