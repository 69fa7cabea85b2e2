// SkillLoader and AppLoader over temporary folders: list order, gating,
// duplicates, refused folder names, the cache and its watcher, change
// callbacks and their registries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "extensions/app_loader.h"
#include "extensions/skill_loader.h"
#include "platform/file.h"
#include "support/capture_logger.h"
#include "support/fifo_release.h"
#include "support/hostile_documents.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/write_file.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::CaptureLogger;
using test::ScopedEnv;
using test::TempDir;
using test::WriteFile;


// Written beside and renamed over, so the watcher sees one change.
void ReplaceFile(const fs::path& path, const std::string& bytes) {
    // The temporary file goes one folder above the target's folder. For skills/skills_list.json it
    // is written as skills_list.json.tmp beside the skills folder, so the write itself happens
    // outside the folder that holds the list, and only the rename lands inside it.
    const fs::path temp = path.parent_path().parent_path() / (path.filename().string() + ".tmp");
    WriteFile(temp, bytes);
    fs::rename(temp, path);
}

// Checks done before the deadline on every pass, so a condition that turns true just at the limit
// still counts. Polls every 5 ms and returns false only once more than limit (15 s by default) has
// passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Keeps the loader's order, so comparing against a vector checks order as well as membership.
std::vector<std::string> Names(const std::vector<SkillEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
}

// Wraps the entries under one key, e.g. ListJson("skills", [{"id":"one"}]) gives
// {"skills":[{"id":"one"}]}.
std::string ListJson(const char* member, const json& entries) { return json{{member, entries}}.dump(); }

ORVEX_THREADED_SUITE(SkillLoaderTest);
class SkillLoaderTest : public ::testing::Test {
protected:
    fs::path skills() const { return dir_.path() / "skills"; }
    // AddSkill("alpha", "name: alpha") writes "---\nname: alpha\n---\nbody\n" to
    // skills/alpha/SKILL.md. Calling it again for the same folder overwrites that file.
    void AddSkill(const std::string& folder, const std::string& front, const std::string& body = "body\n") {
        WriteFile(skills() / folder / "SKILL.md", "---\n" + front + "\n---\n" + body);
    }
    // Every list update in this fixture goes through ReplaceFile, so each reaches the folder as a
    // rename.
    void WriteList(const json& entries) { ReplaceFile(skills() / "skills_list.json", ListJson("skills", entries)); }

    // Counts change notifications so tests can wait for the watcher.
    std::shared_ptr<SkillLoader> MakeLoader() {
        // The constructor already loads: the preload log lines checked in the tests appear before
        // any LoadSkills call.
        auto loader = std::make_shared<SkillLoader>(log_.logger(), skills());
        loader->AddChangeCallback([this] { ++changes_; });
        return loader;
    }
    // Waits until the watcher reported a change after `before`.
    bool WaitForChange(int before) {
        // Uses WaitFor's default limit of 15 s.
        if (WaitFor([&] { return changes_.load() > before; })) return true;
        // The log tells a watcher that never started from one that never fired.
        for (const auto& line : log_.Lines()) ADD_FAILURE() << line;
        return false;
    }

    TempDir dir_;
    CaptureLogger log_;
    // Atomic because change callbacks run on the watcher's own thread while the test thread reads
    // the count.
    std::atomic<int> changes_{0};
};

