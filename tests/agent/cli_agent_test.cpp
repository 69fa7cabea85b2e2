// How start-up wires the main agent and its subagent templates, and how an
// agent builds its tools from the services and policy it is given.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "agent/cli_agent.h"
#include "agent/engine_services.h"
#include "agent/general_agent.h"
#include "agent/subagent_manager.h"
#include "automation/automation_scheduler.h"
#include "capi/context.h"
#include "core/database.h"
#include "core/session_manager.h"
#include "support/temp_dir.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

// Every registered name: the model's list, then the deferred ones.
std::vector<std::string> RegisteredNames(const ToolRegistry& registry) {
    // Names from GetToolDefinitions come first, then the deferred ones, so an ordering test also
    // shows which tools are deferred.
    std::vector<std::string> names;
    for (const ToolDefinition& def : registry.GetToolDefinitions()) names.push_back(def.name);
    for (const ToolDefinition& def : registry.GetDeferredToolDefinitions()) names.push_back(def.name);
    return names;
}

ORVEX_THREADED_SUITE(CliAgentWiring);
class CliAgentWiring : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temporary directory is the context's base directory. ASSERT_NE in SetUp ends the
        // test before any body uses a null context.
        ctx_ = orvex_init(dir_.path().c_str(), nullptr, nullptr);
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        // Freeing happens only when init succeeded, and it must report ORVEX_OK.
        if (ctx_) {
            EXPECT_EQ(orvex_free(ctx_), ORVEX_OK);
        }
    }

    test::TempDir dir_;
    orvex_context* ctx_ = nullptr;
};

TEST_F(CliAgentWiring, TemplatesShareTheMainAgentsScheduler) {
    // The comparisons below are pointer comparisons: each template must hold the very scheduler
    // object of the main agent, not an equal copy.
    auto main_scheduler = ctx_->main_agent->GetAutomationScheduler();
    ASSERT_NE(main_scheduler, nullptr);
    for (const char* type : {"explore", "general-purpose"}) {
        auto agent = ctx_->main_agent->subagents()->FindAgentType(type);
        ASSERT_NE(agent, nullptr) << type;
        // A template-owned scheduler over the same table would undo deletes
        // and lose updates made through the main agent.
        EXPECT_EQ(agent->scheduler(), main_scheduler) << type;
        // The automation sessions are shared in the same way, by identity.
        EXPECT_EQ(agent->automation_sessions(), ctx_->main_agent->automation_sessions()) << type;
    }
}

// The library's tool sets in the model's order, the Automation tool after
// them and the Agent tool on the main agent only.
TEST_F(CliAgentWiring, ToolSetsInTheLibrarysOrder) {
    const std::vector<std::string> sets = {
        "ToolSearch", "DeferExecuteTool", "Read",    "Write",       "Patch",     "Glob",
        "Grep",       "Skill",            "App",     "Bash",        "PowerShell", "WebFetch",
        "ConversationSearch", "AskUserQuestion", "ShowCard", "Automation"};
    // The browser tools are deferred: listed after every direct tool.
    const std::vector<std::string> browser = {
        "browser_tabs_context", "browser_tabs_create",    "browser_navigate", "browser_computer",
        "browser_find",         "browser_form_input",     "browser_get_page_text", "browser_javascript_tool",
        "browser_read_page",    "browser_wait_for",       "browser_get_page_info"};
    // The main agent's expected list is the shared sets, then Agent, then the deferred browser
    // tools.
    std::vector<std::string> main_expected = sets;
    main_expected.push_back("Agent");
    main_expected.insert(main_expected.end(), browser.begin(), browser.end());
    EXPECT_EQ(RegisteredNames(*ctx_->main_agent->tools()), main_expected);
    auto general = ctx_->main_agent->subagents()->FindAgentType("general-purpose");
    ASSERT_NE(general, nullptr);
    std::vector<std::string> general_expected = sets;
    // The general-purpose template has the same list without Agent.
    general_expected.insert(general_expected.end(), browser.begin(), browser.end());
    EXPECT_EQ(RegisteredNames(*general->tools()), general_expected);
}

