// How start-up wires the main agent and its subagent templates.
#include <gtest/gtest.h>

#include "agent/cli_agent.h"
#include "agent/subagent_manager.h"
#include "automation/automation_scheduler.h"
#include "capi/context.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

TEST(CliAgentWiring, TemplatesShareTheMainAgentsScheduler) {
    test::TempDir dir;
    orvex_context* ctx = orvex_init(dir.path().c_str(), nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    auto main_scheduler = ctx->main_agent->GetAutomationScheduler();
    ASSERT_NE(main_scheduler, nullptr);
    for (const char* type : {"explore", "general-purpose"}) {
        auto agent = ctx->main_agent->subagents()->FindAgentType(type);
        ASSERT_NE(agent, nullptr) << type;
        // A template-owned scheduler over the same table would undo deletes
        // and lose updates made through the main agent.
        EXPECT_EQ(agent->scheduler(), main_scheduler) << type;
    }
    EXPECT_EQ(orvex_free(ctx), ORVEX_OK);
}

}  // namespace
}  // namespace orvex