TEST_F(SkillLoaderTest, ListOrderGatingAndDuplicates) {
    TempDir home;
    fs::create_directories(home.path() / "present");
    ScopedEnv env;
    // The config gate resolves ~ against this home in the test below: ~/present exists, ~/absent
    // does not.
    env.Set("USERPROFILE", home.path().string());

    AddSkill("zeta", "name: zeta");
    AddSkill("alpha", "name: alpha\ndescription: first letter");
    AddSkill("byname", "name: byname");
    // The list names this folder by id together with the name byname. The skill still loads as
    // byname and no not-found warning is logged for missing-id.
    fs::create_directories(skills() / "missing-id");  // a folder without SKILL.md
    AddSkill("disabled", "name: disabled");
    AddSkill("darwin", "name: darwin\nos: [darwin]");
    AddSkill("mixed", "name: mixed\nos: [darwin, win32]");
    AddSkill("native", "name: native\nos: [linux]");
    // Of the os-gated folders only darwin is dropped. always: true keeps this one although its os
    // list holds only darwin, like the dropped one.
    AddSkill("always", "name: always\nos: [darwin]\nalways: true");
    AddSkill("home-ok", "name: home-ok\nconfig: [~/present]");
    AddSkill("home-missing", "name: home-missing\nconfig: [~/absent]");
    // Without a name in its front matter, this skill still appears in the result as nameless, its
    // folder name.
    AddSkill("nameless", "description: no name");
    // alpha listed twice yields one entry, and nofile has no folder. The disabled entry is skipped
    // before any gating, so each of these leaves out one skill.
    WriteList(json::array({
        {{"id", "zeta"}},
        {{"id", "alpha"}},
        {{"name", "alpha"}},  // the same folder again
        {{"id", "missing-id"}, {"name", "byname"}},
        {{"name", "disabled"}, {"enabled", false}},
        {{"id", "darwin"}},
        {{"id", "mixed"}},
        {{"id", "native"}},
        {{"id", "always"}},
        {{"id", "home-ok"}},
        {{"id", "home-missing"}},
        {{"id", "nofile"}},
        {{"id", "nameless"}},
    }));

    auto loader = MakeLoader();
    // The result follows the list, not the alphabet: zeta comes before alpha. Thirteen list
    // entries give eight skills.
    EXPECT_EQ(Names(loader->LoadSkills()),
              (std::vector<std::string>{"zeta", "alpha", "byname", "mixed", "native", "always", "home-ok",
                                        "nameless"}));
    EXPECT_TRUE(log_.Contains("[info] SkillLoader initialized"));
    EXPECT_TRUE(log_.Contains("[info] SkillLoader preloaded 8 skills from " + skills().string()));
    EXPECT_EQ(log_.Count("[debug] Skipped listed skill 'disabled' (disabled)"), 1u);
    EXPECT_EQ(log_.Count("[warning] Listed skill not found in directory: id='nofile', name=''"), 1u);
    EXPECT_EQ(log_.Count("[debug] Skill gating failed: OS not in allowed list"), 1u);
    EXPECT_EQ(log_.Count("[debug] Skill gating failed: config '~/absent' not found"), 1u);
    EXPECT_EQ(log_.Count("[debug] Skipped listed skill (gating failed): darwin"), 1u);
    EXPECT_EQ(log_.Count("[debug] Loaded 8 skills by skills_list.json"), 1u);
    EXPECT_FALSE(log_.Contains("Listed skill not found in directory: id='missing-id'"));

    // Later calls answer from the cache (the constructor loaded), also after
    // an edit of a SKILL.md alone.
    AddSkill("alpha", "name: alpha\ndescription: edited");
    std::vector<SkillEntry> again = loader->LoadSkills();
    EXPECT_EQ(again[1].description, "first letter");
    // Two hits: the call above and this one. The constructor's preload had already filled the
    // cache, and the SKILL.md edit did not invalidate it.
    EXPECT_EQ(log_.Count("[debug] Skill cache hit (watcher unchanged): " + skills().string()), 2u);
}

