/*
 * Tests the "cron" tool that RegisterCronTools puts in a ToolRegistry over a CronScheduler. It
 * checks the tool's definition, each action's exact JSON answer or error text, how "add" fills a
 * job's name, agent, workspace and model, and that "run" leaves the work to the scheduler thread.
 * The fixture fixes the time zone and gives the scheduler a temporary store file and a hand-moved
 * clock. SetUp registers the tool and fills the ToolContext that every Call passes to the handler.
 * Error turns a thrown exception into its message, so answers and failures can both be compared as
 * text.
 */
#include "legacy/cron_tool.h"

#include <gtest/gtest.h>

#include "legacy/cron_scheduler.h"
#include "manual_cron_clock.h"
#include "support/capture_logger.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"

namespace orvex::legacy {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::system_clock;

class CronToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterCronTools(registry, scheduler);
        context.agent_id = "writer";
        // A non-ASCII folder name: ActionsAsATable compares path_to_utf8 of the stored workspace
        // with this string, so the path must come back as the same UTF-8.
        context.workspace_dir = (dir.path() / "wś").string();
        // An "add" without a model gets this one; the job added with "model" m2 keeps its own.
        context.model = "openai/turn-model";
    }
    std::string Call(const json& input) {
        // Both "cron" here and "Cron" in Registration find the tool.
        auto [handler, definition] = registry.FindTool("cron");
        if (!handler) throw std::logic_error("Cron is not registered");
        return handler(context, input);
    }
    std::string Error(const json& input) {
        try {
            Call(input);
        } catch (const std::exception& e) {
            return e.what();
        }
        // Returned when nothing threw, so a call that should fail shows up as a mismatch.
        return "(no error)";
    }

    // The zone is pinned so schedules are worked out the same on every host.
    test::ScopedTimeZone zone{"UTC0"};
    test::TempDir dir;
    test::CaptureLogger log;
    // The scheduler reads time only through this clock, so the test decides what is due and can
    // wait for the thread's sleeps.
    std::shared_ptr<test::ManualCronClock> clock = std::make_shared<test::ManualCronClock>(
        Clock::time_point(std::chrono::seconds(test::Utc("2026-03-10T10:02:30Z"))));
    std::shared_ptr<CronScheduler> scheduler =
        std::make_shared<CronScheduler>(log.logger(), (dir.path() / "cron.json").string(), clock);
    ToolRegistry registry{log.logger(), dir.path()};
    ToolContext context;
};

TEST_F(CronToolTest, Registration) {
    // The lookup returns the handler and an optional definition; an unregistered tool gives no
    // definition.
    const auto [handler, definition] = registry.FindTool("Cron");
    ASSERT_TRUE(definition.has_value());
    EXPECT_EQ(definition->description, "Manage gateway cron jobs: list, add, remove, run.");
    EXPECT_FALSE(definition->user_response);
    EXPECT_EQ(definition->parameters["required"], json::array({"action"}));
    EXPECT_EQ(definition->parameters["properties"]["action"]["enum"],
              json::array({"list", "status", "add", "remove", "run"}));
    EXPECT_EQ(definition->parameters["properties"]["schedule"]["description"],
              "Cron expression (e.g. '*/5 * * * *')");

    // With a null scheduler, registration adds no tool, and calling the handler directly with null
    // throws runtime_error instead of dereferencing.
    ToolRegistry empty(log.logger(), dir.path());
    RegisterCronTools(empty, nullptr);
    EXPECT_FALSE(empty.FindTool("Cron").second.has_value());
    EXPECT_THROW(cron_tool_handler(nullptr, context, json::object()), std::runtime_error);
}

