// The older library's skills: a loader without a folder of its own that walks
// the folder given on each call for SKILL.md files, and the Skill tool that
// scans "skills" under its registration path on every listing and call.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

std::vector<std::string> SortedNames(const std::vector<SkillEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

class SkillScanTest : public ::testing::Test {
protected:
    fs::path skills() const { return dir_.path() / "skills"; }
    std::shared_ptr<SkillLoader> MakeLoader() { return std::make_shared<SkillLoader>(log_.logger(), fs::path()); }

    TempDir dir_;
    CaptureLogger log_;
};

TEST_F(SkillScanTest, TheLoaderKeepsNoFolderAndPreloadsNothing) {
    auto loader = MakeLoader();
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{"[info] SkillLoader initialized"});
    // Its list form has nothing to load.
    EXPECT_TRUE(loader->LoadSkills().empty());
}

TEST_F(SkillScanTest, EverySkillFileAtAnyDepthPassingGatingLoads) {
    WriteFile(skills() / "pdf" / "SKILL.md", "---\nname: pdf\ndescription: PDFs\n---\nbody\n");
    WriteFile(skills() / "group" / "deep" / "notes" / "SKILL.md", "no front matter\n");
    WriteFile(skills() / "mac" / "SKILL.md", "---\nname: mac\nos: [darwin]\n---\n");
    // Straight in the skills folder: named after that folder.
    WriteFile(skills() / "SKILL.md", "top\n");
    // Not loaded: other names, a folder named like the file, a list file.
    WriteFile(skills() / "other" / "skill.md", "---\nname: lower\n---\n");
    WriteFile(skills() / "other" / "SKILL.md.bak", "---\nname: backup\n---\n");
    fs::create_directories(skills() / "dir" / "SKILL.md");
    WriteFile(skills() / "skills_list.json", R"({"skills":[{"id":"pdf","enabled":false}]})");
    // A link to a folder is not followed.
    WriteFile(dir_.path() / "outside" / "linked" / "SKILL.md", "---\nname: linked\n---\n");
    fs::create_directory_symlink(dir_.path() / "outside", skills() / "link");

    auto loader = MakeLoader();
    const auto loaded = loader->LoadSkills(skills());
    EXPECT_EQ(SortedNames(loaded), (std::vector<std::string>{"notes", "pdf", "skills"}));
    const auto pdf = std::find_if(loaded.begin(), loaded.end(), [](const SkillEntry& e) { return e.name == "pdf"; });
    ASSERT_NE(pdf, loaded.end());
    EXPECT_EQ(pdf->description, "PDFs");
    EXPECT_EQ(pdf->baseDir, skills() / "pdf");
    EXPECT_EQ(pdf->body, "body\n");

    EXPECT_TRUE(log_.Contains("[debug] Loading skills from: " + skills().string()));
    EXPECT_TRUE(log_.Contains("[debug] Loaded skill: pdf"));
    EXPECT_TRUE(log_.Contains("[debug] Skill gating failed: OS not in allowed list"));
    EXPECT_TRUE(log_.Contains("[debug] Skipped skill (gating failed): mac"));
    EXPECT_TRUE(log_.Contains("[debug] Loaded 3 skills"));
}

TEST_F(SkillScanTest, EachCallReadsTheFilesAgain) {
    auto loader = MakeLoader();
    WriteFile(skills() / "a" / "SKILL.md", "---\ndescription: first\n---\n");
    ASSERT_EQ(loader->LoadSkills(skills()).at(0).description, "first");
    WriteFile(skills() / "a" / "SKILL.md", "---\ndescription: second\n---\n");
    WriteFile(skills() / "b" / "SKILL.md", "b\n");
    const auto again = loader->LoadSkills(skills());
    EXPECT_EQ(SortedNames(again), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(log_.Contains("cache"));
}

TEST_F(SkillScanTest, BytesAreTakenAsUtf8WithoutLookingForAByteOrderMark) {
    const std::string text = "---\nname: marked\n---\nbody\n";
    WriteFile(skills() / "bom" / "SKILL.md", "\xEF\xBB\xBF" + text);
    auto loader = MakeLoader();
    const auto loaded = loader->LoadSkills(skills());
    ASSERT_EQ(loaded.size(), 1u);
    // The mark hides the block: no keys, and the whole file is the body.
    EXPECT_EQ(loaded[0].name, "bom");
    EXPECT_EQ(loaded[0].body, "\xEF\xBB\xBF" + text);
    // The newer library's reading of the same file finds the block.
    EXPECT_EQ(parse_skill_file(skills() / "bom" / "SKILL.md", nullptr).name, "marked");
}

TEST_F(SkillScanTest, AMissingFolderIsEmptyAndOtherFileSystemErrorsThrow) {
    auto loader = MakeLoader();
    EXPECT_TRUE(loader->LoadSkills(skills()).empty());
    EXPECT_TRUE(log_.Contains("[debug] Skills directory does not exist: " + skills().string()));
    EXPECT_FALSE(fs::exists(skills()));

    WriteFile(skills(), "a file where the folder should be");
    EXPECT_THROW(loader->LoadSkills(skills()), fs::filesystem_error);
}

TEST_F(SkillScanTest, TheToolScansSkillsUnderItsPathForTheListingAndEveryCall) {
    WriteFile(skills() / "pdf" / "SKILL.md", "---\nname: pdf\ndescription: PDFs\nskillKey: pdf-tools\n---\nUse it.\n");
    ToolRegistry registry(log_.logger(), dir_.path());
    auto loader = MakeLoader();
    RegisterSkillTool(registry, loader, dir_.path());
    RegisterSkillTool(registry, nullptr, dir_.path());  // no loader: nothing changes

    auto [handler, definition] = registry.FindTool("Skill");
    ASSERT_TRUE(handler);
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->description.rfind("Execute a skill within the main conversation", 0), 0u);
    EXPECT_NE(definition->description.find("    <name>pdf</name>\n    <description>PDFs</description>\n"),
              std::string::npos);

    // A skill added after registration is found: the call scans again.
    WriteFile(skills() / "late" / "SKILL.md", "Late body.\n");
    ToolRegistry::ToolContext context;
    context.tool_call_id = "call_1";
    EXPECT_EQ(registry.Execute(context, "Skill", {{"skill", "late"}}),
              "<command-message>late</command-message> <command-name>late</command-name>\n"
              "Base directory for this skill: " +
                  (skills() / "late").string() + "\nLate body.\n");
    EXPECT_EQ(registry.Execute(context, "Skill", {{"skill", "pdf-tools"}})
                  .rfind("<command-message>pdf-tools</command-message>", 0),
              0u);
    const json missing = json::parse(registry.Execute(context, "Skill", {{"skill", "nope"}}));
    EXPECT_EQ(missing["error"], "Skill not found");
    EXPECT_EQ(missing["available_skills"].size(), 2u);
}

}  // namespace
}  // namespace orvex