TEST_F(SkillLoaderTest, FolderNamesThatCouldLeaveTheFolderAreRefused) {
    WriteFile(dir_.path() / "outside" / "SKILL.md", "---\nname: outside\n---\n");
    // One SKILL.md lies in a sibling folder and one in the parent. Escaping entries would reach
    // one of them, so a wrong result would show up as an extra name.
    WriteFile(dir_.path() / "SKILL.md", "---\nname: parent\n---\n");
    AddSkill("safe", "name: safe");
    fs::create_directories(skills());
    // A symlink inside the folder that points outside it. Its name alone looks harmless.
    fs::create_directory_symlink(dir_.path() / "outside", skills() / "link");
    // The first seven entries carry unsafe ids or names, including a backslash form, an absolute
    // path and a safe id paired with an unsafe name. Only the last two are plain folder names.
    WriteList(json::array({
        {{"id", "../outside"}},
        {{"name", ".."}},
        {{"id", "."}},
        {{"id", (dir_.path() / "outside").string()}},
        {{"id", "safe/../../outside"}},
        {{"id", "..\\outside"}},
        {{"id", "safe"}, {"name", "../outside"}},
        {{"id", "link"}},
        {{"id", "safe"}},
    }));
    auto loader = MakeLoader();
    EXPECT_EQ(Names(loader->LoadSkills()), std::vector<std::string>{"safe"});
    // One warning for each of the first seven entries, so an unsafe name refuses the entry even
    // when its id is safe.
    EXPECT_EQ(log_.Count("[warning] Skipped listed skill with an unsafe folder name"), 7u);
    // The symlink passes the name check and is refused by where it resolves.
    EXPECT_EQ(log_.Count("[warning] Skipped listed skill outside the skills directory: "), 1u);
}

TEST_F(SkillLoaderTest, MissingFolderAndMissingListFollowTheDisk) {
    auto loader = MakeLoader();
    EXPECT_TRUE(loader->LoadSkills().empty());
    EXPECT_TRUE(log_.Contains("[info] SkillLoader preloaded 0 skills from " + skills().string()));
    EXPECT_TRUE(log_.Contains("[debug] Skills directory does not exist: " + skills().string()));

    // Folder without a list: empty, then a cache hit.
    AddSkill("one", "name: one");
    // The folder now exists but has no list. This call rereads the disk, as the not-found line
    // below shows, and leaves an empty entry in the cache.
    EXPECT_TRUE(loader->LoadSkills().empty());
    EXPECT_EQ(log_.Count("[debug] skills_list.json not found in " + skills().string() + ", skip loading skills"), 1u);
    EXPECT_TRUE(loader->LoadSkills().empty());
    EXPECT_EQ(log_.Count("Skill cache hit"), 1u);

    // The list appears: the watcher marks the entry dirty and calls back.
    const int before = changes_;
    WriteList(json::array({{{"id", "one"}}}));
    // Nothing calls LoadSkills between the write and the wait, so only the watcher can raise
    // changes_.
    ASSERT_TRUE(WaitForChange(before));
    EXPECT_TRUE(log_.Contains("[debug] Skill cache marked dirty: "));
    EXPECT_TRUE(log_.Contains("(filesystem event (win32))"));
    EXPECT_EQ(Names(loader->LoadSkills()), std::vector<std::string>{"one"});

    // The folder goes away and comes back with another skill.
    fs::remove_all(skills());
    // No wait for the watcher here: a vanished folder gives an empty result at once.
    EXPECT_TRUE(loader->LoadSkills().empty());
    AddSkill("two", "name: two");
    WriteList(json::array({{{"id", "two"}}}));
    // Also without waiting: the recreated folder and its list are read directly.
    EXPECT_EQ(Names(loader->LoadSkills()), std::vector<std::string>{"two"});
}

TEST_F(SkillLoaderTest, UnreadableListKeepsTheLastGoodOne) {
    AddSkill("one", "name: one");
    WriteList(json::array({{{"id", "one"}}}));
    auto loader = MakeLoader();
    ASSERT_EQ(loader->LoadSkills().size(), 1u);

    const fs::path list = skills() / "skills_list.json";
    // Two ways to break the list: text that is not JSON, and a directory in its place.
    const std::function<void()> breakers[] = {
        [&] { ReplaceFile(list, "{\"skills\": [ broken"); },
        [&] {
            // Not a file one can read a document from.
            fs::remove(list);
            fs::create_directory(list);
        },
    };
    for (size_t i = 0; i < std::size(breakers); ++i) {
        SCOPED_TRACE(i);
        // Counted before the break so the check below needs a new warning, not one from an earlier
        // round.
        const size_t warned = log_.Count("Using cached skills due to skills_list.json parse failure");
        const int before = changes_;
        breakers[i]();
        ASSERT_TRUE(WaitForChange(before));
        // Polling until both the cached answer and a new warning appear keeps the check
        // independent of how many events one break produces.
        ASSERT_TRUE(WaitFor([&] {
            // A directory swap may report twice; settle on the cached answer.
            return Names(loader->LoadSkills()) == std::vector<std::string>{"one"} &&
                   log_.Count("Using cached skills due to skills_list.json parse failure") > warned;
        }));
        EXPECT_TRUE(log_.Contains("[warning] Failed to parse " + list.string() + ", skip loading skills"));
        // remove_all clears the broken list whether it became a file or a directory, before a good
        // list is written back.
        fs::remove_all(list);
        WriteList(json::array({{{"id", "one"}}}));
    }
}

