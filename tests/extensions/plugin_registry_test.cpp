// Plugin discovery over real folders, the enablement rules, and the merge
// of the sidecar's plugin list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "extensions/plugin_registry.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Enablement

struct RuleCase {
    // Shown as the row's name in test output by PrintTo below.
    const char* name;
    // JSON text, parsed afresh for each row; "null" means no settings were given.
    const char* settings;
    const char* id;
    PluginOrigin origin;
    // The decision IsPluginEnabled must return for this id and origin.
    bool enabled;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class EnablementRules : public ::testing::TestWithParam<RuleCase> {};

// IsPluginEnabled is static, so each row is decided without discovering anything; the rows show
// non-boolean enabled values and non-string deny items being ignored, and an empty allow list
// restricting nothing.
TEST_P(EnablementRules, Decide) {
    const RuleCase& c = GetParam();
    EXPECT_EQ(PluginRegistry::IsPluginEnabled(c.id, c.origin, json::parse(c.settings)), c.enabled) << c.name;
}

// Short aliases that keep each table row on one line.
constexpr auto kGlobal = PluginOrigin::Global;
// Preinstalled plugins are off unless named: talk-voice and device-pair are on by default, x is
// not, and a memory slot or an entries flag can switch one on.
constexpr auto kPre = PluginOrigin::Preinstalled;
// Workspace plugins need allow or entries enabled true; a default id or a memory slot is not
// enough, and deny still wins over allow.
constexpr auto kWork = PluginOrigin::Workspace;
constexpr auto kConfig = PluginOrigin::Config;

// The seven rules, in order; each row shows a rule deciding over the later ones.
INSTANTIATE_TEST_SUITE_P(
    SevenRules, EnablementRules,
    ::testing::Values(
        RuleCase{"1 enabled false beats entries", R"({"enabled": false, "entries": {"x": {"enabled": true}}})", "x", kGlobal, false},
        RuleCase{"1 enabled non-boolean ignored", R"({"enabled": "no"})", "x", kGlobal, true},
        RuleCase{"2 deny beats memory slot", R"({"deny": ["x"], "slots": {"memory": "x"}})", "x", kGlobal, false},
        RuleCase{"2 deny of another id", R"({"deny": ["y", 3]})", "x", kGlobal, true},
        RuleCase{"3 allow without the id", R"({"allow": ["y"], "slots": {"memory": "x"}})", "x", kGlobal, false},
        RuleCase{"3 empty allow restricts nothing", R"({"allow": []})", "x", kGlobal, true},
        RuleCase{"4 memory slot enables a preinstalled", R"({"slots": {"memory": "x"}, "entries": {"x": {"enabled": false}}})", "x", kPre, true},
        RuleCase{"5 entries false", R"({"entries": {"x": {"enabled": false}}})", "x", kGlobal, false},
        RuleCase{"5 entries true enables a preinstalled", R"({"entries": {"x": {"enabled": true}}})", "x", kPre, true},
        RuleCase{"5 entries non-boolean ignored", R"({"entries": {"x": {"enabled": "yes"}}})", "x", kPre, false},
        RuleCase{"6 not preinstalled", "null", "x", kConfig, true},
        RuleCase{"7 default preinstalled", "null", "talk-voice", kPre, true},
        RuleCase{"7 other preinstalled", "null", "x", kPre, false},
        RuleCase{"settings not an object", "[1]", "x", kGlobal, true}));

// By origin, without settings, and the workspace rule: a workspace plugin
// runs only when the settings name it.
INSTANTIATE_TEST_SUITE_P(
    ByOrigin, EnablementRules,
    ::testing::Values(
        RuleCase{"global", "null", "x", kGlobal, true},
        RuleCase{"config", "null", "x", kConfig, true},
        RuleCase{"preinstalled", "null", "x", kPre, false},
        RuleCase{"preinstalled default", "null", "device-pair", kPre, true},
        RuleCase{"workspace unasked", "null", "x", kWork, false},
        RuleCase{"workspace default id still unasked", "null", "talk-voice", kWork, false},
        RuleCase{"workspace in allow", R"({"allow": ["x"]})", "x", kWork, true},
        RuleCase{"workspace entries true", R"({"entries": {"x": {"enabled": true}}})", "x", kWork, true},
        RuleCase{"workspace memory slot is not an allowance", R"({"slots": {"memory": "x"}})", "x", kWork, false},
        RuleCase{"workspace allowed but denied", R"({"allow": ["x"], "deny": ["x"]})", "x", kWork, false}));

// ---------------------------------------------------------------------------
// Discovery on folders

class Discovery : public ::testing::Test {
protected:
    // <root>/<folder>/<file> holding `text`.
    void Plugin(const fs::path& root, const std::string& folder, const std::string& text,
                const std::string& file = "orvex.plugin.json") {
        // Creates the folder chain first so the write never fails for a missing parent; binary
        // mode puts the text in byte for byte.
        fs::create_directories(root / folder);
        std::ofstream(root / folder / file, std::ios::binary) << text;
    }
    static std::string Manifest(const std::string& id) { return json{{"id", id}}.dump(); }

