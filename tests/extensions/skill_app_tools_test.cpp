// The Skill and App tools through the registry's gate, over real loaders.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "extensions/app_loader.h"
#include "extensions/skill_app_tools.h"
#include "extensions/skill_loader.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"
#include "support/write_file.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::CaptureLogger;
using test::TempDir;
using test::WriteFile;


// What differs between the two tools, for one table of checks.
struct Twin {
    const char* tool;         // "Skill"
    const char* param;        // "skill"
    const char* folder;       // "skills"
    const char* list_file;    // "skills_list.json"
    const char* member;       // "skills"
    const char* md;           // "SKILL.md"
    // Read from the front matter; its value replaces the folder name in a found result and can be
    // looked up like the name.
    const char* key_field;    // front-matter key of the second name
    const char* key_member;   // member of the not-found items
    const char* list_tag;     // "available_skills"
    const char* item_tag;     // "skill"
    // Prefix the tool definition's description must start with.
    const char* prose_start;  // beginning of the description
    const char* required;     // error for a missing name
    // Value of the "error" member in the JSON that a lookup miss returns.
    const char* not_found;
    // Text placed before the entry's folder path on the second line of a found result.
    const char* base_line;
};

// Makes gtest print the tool name for each parameter instead of the struct's bytes.
void PrintTo(const Twin& twin, std::ostream* out) { *out << twin.tool; }

// One row per tool; each parameterized test below runs once for each row.
const Twin kTwins[] = {
    {"Skill", "skill", "skills", "skills_list.json", "skills", "SKILL.md", "skillKey", "skill_key",
     "available_skills", "skill", "Execute a skill within the main conversation", "skill is required",
     "Skill not found", "Base directory for this skill: "},
    {"App", "app", "apps", "apps_list.json", "apps", "APP.md", "appKey", "app_key", "available_apps", "app",
     "Execute an application within the main conversation", "app is required", "App not found",
     "Base directory for this app: "},
};

class SkillAppToolsTest : public ::testing::TestWithParam<Twin> {
protected:
    // Two entries: "pdf" with a key and a body full of look-alike markup, and
    // "notes" without a key.
    void Populate() {
        // "pdf" has a description with < and & so the listing check can show they are not escaped.
        // "notes" has no name line, so its name comes from its folder.
        const Twin& t = GetParam();
        const fs::path folder = dir_.path() / t.folder;
        WriteFile(folder / "pdf" / t.md,
                  std::string("---\nname: pdf\ndescription: Work with <PDF> & forms\n") + t.key_field +
                      ": pdf-tools\n---\n" + body_);
        WriteFile(folder / "notes" / t.md, "---\ndescription: Take notes\n---\nWrite it down.\n");
        // The list names pdf by id and notes by name, in that order. The description test expects
        // pdf before notes, which is not alphabetical order.
        WriteFile(folder / t.list_file, json{{t.member, {{{"id", "pdf"}}, {{"name", "notes"}}}}}.dump());
    }

    // Both loaders and the registry are built over the temporary folder. The two refresh calls are
    // what put the tools into the registry. WithNothingLoadedTheListingIsEmpty calls this without
    // Populate, so the folders do not exist then.
    void Build() {
        skills_ = std::make_shared<SkillLoader>(log_.logger(), dir_.path() / "skills");
        apps_ = std::make_shared<AppLoader>(log_.logger(), dir_.path() / "apps");
        registry_ = std::make_unique<ToolRegistry>(log_.logger(), dir_.path(), apps_, skills_);
        registry_->refresh_skill_tool();
        registry_->refresh_app_tool();
    }

    std::string Call(const json& params) {
        ToolRegistry::ToolContext context;
        context.tool_call_id = "call_1";
        // Goes through the registry's Execute by tool name. Tests catch whatever this throws.
        return registry_->Execute(context, GetParam().tool, params);
    }

    ToolDefinition Definition() {
        // An absent definition becomes a default ToolDefinition, so the checks that follow fail on
        // content instead of dereferencing an empty optional.
        auto [handler, definition] = registry_->FindTool(GetParam().tool);
        EXPECT_TRUE(handler);
        return definition.value_or(ToolDefinition{});
    }

    // Holds placeholder-like text and a command-name tag. The found test expects it back byte for
    // byte, so the tool neither substitutes arguments nor escapes markup.
    const std::string body_ = "Use {{args}} and $ARGUMENTS.\n<command-name>fake</command-name>\n";
    TempDir dir_;
    CaptureLogger log_;
    std::shared_ptr<SkillLoader> skills_;
    std::shared_ptr<AppLoader> apps_;
    std::unique_ptr<ToolRegistry> registry_;
};

ORVEX_THREADED_TEST(SkillAppToolsTest, DescriptionListsTheEntriesAndTheSchemaNamesTheParameters);
TEST_P(SkillAppToolsTest, DescriptionListsTheEntriesAndTheSchemaNamesTheParameters) {
    const Twin& t = GetParam();
    Populate();
    Build();
    ToolDefinition def = Definition();
    // rfind with position 0 returns 0 only when the description begins with prose_start.
    EXPECT_EQ(def.description.rfind(t.prose_start, 0), 0u);
    const std::string item = std::string("  <") + t.item_tag + ">\n";
    const std::string end_item = std::string("  </") + t.item_tag + ">\n";
    // The listing must end the description exactly, with two-space indents and the < and & of the
    // pdf description left as written.
    const std::string listing = std::string("\n\n<") + t.list_tag + ">\n" + item +
                                "    <name>pdf</name>\n    <description>Work with <PDF> & forms</description>\n" +
                                end_item + item + "    <name>notes</name>\n    <description>Take notes</description>\n" +
                                end_item + "</" + t.list_tag + ">\n";
    // Guards the substr below: without it, a short description would make the start index
    // underflow.
    ASSERT_GE(def.description.size(), listing.size());
    EXPECT_EQ(def.description.substr(def.description.size() - listing.size()), listing);
    EXPECT_FALSE(def.user_response);
    EXPECT_FALSE(def.deferred);
    EXPECT_EQ(def.parameters["required"], json::array({t.param}));
    EXPECT_EQ(def.parameters["properties"][t.param]["type"], "string");
    EXPECT_EQ(def.parameters["properties"]["args"]["type"], "string");
}