TEST_F(SkillLoaderTest, ABrokenListWithNothingCachedIsAnsweredFromAnEmptyEntry) {
    AddSkill("one", "name: one");
    // Valid JSON whose "skills" member is a number, not an array. It is refused as an invalid
    // format, not as a parse failure.
    ReplaceFile(skills() / "skills_list.json", "{\"skills\": 5}");
    auto loader = MakeLoader();
    // The preload stored an empty entry for the broken list, so this call is the single cache hit
    // counted below.
    EXPECT_TRUE(loader->LoadSkills().empty());
    EXPECT_EQ(log_.Count("[warning] Invalid skills list format in "), 1u);
    EXPECT_EQ(log_.Count("Skill cache hit"), 1u);

    const int before = changes_;
    WriteList(json::array({{{"id", "one"}}}));
    ASSERT_TRUE(WaitForChange(before));
    EXPECT_EQ(Names(loader->LoadSkills()), std::vector<std::string>{"one"});
}

TEST_F(SkillLoaderTest, DeletingTheFolderInsideACallbackRetiresItsWatcher) {
    AddSkill("one", "name: one");
    WriteList(json::array({{{"id", "one"}}}));
    auto loader = MakeLoader();
    std::atomic<int> deleted{0};
    // Starts at 99 so the check below can tell "never set" from "set to 0".
    std::atomic<size_t> seen_inside{99};
    // Registered after MakeLoader's counter, so both run on each event. The deleted flag makes the
    // folder removal happen only once, although its own deletion can raise further events.
    loader->AddChangeCallback([&, raw = loader.get()] {
        if (deleted.load() != 0) return;
        std::error_code ec;
        // Passes an error_code so a failed removal does not throw on the watcher thread.
        fs::remove_all(skills(), ec);
        seen_inside = raw->LoadSkills().size();  // runs on the watcher's own thread
        // A second load from inside the callback, while the folder is still gone.
        raw->LoadSkills();
        deleted = 1;
    });
    // A name-only entry replaces the list so the watcher fires and runs the callback.
    ReplaceFile(skills() / "skills_list.json", ListJson("skills", json::array({{{"name", "one"}}})));
    ASSERT_TRUE(WaitFor([&] { return deleted.load() == 1; }));
    EXPECT_EQ(seen_inside.load(), 0u);

    // Back again from this thread: a fresh watcher serves the folder and the
    // retired one is joined here.
    AddSkill("two", "name: two");
    WriteList(json::array({{{"id", "two"}}}));
    EXPECT_EQ(Names(loader->LoadSkills()), std::vector<std::string>{"two"});
    // Read after the load above, so only the next list event can raise the count.
    const int before = changes_;
    WriteList(json::array({{{"id", "two"}}, {{"id", "one"}}}));
    ASSERT_TRUE(WaitForChange(before));
    // "one" gets its SKILL.md only after the watcher has reported. The reread of the dirty list
    // still finds it because folders are read when the list is reread.
    AddSkill("one", "name: one");
    EXPECT_EQ(Names(loader->LoadSkills()), (std::vector<std::string>{"two", "one"}));
}

