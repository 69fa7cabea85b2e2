// The plugin system from start-up to tear-down: through PluginManager and
// through the C interface, with HOME on a temporary folder holding the fake
// sidecar as ~/.sidecar/index.js.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "extensions/plugin_manager.h"
#include "extensions/sidecar_manager.h"
#include "orvex_c.h"
#include "support/capture_logger.h"
#include "support/fake_sidecar.h"
#include "support/node_runtime.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Fixture that points HOME at a temporary folder, so the sidecar script lookup, the ~/.orvex base
// and the ~/.sidecar.pid file all fall inside it and are removed with it.
class Plugins : public ::testing::Test {
protected:
    void SetUp() override {
        // Unsetting USERPROFILE, HOMEDRIVE and HOMEPATH leaves HOME as the only home variable the
        // code under test can see.
        env.Set("HOME", home.string());
        env.Set("USERPROFILE", std::nullopt);
        env.Set("HOMEDRIVE", std::nullopt);
        env.Set("HOMEPATH", std::nullopt);
        // The fake sidecar writes one record per call into this file, which SidecarMethods and
        // ReadSidecarLog read back; mode and plugin list are unset so each test starts from the
        // default and sets its own.
        env.Set("FAKE_SIDECAR_LOG", log_file.string());
        env.Set("FAKE_SIDECAR_MODE", std::nullopt);
        env.Set("FAKE_SIDECAR_PLUGINS", std::nullopt);
    }

    // Copies the fake sidecar to home/<relative>; overwrite_existing lets a test install over a
    // copy already at that path.
    void InstallSidecar(const std::string& relative = ".sidecar/index.js") {
        fs::create_directories((home / relative).parent_path());
        fs::copy_file(test::FakeSidecarScript(), home / relative, fs::copy_options::overwrite_existing);
    }
    // Writes base/plugins/<id>/orvex.plugin.json holding only {"id": id}, the smallest manifest
    // discovery accepts.
    void AddPlugin(const std::string& id) {
        fs::create_directories(base / "plugins" / id);
        std::ofstream(base / "plugins" / id / "orvex.plugin.json") << json{{"id", id}}.dump();
    }

    // Declared first because home, base, workspace and log_file are initialised from it in
    // declaration order.
    test::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path base = home / ".orvex";
    fs::path workspace = base / "workspace";
    fs::path log_file = dir.path() / "sidecar.log";
    test::ScopedEnv env;
    test::CaptureLogger log;
};

