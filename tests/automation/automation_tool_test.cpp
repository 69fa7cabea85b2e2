/*
 * Tests RunAutomationTool, which takes a JSON object with a mode and returns a JSON string from an
 * AutomationScheduler, plus its registration in ToolRegistry. The fixture creates ws/sub under the
 * temporary directory and a ToolContext whose workspace directory and model the tool falls back
 * on. Call parses a successful result, and Error returns the thrown message or "(no error)". The
 * cases check each mode's output and error text, the validation of status words, which fields
 * update changes, keeping workspace_dir inside the allowed roots, and that the tool is registered
 * only once a scheduler is set.
 */
#include "automation/automation_tool.h"

#include <gtest/gtest.h>

#include "automation/automation_scheduler.h"
#include "core/database.h"
#include "core/json_util.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using json = nlohmann::json;

class AutomationToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        database = std::make_shared<Database>(dir.path() / "orvex.db", log.logger());
        scheduler = std::make_shared<AutomationScheduler>(log.logger(), database, nullptr);
        std::filesystem::create_directories(dir.path() / "ws" / "sub");
        context.workspace_dir = (dir.path() / "ws").string();
        context.model = "openai/turn-model";
    }
    // Call lets any exception propagate, so it is used only where success is expected.
    json Call(const json& params) { return json::parse(RunAutomationTool(scheduler.get(), dir.path(), context, params)); }
    std::string Error(const json& params) {
        try {
            RunAutomationTool(scheduler.get(), dir.path(), context, params);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }

    test::TempDir dir;
    test::CaptureLogger log;
    std::shared_ptr<Database> database;
    std::shared_ptr<AutomationScheduler> scheduler;
    ToolContext context;
};

TEST_F(AutomationToolTest, ModesAsATable) {
    // No name is given, so list reports the first 40 of the prompt's 100 characters as the name.
    const json created = Call({{"mode", "create"}, {"prompt", std::string(100, 'q')}, {"schedule", "0 9 * * 1"}});
    ASSERT_TRUE(created["ok"].get<bool>());
    const std::string id = created["id"];
    // A six-field schedule and the uppercase INACTIVE are accepted, and list reports the status in
    // lowercase.
    const json other = Call({{"mode", "create"}, {"name", "Weekly"}, {"prompt", "p"}, {"schedule", "0 0 8 * * *"},
                             {"model", "m"}, {"status", "INACTIVE"}});
    const std::string other_id = other["id"];

    struct Case {
        json params;
        std::string expected;  // compact result, or "!" + error text
    };
    // With no mode the tool lists; mode matching is case-sensitive; an empty prompt counts as
    // missing; an unknown id gives ok:false for update and delete rather than an error; a
    // non-string mode or id surfaces the JSON library's type error.
    const std::vector<Case> cases = {
        {json::object(),
         DumpJson({{"count", 2},
                   {"jobs",
                    {{{"id", id}, {"name", std::string(40, 'q')}, {"schedule", "0 9 * * 1"}, {"status", "active"}},
                     {{"id", other_id}, {"name", "Weekly"}, {"schedule", "0 0 8 * * *"}, {"status", "inactive"}}}}})},
        {{{"mode", "List"}}, "!Unknown automation mode: List"},
        {{{"mode", "view"}}, "!id is required for automation view"},
        {{{"mode", "view"}, {"id", "automation-none"}}, "!Automation not found: automation-none"},
        {{{"mode", "create"}, {"prompt", "p"}}, "!prompt and schedule are required for automation create"},
        {{{"mode", "create"}, {"schedule", "* * * * *"}, {"prompt", ""}},
         "!prompt and schedule are required for automation create"},
        {{{"mode", "update"}}, "!id is required for automation update"},
        {{{"mode", "update"}, {"id", "automation-none"}}, R"({"ok":false})"},
        {{{"mode", "update"}, {"id", id}}, R"({"ok":true})"},
        {{{"mode", "update"}, {"id", id}, {"status", "Active"}}, "!Invalid status value: Active"},
        {{{"mode", "delete"}}, "!id is required for automation delete"},
        {{{"mode", "delete"}, {"id", "automation-none"}}, R"({"ok":false})"},
        {{{"mode", 5}}, "![json.exception.type_error.302] type must be string, but is number"},
        {{{"mode", "view"}, {"id", true}}, "![json.exception.type_error.302] type must be string, but is boolean"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.dump());
        // rfind with position 0 is a prefix test for the "!" marker.
        if (c.expected.rfind("!", 0) == 0) {
            EXPECT_EQ(Error(c.params), c.expected.substr(1));
        } else {
            EXPECT_EQ(RunAutomationTool(scheduler.get(), dir.path(), context, c.params), c.expected);
        }
    }

    // View shows the full record; a fresh automation has never run.
    const json view = Call({{"mode", "view"}, {"id", id}})["automation"];
    EXPECT_EQ(view["last_run_at"], 0);
    EXPECT_GT(view["next_run_at"].get<int64_t>(), view["created_at"].get<int64_t>());
    EXPECT_EQ(view["model"], "openai/turn-model");  // the turn's model when none is given
    EXPECT_EQ(view["workspace_dir"], context.workspace_dir);
    EXPECT_EQ(view["status"], "active");
    // A view record has 11 fields, and last_run_at stays 0 until the automation first runs.
    EXPECT_EQ(view.size(), 11u);
    EXPECT_EQ(Call({{"mode", "view"}, {"id", other_id}})["automation"]["model"], "m");

    EXPECT_EQ(Call({{"mode", "delete"}, {"id", other_id}}).dump(), R"({"ok":true})");
    EXPECT_EQ(Call({{"mode", "list"}})["count"], 1);
}