TEST_F(SkillLoaderTest, StoppedWatchersCallNoMore) {
    AddSkill("one", "name: one");
    WriteList(json::array({{{"id", "one"}}}));
    auto loader = MakeLoader();
    const int before = changes_;
    // An empty list marks the cache dirty before the watchers stop.
    WriteList(json::array());
    ASSERT_TRUE(WaitForChange(before));

    loader->StopWatchers();
    const int stopped_at = changes_;
    WriteList(json::array({{{"id", "one"}}}));
    EXPECT_EQ(loader->LoadSkills().size(), 1u);  // dirty before the stop: read again
    WriteList(json::array());
    // With no event to wait for, a fixed pause gives a running watcher time to report this write.
    // The count must stay where StopWatchers left it.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(changes_.load(), stopped_at);
    EXPECT_EQ(loader->LoadSkills().size(), 1u);  // no watcher, so the cache stays
}

// The tools follow the list file through the registries' change callbacks.
TEST_F(SkillLoaderTest, WritesRenamesAndDeletesOfTheListRefreshTheTools) {
    AddSkill("one", "name: one\ndescription: the first");
    AddSkill("two", "name: two\ndescription: the second");
    WriteList(json::array({{{"id", "one"}}}));
    auto loader = MakeLoader();
    // The apps folder is never created. The registries only need an app loader to exist.
    auto app_loader = std::make_shared<AppLoader>(log_.logger(), dir_.path() / "apps");

    std::vector<std::unique_ptr<ToolRegistry>> registries;
    for (int i = 0; i < 3; ++i) {
        registries.push_back(std::make_unique<ToolRegistry>(log_.logger(), dir_.path(), app_loader, loader));
        // Each registry builds its Skill tool from the shared loader. The checks below expect all
        // three to follow the list file without further calls.
        registries.back()->refresh_skill_tool();
    }
    // A registry that goes away before the change: its callback finds nothing.
    auto gone = std::make_unique<ToolRegistry>(log_.logger(), dir_.path(), app_loader, loader);
    gone->refresh_skill_tool();
    gone.reset();

    // Returns an empty string when no Skill tool is registered, so a missing tool fails every
    // "present" check.
    auto description = [](const ToolRegistry& registry) {
        auto [handler, definition] = registry.FindTool("Skill");
        return definition ? definition->description : std::string();
    };
    // True only if every registry agrees: each description contains text exactly when present is
    // true.
    auto all_describe = [&](const std::string& text, bool present) {
        for (const auto& r : registries) {
            if ((description(*r).find(text) != std::string::npos) != present) return false;
        }
        return true;
    };
    ASSERT_TRUE(all_describe("<name>one</name>", true));

    // A plain write in place.
    std::string list = ListJson("skills", json::array({{{"id", "one"}}, {{"id", "two"}}}));
    // Written in place, not renamed, unlike WriteList.
    WriteFile(skills() / "skills_list.json", list);
    ASSERT_TRUE(WaitFor([&] { return all_describe("<name>two</name>", true); }));

    // An atomic rename over it.
    ReplaceFile(skills() / "skills_list.json", ListJson("skills", json::array({{{"id", "two"}}})));
    ASSERT_TRUE(WaitFor([&] { return all_describe("<name>one</name>", false); }));

    // A delete: no skills are left to describe.
    fs::remove(skills() / "skills_list.json");
    ASSERT_TRUE(WaitFor([&] { return all_describe("<name>two</name>", false); }));
    // With the list gone the description keeps an empty available_skills block rather than
    // dropping the tool.
    EXPECT_TRUE(all_describe("<available_skills>\n</available_skills>\n", true));

    // Tear-down order of the context: watchers first, then the owners.
    loader->StopWatchers();
    registries.clear();
}