    // Settings default to null; a later call replaces the earlier results, as the second Discover
    // in WorkspacePluginSkippedUnlessAllowedAndItsPathLogged shows by listing g and w once each.
    void Discover(const json& settings = nullptr) { registry.Discover(settings, workspace, base); }
    // Ids in Records order, which the tests below find sorted by id whatever root a plugin came
    // from.
    std::vector<std::string> Ids() const {
        std::vector<std::string> ids;
        for (const PluginRecord& record : registry.Records()) ids.push_back(record.id);
        return ids;
    }

    test::TempDir dir;
    fs::path base = dir.path() / "base";
    fs::path workspace = dir.path() / "ws";
    // Workspace plugins are looked for under .tessivar/plugins, while the base folder uses
    // plugins, extensions and bundled-plugins.
    fs::path workspace_root = workspace / ".tessivar" / "plugins";
    test::CaptureLogger log;
    // Declared after log, so the logger it is built from exists first and outlives it.
    PluginRegistry registry{log.logger()};
};

TEST_F(Discovery, NoRootsNoPlugins) {
    // Neither base nor workspace exists on disk, so discovery finds nothing yet still logs its
    // summary.
    Discover();
    EXPECT_TRUE(registry.Records().empty());
    EXPECT_TRUE(log.Contains("[info] Plugin registry: 0 plugins discovered, 0 enabled"));
}

TEST_F(Discovery, RootsInOrderFirstFolderOfAnIdWins) {
    // The id "shared" lives in all six roots; each root also has one of its own.
    const fs::path load = dir.path() / "load";
    // Every root holds a copy of shared; it takes its name from load, the first root listed, so
    // the first folder found for an id is the one kept.
    const fs::path install = dir.path() / "install";
    const std::vector<std::pair<fs::path, std::string>> roots = {
        {load, "load"},         {install, "install"},       {workspace_root, "ws"},
        {base / "plugins", "plugins"}, {base / "extensions", "ext"}, {base / "bundled-plugins", "bundled"}};
    for (const auto& [root, own] : roots) {
        Plugin(root, "shared", json{{"id", "shared"}, {"name", own}}.dump());
        Plugin(root, own + "-own", Manifest(own));
    }
    // The non-string load path 5 and the install path of a folder that does not exist are skipped
    // without failing discovery.
    const json settings = {{"load", {{"paths", {load.string(), 5}}}},
                           {"installs", {{"a", {{"installPath", install.string()}}},
                                         {"b", {{"installPath", (dir.path() / "absent").string()}}}}},
                           {"allow", {"shared", "load", "install", "ws", "plugins", "ext", "bundled"}}};
    Discover(settings);
    EXPECT_EQ(Ids(), (std::vector<std::string>{"bundled", "ext", "install", "load", "plugins", "shared", "ws"}));
    const PluginRecord* shared = registry.Find("shared");
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->name, "load");
    // Load and install roots give Config origin, the workspace root Workspace, plugins and
    // extensions Global, and bundled-plugins Preinstalled.
    EXPECT_EQ(shared->origin, PluginOrigin::Config);
    EXPECT_EQ(registry.Find("ws")->origin, PluginOrigin::Workspace);
    EXPECT_EQ(registry.Find("plugins")->origin, PluginOrigin::Global);
    EXPECT_EQ(registry.Find("ext")->origin, PluginOrigin::Global);
    EXPECT_EQ(registry.Find("bundled")->origin, PluginOrigin::Preinstalled);
    EXPECT_FALSE(registry.Find("bundled")->enabled);  // preinstalled, not a default
    // bundled is in allow yet stays off: allow only removes ids it lacks, and a preinstalled id
    // that is not a default is still disabled.
    EXPECT_EQ(registry.GetEnabledPluginIds(),
              (std::vector<std::string>{"ext", "install", "load", "plugins", "shared", "ws"}));
}