TEST_F(CronToolTest, ActionsAsATable) {
    const std::string message(50, 'x');
    const json added = json::parse(Call({{"action", "add"}, {"message", message}, {"schedule", "*/0 * * * *"}}));
    const std::string id = added["id"];
    // An answer starts with the new job's id, and ids begin with "cron_".
    EXPECT_EQ(Call({{"action", "add"}, {"name", "Other"}, {"message", "m"}, {"schedule", "0 9 * * 1"},
                    {"model", "m2"}})
                  .find("{\"id\":\"cron_"),
              0u);
    const CronJob job = *scheduler->GetJob(id);
    // With no "name", the message cut to 40 bytes becomes the name.
    EXPECT_EQ(job.name, std::string(40, 'x'));
    EXPECT_EQ(job.agentId, "writer");
    EXPECT_EQ(path_to_utf8(job.workspaceDir), context.workspace_dir);
    EXPECT_EQ(job.model, "openai/turn-model");
    // ListJobs keeps the order of adding, so the second job is at index 1.
    const std::string other = scheduler->ListJobs()[1].id;

    // nlohmann::json sorts object keys and dump() is compact, so the tool's text must match this
    // exact key order and spacing. The listing shows neither agentId nor workspace.
    const std::string listing =
        json{{"count", 2},
             {"jobs",
              {{{"enabled", true}, {"id", id}, {"message", message}, {"model", "openai/turn-model"},
                {"name", std::string(40, 'x')}, {"schedule", "*/0 * * * *"}},
               {{"enabled", true}, {"id", other}, {"message", "m"}, {"model", "m2"}, {"name", "Other"},
                {"schedule", "0 9 * * 1"}}}}}
            .dump();
    struct Case {
        json input;
        std::string expected;  // the result, or "!" + the error text
    };
    // Action names are case-sensitive, and a missing action lists. Schedule fields go through
    // std::stoi, so "MON" and an oversized number fail with stoi's own messages. A non-string
    // action or an array input fails with nlohmann's type errors. Removing an unknown id answers
    // ok:false, but running one throws. `other` is run before it is removed.
    const std::vector<Case> cases = {
        {json::object(), listing},
        {{{"action", "status"}}, listing},
        {{{"action", "LIST"}}, "!Unknown cron action: LIST"},
        {{{"action", "add"}, {"message", "m"}}, "!schedule and message are required for cron add"},
        {{{"action", "add"}, {"schedule", "* * * * *"}}, "!schedule and message are required for cron add"},
        {{{"action", "add"}, {"message", "m"}, {"schedule", "0 9 * * MON"}}, "!invalid stoi argument"},
        {{{"action", "add"}, {"message", "m"}, {"schedule", "99999999999"}}, "!stoi argument out of range"},
        {{{"action", 5}}, "![json.exception.type_error.302] type must be string, but is number"},
        {json::array(), "![json.exception.type_error.306] cannot use value() with array"},
        {{{"action", "remove"}}, "!id is required for cron remove"},
        {{{"action", "remove"}, {"id", "cron_nothing"}}, R"({"ok":false})"},
        {{{"action", "run"}}, "!id is required for cron run"},
        {{{"action", "run"}, {"id", "cron_nothing"}}, "!Cron job not found: cron_nothing"},
        {{{"action", "run"}, {"id", other}}, json{{"id", other}, {"ok", true}, {"status", "triggered"}}.dump()},
        {{{"action", "remove"}, {"id", other}}, R"({"ok":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.dump());
        // A leading '!' marks a case that must throw; the rest of the text is the exception's
        // message.
        if (!c.expected.empty() && c.expected[0] == '!') {
            EXPECT_EQ(Error(c.input), c.expected.substr(1));
        } else {
            EXPECT_EQ(Call(c.input), c.expected);
        }
    }
    // Two jobs were added and `other` was removed, so one is left.
    EXPECT_EQ(scheduler->ListJobs().size(), 1u);  // failed adds added nothing
}

TEST_F(CronToolTest, DefaultNameIsCutAtACharacterBoundary) {
    // 39 ASCII bytes, then a two-byte character across the 40-byte mark.
    const std::string message = std::string(39, 'a') + "é and more";
    const json added = json::parse(Call({{"action", "add"}, {"message", message}, {"schedule", "* * * * *"}}));
    // The cut stops before a character's first byte rather than at byte 40: "é" would take bytes
    // 40 and 41, so the name keeps only the 39 'a's.
    EXPECT_EQ(scheduler->GetJob(added["id"])->name, std::string(39, 'a'));
}

// "run" hands the job to the scheduler thread: it runs there, in order,
// after the answer.
ORVEX_THREADED_TEST(CronToolTest, RunIsCarriedOutByTheSchedulerThread);
TEST_F(CronToolTest, RunIsCarriedOutByTheSchedulerThread) {
    // A once-a-year schedule that is not due at the clock's start, so the only run can come from
    // the "run" action.
    const std::string id =
        json::parse(Call({{"action", "add"}, {"message", "m"}, {"schedule", "0 9 1 1 *"}}))["id"];
    std::atomic<int> runs{0};
    std::thread::id run_thread;
    scheduler->Start([&](const CronJob&) {
        run_thread = std::this_thread::get_id();
        ++runs;
    });
    // The first sleep means the thread has finished its start-up pass and is idle.
    clock->WaitForSleep(1);
    const int sleeps = clock->Sleeps();
    // "run" takes a 7-character prefix of the id, and its answer repeats the id as given.
    const std::string prefix = id.substr(0, 7);
    const std::string expected = json{{"id", prefix}, {"ok", true}, {"status", "triggered"}}.dump();
    EXPECT_EQ(Call({{"action", "run"}, {"id", prefix}}), expected);
    // One more sleep means the thread has finished the pass that ran the job, so the counter can
    // be read without a race.
    clock->WaitForSleep(sleeps + 1);
    EXPECT_EQ(runs.load(), 1);
    // The callback ran on the scheduler thread, not inside the tool call.
    EXPECT_NE(run_thread, std::this_thread::get_id());
    scheduler->Stop();
}

}  // namespace
}  // namespace orvex::legacy