TEST(ResourceLists, HostileDocumentsAreUnreadableLists) {
    TempDir dir;
    // Both readers share one signature, so the skill and app readers go through the same loop over
    // hostile documents.
    struct Reader {
        const char* file;
        const char* format_warning;
        bool (*read)(const fs::path&, std::vector<SkillListEntry>&, const Logger&);
    };
    for (const Reader& reader : {Reader{"skills_list.json", "Invalid skills list format in ", read_skills_list},
                                 Reader{"apps_list.json", "Invalid apps list format in ", read_apps_list}}) {
        const fs::path path = dir.path() / reader.file;
        for (const test::HostileDocument& doc : test::HostileDocuments()) {
            SCOPED_TRACE(std::string(reader.file) + " " + doc.name);
            WriteFile(path, doc.text);
            CaptureLogger log;
            std::vector<SkillListEntry> entries;
            EXPECT_FALSE(reader.read(path, entries, log.logger()));
            EXPECT_TRUE(entries.empty());
            // Documents that parse as JSON must fail the format check. Those that do not must fail
            // parsing, with ": " and a reason after the path.
            const std::string expected = doc.parses ? "[warning] " + std::string(reader.format_warning) + path.string()
                                                    : "[warning] Failed to parse " + path.string() + ": ";
            // On failure prints the first captured line, to show which warning came instead.
            EXPECT_TRUE(log.Contains(expected)) << (log.Lines().empty() ? "" : log.Lines().front());
        }
    }
}

// A FIFO, a folder or an oversized file where a list or an entry file
// belongs: the loaders go on at once, with the warning of an unreadable file.
ORVEX_THREADED_TEST(ResourceLists, SpecialFilesAreSkippedWithoutWaiting);
TEST(ResourceLists, SpecialFilesAreSkippedWithoutWaiting) {
    TempDir dir;
    CaptureLogger log;
    const fs::path skills = dir.path() / "skills";
    const fs::path apps = dir.path() / "apps";
    // The fifo and huge folders get a special SKILL.md; good gets a normal one to show the scan
    // continues past them.
    fs::create_directories(skills / "fifo");
    fs::create_directories(skills / "huge");
    WriteFile(skills / "good" / "SKILL.md", "---\nname: good\n---\n");
    ASSERT_EQ(::mkfifo((skills / "fifo" / "SKILL.md").c_str(), 0600), 0);
    WriteFile(skills / "huge" / "SKILL.md", "---\nname: huge\n---\n");
    // One byte over kMaxDocumentFileBytes. The file keeps valid front matter at its start, so only
    // its size can make it fail.
    fs::resize_file(skills / "huge" / "SKILL.md", kMaxDocumentFileBytes + 1);
    // A directory where the apps list file belongs.
    fs::create_directories(apps / "apps_list.json");
    // The list FIFO is named here although it is only created inside the body, after the scan.
    const std::vector<fs::path> fifos = {skills / "fifo" / "SKILL.md", skills / "skills_list.json"};

    EXPECT_TRUE(test::FinishesWithin(std::chrono::seconds(20), fifos, [&] {
        // Every SKILL.md under the folder, as the skill tools scan them.
        SkillLoader scan(log.logger(), fs::path());
        EXPECT_EQ(Names(scan.LoadSkills(skills)), std::vector<std::string>{"good"});
        // The oversized file is reported with the same open failure as an unreadable one.
        EXPECT_TRUE(log.Contains("[error] Failed to load skill from " + (skills / "huge" / "SKILL.md").string() +
                                 ": Failed to open skill file: "));
        for (const fs::path& file : {skills / "fifo" / "SKILL.md", skills / "huge" / "SKILL.md"}) {
            try {
                // Called directly, both special files must throw, not block or return a parsed
                // skill.
                parse_skill_file(file, log.logger());
                ADD_FAILURE() << "read " << file;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Failed to open skill file: " + file.string());
            }
        }

        // Created only now, so the folder scan above never saw a list FIFO.
        ASSERT_EQ(::mkfifo((skills / "skills_list.json").c_str(), 0600), 0);
        SkillLoader listed(log.logger(), skills);
        // The list FIFO is treated as an unreadable list: empty result and the parse warning, with
        // no wait for a writer.
        EXPECT_TRUE(listed.LoadSkills().empty());
        EXPECT_TRUE(log.Contains("[warning] Failed to parse " + (skills / "skills_list.json").string() +
                                 ", skip loading skills"));
        // The app loader reports an unreadable list with no line of its own.
        AppLoader app_loader(log.logger(), apps);
        EXPECT_TRUE(app_loader.LoadApps().empty());
    }));
}

class AppLoaderTest : public ::testing::Test {
protected:
    fs::path apps() const { return dir_.path() / "apps"; }
    TempDir dir_;
    CaptureLogger log_;
};