// The workspace root is searched before base/plugins, so the workspace copy of p wins and, being
// in allow, is enabled.
TEST_F(Discovery, WorkspaceCopyBeatsTheBaseCopy) {
    Plugin(workspace_root, "p", json{{"id", "p"}, {"name", "workspace"}}.dump());
    Plugin(base / "plugins", "p", json{{"id", "p"}, {"name", "base"}}.dump());
    Discover(json{{"allow", {"p"}}});
    ASSERT_EQ(registry.Records().size(), 1u);
    EXPECT_EQ(registry.Records()[0].name, "workspace");
    EXPECT_EQ(registry.Records()[0].origin, PluginOrigin::Workspace);
    EXPECT_TRUE(registry.Records()[0].enabled);
}

TEST_F(Discovery, WorkspacePluginSkippedUnlessAllowedAndItsPathLogged) {
    // The folder name differs from the id w; the skipped plugin is reported by its folder path.
    Plugin(workspace_root, "dropped-by-a-model", Manifest("w"));
    Plugin(base / "plugins", "g", Manifest("g"));
    Discover();
    EXPECT_EQ(registry.GetEnabledPluginIds(), std::vector<std::string>{"g"});
    EXPECT_TRUE(log.Contains((workspace_root / "dropped-by-a-model").string()));

    // Enabling w through entries also attaches its config; g has no entry, so its config stays
    // null.
    Discover(json{{"entries", {{"w", {{"enabled", true}, {"config", {{"k", 1}}}}}}}});
    EXPECT_EQ(registry.GetEnabledPluginIds(), (std::vector<std::string>{"g", "w"}));
    EXPECT_EQ(registry.Find("w")->config, json({{"k", 1}}));
    EXPECT_TRUE(registry.Find("g")->config.is_null());
}

TEST_F(Discovery, BadManifestsCostOnlyTheirFolder) {
    // One bad folder must not stop the others: good loads, and each parse failure is logged as a
    // warning naming the manifest file.
    const fs::path root = base / "plugins";
    Plugin(root, "good", Manifest("good"));
    Plugin(root, "broken", "{not json");
    Plugin(root, "no-id", R"({"name": "x"})");
    // A package.json alone is not a manifest, so no-manifest is skipped without a warning.
    Plugin(root, "no-manifest", "{}", "package.json");
    // The preferred file decides even when it is malformed.
    Plugin(root, "both", "{bad", "tessivar.plugin.json");
    Plugin(root, "both", Manifest("both"));
    // A loose file directly in the root is not a plugin folder and is ignored.
    std::ofstream(root / "a-file.json") << Manifest("file");
    Discover();
    EXPECT_EQ(Ids(), std::vector<std::string>{"good"});
    EXPECT_TRUE(log.Contains("[warning] Failed to parse plugin manifest " + (root / "broken" / "orvex.plugin.json").string() +
                             ": Invalid JSON in "));
    EXPECT_TRUE(log.Contains("Failed to parse plugin manifest " + (root / "no-id" / "orvex.plugin.json").string() +
                             ": Plugin manifest missing required field: id"));
    EXPECT_TRUE(log.Contains((root / "both" / "tessivar.plugin.json").string()));
    // Three failures: broken, no-id and the malformed tessivar.plugin.json in both.
    EXPECT_EQ(log.Count("Failed to parse plugin manifest"), 3u);
}