TEST_F(AutomationToolTest, CreateChecksStatusBeforeAnythingExists) {
    // The mixed-case "Inactive" is rejected, and the empty ListJobs below shows the check runs
    // before any job is stored.
    EXPECT_EQ(Error({{"mode", "create"}, {"prompt", "p"}, {"schedule", "* * * * *"}, {"status", "Inactive"}}),
              "Invalid status value: Inactive");
    EXPECT_TRUE(scheduler->ListJobs().empty());
    // Only the all-lowercase and all-uppercase forms are accepted, and both are stored in
    // lowercase.
    for (const char* word : {"active", "ACTIVE", "inactive", "INACTIVE"}) {
        const json created = Call({{"mode", "create"}, {"prompt", "p"}, {"schedule", "* * * * *"}, {"status", word}});
        EXPECT_EQ(scheduler->GetJob(created["id"])->status, std::string(word) == "active" || std::string(word) == "ACTIVE"
                                                                 ? "active"
                                                                 : "inactive");
    }
}

TEST_F(AutomationToolTest, UpdateChangesPresentFieldsAndKeepsWorkspacesInsideTheRoots) {
    const std::string id = Call({{"mode", "create"}, {"prompt", "p"}, {"schedule", "0 9 * * *"}, {"model", "m"}})["id"];
    // A field that is present changes even when empty, so name becomes "", while the absent model
    // keeps "m".
    EXPECT_TRUE(Call({{"mode", "update"}, {"id", id}, {"name", ""}, {"prompt", "new"}, {"status", "inactive"}})["ok"]);
    auto job = *scheduler->GetJob(id);
    EXPECT_EQ(job.name, "");
    EXPECT_EQ(job.prompt, "new");
    EXPECT_EQ(job.model, "m");
    EXPECT_EQ(job.status, "inactive");

    const std::string inside = (dir.path() / "ws" / "sub").string();
    EXPECT_TRUE(Call({{"mode", "update"}, {"id", id}, {"workspace_dir", inside}})["ok"]);
    EXPECT_EQ(scheduler->GetJob(id)->cwd.string(), inside);
    EXPECT_TRUE(Call({{"mode", "update"}, {"id", id}, {"workspace_dir", "sub"}})["ok"]);  // relative to the session's
    EXPECT_EQ(scheduler->GetJob(id)->cwd.string(), inside);
    // The base directory itself is accepted, and it becomes the cwd that the failing updates below
    // must leave unchanged.
    EXPECT_TRUE(Call({{"mode", "update"}, {"id", id}, {"workspace_dir", dir.path().string()}})["ok"]);  // base dir

    // An absolute path outside the roots, an empty string, and ws/../.. (the base directory's
    // parent) are each rejected.
    for (const std::string& outside : {std::string("/etc"), std::string(""), (dir.path() / "ws" / ".." / "..").string()}) {
        EXPECT_EQ(Error({{"mode", "update"}, {"id", id}, {"workspace_dir", outside}}).rfind("workspace_dir must lie", 0),
                  0u)
            << outside;
    }
    EXPECT_EQ(scheduler->GetJob(id)->cwd, dir.path());
}

TEST_F(AutomationToolTest, RegisteredOnlyWithAScheduler) {
    ToolRegistry registry(log.logger(), dir.path());
    RegisterAutomationTools(registry, nullptr);
    // With a null scheduler nothing is registered under that name.
    EXPECT_FALSE(registry.FindTool("Automation").second);
    registry.SetAutomationScheduler(scheduler);
    // The lookup uses a lowercase name but finds the definition named Automation.
    const auto [handler, definition] = registry.FindTool("automation");
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->name, "Automation");
    EXPECT_FALSE(definition->deferred);
    EXPECT_FALSE(definition->user_response);
    EXPECT_EQ(definition->description.rfind("Automation tool for creating, viewing, updating, and deleting scheduled "
                                           "tasks.",
                                           0),
              0u);
    EXPECT_EQ(definition->parameters["required"], json::array({"mode"}));
    EXPECT_EQ(definition->parameters["properties"]["mode"]["enum"],
              json::array({"list", "view", "create", "update", "delete"}));
    EXPECT_EQ(definition->parameters["properties"]["status"]["description"], "\"ACTIVE\" or \"INACTIVE\"");
    // Every declared parameter, including mode, has type string.
    for (const auto& [name, property] : definition->parameters["properties"].items()) {
        EXPECT_EQ(property["type"], "string") << name;
    }
    EXPECT_TRUE(log.Contains("[info] Automation scheduler set, automation tool registered"));
    // The registered handler behaves like a direct call, so an empty object lists zero jobs.
    EXPECT_EQ(json::parse(handler(context, json::object()))["count"], 0);
    try {
        // Without a scheduler a direct call throws runtime_error instead of returning a result.
        RunAutomationTool(nullptr, dir.path(), context, json::object());
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Automation scheduler not available");
    }
}

}  // namespace
}  // namespace orvex