ORVEX_THREADED_TEST(Plugins, ThroughTheCInterface);
// orvex_init with null arguments must discover p1, start the sidecar and send plugin.list then the
// gateway_start hook; orvex_free must send gateway_stop, remove the pid file and end the child.
TEST_F(Plugins, ThroughTheCInterface) {
    ORVEX_REQUIRE_NODE();
    InstallSidecar();
    AddPlugin("p1");
    orvex_context* ctx = orvex_init(nullptr, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(test::SidecarMethods(log_file),
              (std::vector<std::string>{"plugin.list", "plugin.hooks:gateway_start"}));
    const json start = test::ReadSidecarLog(log_file).at(0);
    // With no settings given, plugins is null and enabled_plugins holds only the folder-discovered
    // p1.
    EXPECT_EQ(start["config"],
              json({{"enabled_plugins", {"p1"}}, {"plugins", nullptr}, {"workspace_dir", workspace.string()}}));
    // The child's pid is taken from the first log record so that, after tear-down, ProcessGone can
    // check that exact process has exited.
    const pid_t child = start["pid"].get<pid_t>();
    EXPECT_TRUE(fs::exists(home / ".sidecar.pid"));

    ASSERT_EQ(orvex_free(ctx), ORVEX_OK);
    EXPECT_EQ(test::SidecarMethods(log_file),
              (std::vector<std::string>{"plugin.list", "plugin.hooks:gateway_start", "plugin.hooks:gateway_stop"}));
    EXPECT_FALSE(fs::exists(home / ".sidecar.pid"));
    EXPECT_TRUE(test::ProcessGone(child));
}

ORVEX_THREADED_TEST(Plugins, NoPluginAnywhereStartsNoChild);
// A script is installed but no plugin exists, so neither the C interface nor PluginManager may
// start a child; no log file means the fake sidecar never ran.
TEST_F(Plugins, NoPluginAnywhereStartsNoChild) {
    InstallSidecar();
    orvex_context* ctx = orvex_init(nullptr, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(orvex_free(ctx), ORVEX_OK);
    EXPECT_FALSE(fs::exists(log_file));

    PluginManager plugins(log.logger());
    EXPECT_TRUE(plugins.Initialize(nullptr, workspace, base));
    EXPECT_TRUE(log.Contains("[info] No enabled plugins found, skipping sidecar"));
    EXPECT_EQ(plugins.sidecar(), nullptr);
    plugins.Shutdown();
}

// Without InstallSidecar the plugin is still discovered and enabled, but no child is started and
// sidecar() stays null.
TEST_F(Plugins, WithoutAScriptPluginsStayManifestOnly) {
    AddPlugin("p1");
    PluginManager plugins(log.logger());
    EXPECT_TRUE(plugins.Initialize(nullptr, workspace, base));
    EXPECT_TRUE(log.Contains("[info] No sidecar script found, plugins will run in manifest-only mode"));
    EXPECT_EQ(plugins.registry().GetEnabledPluginIds(), std::vector<std::string>{"p1"});
    EXPECT_EQ(plugins.sidecar(), nullptr);
}

// With no script the lookup gives an empty string; .sidecar/index.js wins over
// .sidecar/dist/index.js once both exist.
TEST_F(Plugins, ScriptCandidatesInOrder) {
    EXPECT_EQ(find_sidecar_script(), "");
    InstallSidecar(".sidecar/dist/index.js");
    EXPECT_EQ(find_sidecar_script(), home.string() + "/.sidecar/dist/index.js");
    InstallSidecar(".sidecar/index.js");
    EXPECT_EQ(find_sidecar_script(), home.string() + "/.sidecar/index.js");
}

ORVEX_THREADED_TEST(Plugins, SidecarListAddsRecordsButNotToTheCount);
// The sidecar's list brings x and y into the registry, yet the start-up log counts only the one
// folder-discovered plugin.
TEST_F(Plugins, SidecarListAddsRecordsButNotToTheCount) {
    ORVEX_REQUIRE_NODE();
    InstallSidecar();
    AddPlugin("p1");
    env.Set("FAKE_SIDECAR_PLUGINS", R"([{"id": "p1", "tools": ["t"]}, {"id": "x"}, {"id": "y"}])");
    PluginManager plugins(log.logger());
    // The entries settings reach the sidecar's start config unchanged, checked below at
    // config.plugins.entries.p1.config.
    EXPECT_TRUE(plugins.Initialize(json{{"entries", {{"p1", {{"config", {{"k", 1}}}}}}}}, workspace, base));
    EXPECT_TRUE(log.Contains("[info] Plugin system initialized (1 plugins, sidecar running)"));
    EXPECT_EQ(plugins.registry().GetEnabledPluginIds(), (std::vector<std::string>{"p1", "x", "y"}));
    EXPECT_EQ(plugins.registry().Find("p1")->tools, std::vector<std::string>{"t"});
    EXPECT_EQ(test::ReadSidecarLog(log_file).at(0)["config"]["plugins"]["entries"]["p1"]["config"], json({{"k", 1}}));
    plugins.Shutdown();
    plugins.Shutdown();  // nothing left to do
    EXPECT_EQ(test::SidecarMethods(log_file).back(), "plugin.hooks:gateway_stop");
}

ORVEX_THREADED_TEST(Plugins, DeadSidecarGetsNoGatewayStop);
// In die mode the child exits on its own after FAKE_SIDECAR_DIE_MS; Shutdown must then leave out
// the gateway_stop hook.
TEST_F(Plugins, DeadSidecarGetsNoGatewayStop) {
    ORVEX_REQUIRE_NODE();
    InstallSidecar();
    AddPlugin("p1");
    env.Set("FAKE_SIDECAR_MODE", "die");
    env.Set("FAKE_SIDECAR_DIE_MS", "500");
    PluginManager plugins(log.logger());
    EXPECT_TRUE(plugins.Initialize(nullptr, workspace, base));
    ASSERT_NE(plugins.sidecar(), nullptr);
    // Shutdown runs only after IsProcessAlive reports the child gone, polled for up to 10 seconds,
    // so the test does not race the 500 ms exit.
    ASSERT_TRUE(test::WaitUntil([&] { return !plugins.sidecar()->IsProcessAlive(); }, 10s));
    plugins.Shutdown();
    const auto methods = test::SidecarMethods(log_file);
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "plugin.hooks:gateway_stop"), 0);
}

}  // namespace
}  // namespace orvex