class AgentServices : public ::testing::Test {
  protected:
    EngineServices Services(std::shared_ptr<const EnginePolicy> policy) {
        EngineServices services;
        // No scheduler is set here, so each agent built from these services creates its own. The
        // test below checks this.
        services.base_dir = dir_.path();
        services.workspace_dir = dir_.path() / "workspace";
        // Each call opens the same orvex.db file under the temporary directory.
        services.database = std::make_shared<Database>(dir_.path() / "orvex.db", nullptr);
        services.sessions = std::make_shared<SessionManager>(nullptr, services.database, dir_.path());
        services.policy = std::move(policy);
        return services;
    }

    static void RegisterNamed(ToolRegistry& registry, const std::string& name) {
        // The tool has a minimal object schema and a handler that returns an empty string; only
        // its name matters to these tests.
        registry.Register(name, name + " tool", {{"type", "object"}},
                          [](const ToolContext&, const nlohmann::json&) { return std::string(); });
    }

    test::TempDir dir_;
};

TEST_F(AgentServices, RegistrarsRunInListOrderWithTheAgentsServices) {
    auto policy = std::make_shared<EnginePolicy>();
    std::vector<std::filesystem::path> seen_base_dirs;
    // The registrars run in list order. The null slot between them is skipped, and the agent
    // appends Automation after whatever they register.
    policy->tool_registrars = {
        [&](ToolRegistry& registry, const EngineServices& services) {
            seen_base_dirs.push_back(services.base_dir);
            RegisterNamed(registry, "Zeta");
        },
        nullptr,  // an empty slot is skipped
        [](ToolRegistry& registry, const EngineServices&) { RegisterNamed(registry, "Alpha"); },
    };
    GeneralAgent agent(Services(policy));
    EXPECT_EQ(RegisteredNames(*agent.tools()), (std::vector<std::string>{"Zeta", "Alpha", "Automation"}));
    // A single entry shows the first registrar ran exactly once and was given the agent's
    // services.
    EXPECT_EQ(seen_base_dirs, (std::vector<std::filesystem::path>{dir_.path()}));
    // Without a scheduler in its services the agent builds its own and shows it.
    ASSERT_NE(agent.scheduler(), nullptr);
    EXPECT_EQ(agent.services().scheduler, agent.scheduler());
}

// The unknown-session error carries the library's own wording.
TEST_F(AgentServices, PolicyTextsWordTheUnknownSessionError) {
    auto policy = std::make_shared<EnginePolicy>();
    // The error text is missing_session, then the session key, then missing_session_hint, joined
    // with nothing in between.
    policy->texts.missing_session = "Session not found for key: ";
    policy->texts.missing_session_hint = ". Call orvex_new_session() before processing messages.";
    GeneralAgent agent(Services(policy));
    try {
        agent.PrepareAgentLoop("agent:main:gone");
        FAIL() << "made a loop for an unknown session";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Session not found for key: agent:main:gone. Call orvex_new_session() before processing messages.");
    }
}

TEST_F(AgentServices, MissingPolicyOrSessionManagerIsRefused) {
    // Services(nullptr) leaves the policy empty, and the constructor rejects it with
    // invalid_argument.
    EngineServices no_policy = Services(nullptr);
    try {
        GeneralAgent agent(no_policy);
        FAIL() << "built without a policy";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Agent requires an EnginePolicy");
    }
    EngineServices no_sessions = Services(std::make_shared<EnginePolicy>());
    // Here the policy is present and only the session manager is dropped, so the second check is
    // reached on its own.
    no_sessions.sessions.reset();
    try {
        GeneralAgent agent(no_sessions);
        FAIL() << "built without a session manager";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Agent requires a shared SessionManager");
    }
}

}  // namespace
}  // namespace orvex