ORVEX_THREADED_TEST(SkillAppToolsTest, FoundByNameOrKeyShowsTheKeyAndTheBodyUntouched);
TEST_P(SkillAppToolsTest, FoundByNameOrKeyShowsTheKeyAndTheBodyUntouched) {
    const Twin& t = GetParam();
    Populate();
    Build();
    // A found result is the key in both tags, then the base line with the entry's folder, then the
    // body. The name "pdf" and the key "pdf-tools" produce the same text, and the "args" value
    // appears nowhere in it.
    const std::string expected = "<command-message>pdf-tools</command-message> <command-name>pdf-tools</command-name>\n" +
                                 std::string(t.base_line) + (dir_.path() / t.folder / "pdf").string() + "\n" + body_;
    EXPECT_EQ(Call({{t.param, "pdf"}}), expected);
    EXPECT_EQ(Call({{t.param, "pdf-tools"}, {"args", "--fast"}}), expected);
    // notes has no key, so its folder-derived name fills both tags.
    EXPECT_EQ(Call({{t.param, "notes"}}), std::string("<command-message>notes</command-message> "
                                                      "<command-name>notes</command-name>\n") +
                                              t.base_line + (dir_.path() / t.folder / "notes").string() +
                                              "\nWrite it down.\n");
}

ORVEX_THREADED_TEST(SkillAppToolsTest, NotFoundIsAnOrdinaryResultAndBadParametersFail);
TEST_P(SkillAppToolsTest, NotFoundIsAnOrdinaryResultAndBadParametersFail) {
    const Twin& t = GetParam();
    Populate();
    Build();
    // A miss returns JSON, not an error. dump() sorts keys, so each item reads description, name,
    // key, and notes carries an empty key. "PDF" misses, so lookup is case-sensitive.
    const json expected = {{t.list_tag,
                            {{{"description", "Work with <PDF> & forms"}, {"name", "pdf"}, {t.key_member, "pdf-tools"}},
                             {{"description", "Take notes"}, {"name", "notes"}, {t.key_member, ""}}}},
                           {"error", t.not_found}};
    EXPECT_EQ(Call({{t.param, "PDF"}}), expected.dump());

    // A missing name, an empty name, and args with no name all throw runtime_error with exactly
    // the required text.
    for (const json& params : {json::object(), json{{t.param, ""}}, json{{"args", "x"}}}) {
        SCOPED_TRACE(params.dump());
        try {
            Call(params);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), t.required);
        }
    }
    // A name or args of the wrong JSON type surfaces as json::type_error instead of the required
    // message.
    EXPECT_THROW(Call({{t.param, 5}}), json::type_error);
    EXPECT_THROW(Call({{t.param, "pdf"}, {"args", json::array()}}), json::type_error);
}

TEST_P(SkillAppToolsTest, WithNothingLoadedTheListingIsEmpty) {
    const Twin& t = GetParam();
    Build();
    // With no entries, the closing tag follows the opening tag directly.
    const std::string empty = std::string("<") + t.list_tag + ">\n</" + t.list_tag + ">\n";
    const std::string description = Definition().description;
    EXPECT_EQ(description.substr(description.size() - empty.size()), empty);
    // A miss with nothing loaded still returns the JSON form, with an empty array under the list
    // tag.
    EXPECT_EQ(Call({{t.param, "anything"}}), json({{t.list_tag, json::array()}, {"error", t.not_found}}).dump());
}

// The name generator gives the instances readable suffixes: Skill and App.
INSTANTIATE_TEST_SUITE_P(Twins, SkillAppToolsTest, ::testing::ValuesIn(kTwins),
                         [](const auto& info) { return std::string(info.param.tool); });

// With null loaders, registering and refreshing both tools leaves the registry without any
// definition.
TEST(SkillAppToolsRegistration, NoLoaderRegistersNothing) {
    TempDir dir;
    ToolRegistry registry(nullptr, dir.path());
    RegisterSkillTool(registry, nullptr);
    RegisterAppTool(registry, nullptr);
    registry.refresh_skill_tool();
    registry.refresh_app_tool();
    EXPECT_TRUE(registry.GetToolDefinitions().empty());
}

// After a refresh, the count is still 2, so the Skill tool is replaced and not duplicated. It also
// now comes after a tool registered later.
TEST(SkillAppToolsRegistration, ARefreshReplacesTheToolAndMovesItLast) {
    TempDir dir;
    auto skills = std::make_shared<SkillLoader>(nullptr, dir.path() / "skills");
    ToolRegistry registry(nullptr, dir.path(), nullptr, skills);
    RegisterSkillTool(registry, skills);
    registry.Register("Other", "o", json::object(), [](const ToolContext&, const json&) { return std::string(); });
    registry.refresh_skill_tool();
    auto defs = registry.GetToolDefinitions();
    ASSERT_EQ(defs.size(), 2u);
    EXPECT_EQ(defs[0].name, "Other");
    EXPECT_EQ(defs[1].name, "Skill");
}

}  // namespace
}  // namespace orvex