ORVEX_THREADED_TEST(AppLoaderTest, LoadsQuietlyAndRereadsABrokenList);
TEST_F(AppLoaderTest, LoadsQuietlyAndRereadsABrokenList) {
    WriteFile(apps() / "plain" / "APP.md", "No front matter here.\n");
    WriteFile(apps() / "keyed" / "APP.md", "---\nname: Keyed\nappKey: k1\nskillKey: k2\n---\nb");
    WriteFile(apps() / "mac" / "APP.md", "---\nos:\n  - darwin\n---\n");
    const fs::path list = apps() / "apps_list.json";
    // Valid JSON with an object where the array belongs: the format warning, not a parse error.
    ReplaceFile(list, "{\"apps\": {}}");

    auto loader = std::make_shared<AppLoader>(log_.logger(), apps());
    EXPECT_TRUE(log_.Contains("[info] AppLoader initialized"));
    EXPECT_TRUE(log_.Contains("[info] AppLoader preloaded 0 apps from " + apps().string()));
    EXPECT_EQ(log_.Count("[warning] Invalid apps list format in " + list.string()), 1u);
    EXPECT_TRUE(loader->LoadApps().empty());
    // A second warning: LoadApps reread the broken list instead of answering from a cache.
    EXPECT_EQ(log_.Count("[warning] Invalid apps list format in " + list.string()), 2u);

    // Repaired in place without waiting for the watcher: nothing was cached.
    WriteFile(list, ListJson("apps", json::array({{{"id", "plain"}},
                                                  {{"name", "keyed"}},
                                                  {{"name", "hidden"}, {"enabled", false}},
                                                  {{"id", "mac"}},
                                                  {{"id", "absent"}}})));
    std::vector<AppEntry> entries = loader->LoadApps();
    // plain has no front matter and keeps its folder name. The keyed folder is listed by name
    // "keyed" and yields the name from its front matter, Keyed.
    ASSERT_EQ(Names(entries), (std::vector<std::string>{"plain", "Keyed"}));
    // Without front matter the whole file becomes the body.
    EXPECT_EQ(entries[0].body, "No front matter here.\n");
    EXPECT_EQ(entries[1].skillKey, "k1");
    EXPECT_EQ(log_.Count("[warning] Listed app not found in directory: id='absent', name=''"), 1u);
    EXPECT_EQ(log_.Count("[debug] App gating failed: OS not in allowed list"), 1u);
    // A disabled app leaves no log line at all.
    EXPECT_FALSE(log_.Contains("hidden"));
    EXPECT_FALSE(log_.Contains("cache hit"));
    EXPECT_FALSE(log_.Contains("Loading"));

    // Broken after a good load: the cached apps, with the warning.
    std::atomic<int> changes{0};
    loader->AddChangeCallback([&] { ++changes; });
    const int before = changes;
    // Renamed over, so the watcher marks the entry dirty. The load below then falls back to the
    // two apps cached above.
    ReplaceFile(list, "not json");
    ASSERT_TRUE(WaitFor([&] { return changes.load() > before; }));
    EXPECT_TRUE(log_.Contains("[debug] App cache marked dirty: "));
    EXPECT_EQ(loader->LoadApps().size(), 2u);
    EXPECT_EQ(log_.Count("[warning] Using cached apps due to apps_list.json parse failure: " + apps().string()), 1u);
}

TEST_F(AppLoaderTest, AnEmptyPathLoadsNothing) {
    AppLoader apps(log_.logger(), fs::path());
    EXPECT_TRUE(apps.LoadApps().empty());
    EXPECT_TRUE(log_.Contains("[debug] AppLoader preload apps directory is empty, skip loading apps"));
    // No preload summary is logged for an empty path.
    EXPECT_FALSE(log_.Contains("preloaded"));
    SkillLoader skills(log_.logger(), fs::path());
    EXPECT_TRUE(skills.LoadSkills().empty());
    EXPECT_TRUE(log_.Contains("[debug] SkillLoader preload skills directory is empty, skip loading skills"));
}

}  // namespace
}  // namespace orvex