TEST_F(Discovery, IdsAreNamesNeverPaths) {
    // Ids that look like paths stay plain ids: the record keeps the folder it
    // was found in, and a root given with ".." is scanned where it points.
    const fs::path root = base / "plugins";
    Plugin(root, "escape", Manifest("../../etc"));
    Plugin(root, "slash", Manifest("/abs"));
    const fs::path outside = dir.path() / "outside";
    Plugin(outside, "o", Manifest("o"));
    // The first load path reaches outside through ..; the second names a manifest file rather than
    // a folder.
    Discover(json{{"load", {{"paths", {(base / ".." / "outside").string(), (root / "escape" / "orvex.plugin.json").string()}}}}});
    EXPECT_EQ(Ids(), (std::vector<std::string>{"../../etc", "/abs", "o"}));
    // The record keeps the folder it was found in, so an id is never joined onto a path; the
    // folder path keeps its .. unresolved.
    EXPECT_EQ(registry.Find("../../etc")->folder, root / "escape");
    EXPECT_EQ(registry.Find("o")->folder, base / ".." / "outside" / "o");
}

// ---------------------------------------------------------------------------
// The sidecar's plugin list

TEST_F(Discovery, SidecarListMergesCapabilities) {
    // b comes from a folder with channel c1; a is in bundled-plugins and, not being a default,
    // starts disabled.
    Plugin(base / "plugins", "b", json{{"id", "b"}, {"channels", {"c1"}}}.dump());
    Plugin(base / "bundled-plugins", "a", Manifest("a"));  // disabled
    Discover();
    registry.ApplySidecarPluginList(json::parse(R"({"plugins": [
        {"id": "p", "tools": ["a", "a", 3], "name": "Pee", "httpHandlers": 2},
        {"id": "b", "channels": ["c1", "c2"], "hooks": ["gateway_start"], "gatewayMethods": ["g"], "cliEntries": ["c"]},
        {"id": "a", "tools": ["t"]},
        {"id": ""}, 7, {"tools": ["nameless"]},
        {"id": 5}, {"id": "q", "name": 1}, {"id": "r", "version": false}
    ]})"));
    // Only a, b and p remain: no entry with an empty, missing or non-string id, no non-object
    // entry, and none with a non-string name or version becomes a record.
    EXPECT_EQ(Ids(), (std::vector<std::string>{"a", "b", "p"}));
    const PluginRecord* p = registry.Find("p");
    // Tools a, a, 3 become a alone, the duplicate and the number dropped; the sidecar-only plugin
    // p is added with Config origin and enabled.
    EXPECT_EQ(p->tools, std::vector<std::string>{"a"});
    EXPECT_EQ(p->name, "Pee");
    EXPECT_EQ(p->http_handlers, 2);
    EXPECT_TRUE(p->enabled);
    EXPECT_EQ(p->origin, PluginOrigin::Config);
    const PluginRecord* b = registry.Find("b");
    // The list merges into b's folder record, so c1 appears once next to the new c2.
    EXPECT_EQ(b->channels, (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(b->hooks, std::vector<std::string>{"gateway_start"});
    EXPECT_EQ(b->gateway_methods, std::vector<std::string>{"g"});
    EXPECT_EQ(b->cli_entries, std::vector<std::string>{"c"});
    EXPECT_FALSE(registry.Find("a")->enabled);  // the list never enables a folder plugin
    // Wrongly typed entries are skipped with a warning rather than failing start-up.
    EXPECT_EQ(log.Count("[warning] Skipping sidecar plugin entry"), 3u);
    EXPECT_EQ(registry.GetEnabledPluginIds(), (std::vector<std::string>{"b", "p"}));
}

TEST_F(Discovery, SidecarListOfTheWrongShape) {
    // A top-level array, a non-array plugins member and null each log the format warning; Clear
    // makes each check see only its own run.
    for (const char* text : {R"([])", R"({"plugins": {}})", "null"}) {
        log.Clear();
        registry.ApplySidecarPluginList(json::parse(text));
        EXPECT_TRUE(log.Contains("[warning] Invalid sidecar plugin list format")) << text;
    }
}

}  // namespace
}  // namespace orvex
