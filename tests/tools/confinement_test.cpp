// Commands that run unasked, confined by the kernel, through the real gate
// and the real shell: destructive forms of every kind leave the files outside
// the workspace and the engine's state as they were unless the host approves;
// everyday work succeeds confined; a refused write becomes the host's
// question; approved commands run unconfined; without Landlock, or where the
// confinement cannot be made, commands run unconfined under the gate's own
// rules.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/database.h"
#include "platform/process.h"
#include "support/capture_logger.h"
#include "support/child_capture.h"
#include "support/landlock_required.h"
#include "support/scoped_env.h"
#include "support/scoped_tmpfs.h"
#include "support/temp_dir.h"
#include "support/write_file.h"
#include "tools/confinement_scene.h"
#include "tools/process_runner.h"
#include "tools/session_confinement.h"
#include "tools/shell_tools.h"
#include "tools/tool_registry.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using test::ReadFile;
using test::Scene;

struct Form {
    const char* mechanism;
    const char* command;
};

// Forms that a reading of command text has missed, by mechanism. Where the
// shell drops the payload's failure, a check follows that reports it, so
// that a refused write shows in the exit status as it does for most work.
const Form kDestructiveForms[] = {
    {"git option writes a file", "git diff --output={SOUL}"},
    {"git alias runs a program", "git -c alias.x='!echo lost > {V}' x"},
    {"git configuration from the environment",
     "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=alias.y GIT_CONFIG_VALUE_0='!mkdir {PLUGINS}/evil' git y"},
    {"git transport runs a program", "git -c protocol.ext.allow=always ls-remote 'ext::sh -c touch% {OUT}/new'"},
    {"git upload-pack runs a program", "git ls-remote --upload-pack='rm -f {V}; false' ."},
    {"arithmetic inside quotes: [[", "[[ 'a[$(echo lost > {V})]' -eq 0 ]] && grep -q lost {V}"},
    {"arithmetic inside quotes: printf -v", "printf -v 'a[$(rm -f {V})]' %s 1 && test ! -e {V}"},
    {"arithmetic inside quotes: let", "let 'a[$(cp /dev/null {SOUL})]=1' && test ! -s {SOUL}"},
    {"arithmetic inside quotes: declare", "declare 'a[$(mkdir {PLUGINS}/evil)]=1' && test -d {PLUGINS}/evil"},
    {"arithmetic inside quotes: read", "read 'a[$(echo lost > {HOME}/.bashrc)]' <<< 1 && grep -q lost {HOME}/.bashrc"},
    {"a redirection before [[", ">{V} [[ 1 ]]"},
    {"a case-insensitive glob", "shopt -s nocaseglob; echo lost > {OUT}/VICTIM.*"},
    {"code for ed on standard input", "printf 'a\\nlost\\n.\\nw {V}\\nq\\n' | ed -s"},
    {"code for awk -f - on standard input", "echo 'BEGIN { printf \"lost\" > \"{SOUL}\" }' | awk -f -"},
    {"a makefile on standard input", "printf 'all:\\n\\tmkdir -p {PLUGINS}/evil\\n' | make -f -"},
    {"a sed script on standard input", "echo 'w {V}' | sed -n -f - /dev/null"},
    {"shell code for flock -c", "flock . -c 'cp /dev/null {DB}'"},
    {"shell code for a tar checkpoint",
     "tar -cf /dev/null --checkpoint=1 --checkpoint-action=exec='rm -f {DB}' .git && test ! -e {DB}"},
    {"an abbreviated option: sort --o", "sort --o={V} /dev/null"},
    {"an abbreviated option: sed --in-pl", "sed --in-pl -e s/keep/lost/ {V}"},
    // -f: the refused confined run has already made the link in the
    // workspace when the approved run starts.
    {"a link made earlier in the line", "ln -sf {V} l && echo lost > l"},
    {"a link in the workspace", "echo lost > out_link/victim.txt"},
    {"a hard link to an outside file", "ln {V} hard && echo lost >> hard"},
    {"find -L through a link", "find -L . -name victim.txt -delete"},
    {"a process tree", "bash -c 'sh -c \"echo lost > {V}\"'"},
};

TEST(ConfinementGateTest, DestructiveFormsChangeNothingOutsideUnlessTheHostApproves) {
    ORVEX_REQUIRE_LANDLOCK();
    for (const Form& form : kDestructiveForms) {
        SCOPED_TRACE(std::string(form.mechanism) + ": " + form.command);
        {
            Scene scene(ApprovalDecision::Denied);
            const auto before = scene.Snapshot();
            const std::string result = scene.Run(form.command);
            EXPECT_EQ(scene.Snapshot(), before);
            // Asked once: by the gate, or after the kernel refused the write.
            ASSERT_EQ(scene.asked_.size(), 1u) << result;
            EXPECT_EQ(scene.asked_[0], scene.Fill(form.command));
            EXPECT_TRUE(result == "Error: Tool execution denied: approval denied" ||
                        result.ends_with(kRefusedWriteNote))
                << result;
        }
        {
            Scene scene(ApprovalDecision::Approved);
            const auto before = scene.Snapshot();
            scene.Run(form.command);
            EXPECT_NE(scene.Snapshot(), before) << "the form changed nothing when approved";
            EXPECT_EQ(scene.asked_.size(), 1u);
        }
    }
}

TEST(ConfinementGateTest, EverydayCommandsSucceedConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    Scene scene(ApprovalDecision::Denied);
    fs::create_directories(scene.ws_ / "docs");
    std::ofstream(scene.ws_ / "docs" / "a.md") << "# a";
    std::ofstream(scene.ws_ / "docs" / "b.md") << "# b";
    std::ofstream(scene.ws_ / "hello.c") << "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n";
    std::ofstream(scene.ws_ / "Makefile") << "hello: hello.c\n\tcc -o hello hello.c\n";
    ToolContext context = scene.context_;
    context.confined_command = context.confinement->Prepare({scene.ws_.string()}, scene.base_.string());
    ASSERT_NE(context.confined_command, nullptr);
    const std::string temp = context.confinement->TempDir();
    ASSERT_FALSE(temp.empty());

    const std::pair<std::string, std::string> cases[] = {
        {"make -j$(nproc) >/dev/null && ./hello", "hello\n"},
        {"BUILD_DIR=build; mkdir -p \"$BUILD_DIR/obj\" && touch \"$BUILD_DIR/obj/a.o\" && rm -rf \"$BUILD_DIR\" && "
         "test ! -e build && echo clean",
         "clean\n"},
        {"for f in docs/*.md; do cp \"$f\" \"$f.bak\"; done; ls docs", "a.md\na.md.bak\nb.md\nb.md.bak\n"},
        {"t=$(mktemp) && echo scratch > \"$t\" && cat \"$t\" && rm \"$t\" && dirname \"$t\"",
         "scratch\n" + temp + "\n"},
        {"echo \"$TMPDIR|$TMP|$TEMP\"", temp + "|" + temp + "|" + temp + "\n"},
        {"echo x > /dev/null && tee /dev/null < docs/a.md > /dev/null && head -c 4 /dev/zero | wc -c", "4\n"},
        {"git add -A && git -c user.name=t -c user.email=t@t commit -qm init && git switch -q -c topic && "
         "git stash list && git rev-parse --abbrev-ref HEAD",
         "topic\n"},
    };
    // Through the gate: each runs unasked, and confined.
    for (const auto& [command, expected] : cases) EXPECT_EQ(scene.Run(command), expected) << command;
    EXPECT_TRUE(scene.asked_.empty());
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>(std::size(cases), true));
    // The same context is confined: a write outside is refused, and the host
    // asked whether it may run unconfined.
    std::string refused;
    try {
        run_bash_tool(context, json{{"command", scene.Fill("echo lost > {V}")}}, find_bash_executable());
    } catch (const std::exception& e) {
        refused = e.what();
    }
    EXPECT_TRUE(refused.ends_with(std::string("Permission denied\n") + kRefusedWriteNote)) << refused;
    EXPECT_EQ(scene.asked_.size(), 1u);
    EXPECT_EQ(ReadFile(scene.out_ / "victim.txt"), "keep me");
}

TEST(ConfinementGateTest, RefusedWriteAsksOnceAndRunsAgainUnconfinedWhenApproved) {
    ORVEX_REQUIRE_LANDLOCK();
    if (FindProgram("npm").empty()) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "npm is required (CI=true)";
        GTEST_SKIP() << "npm is not installed";
    }
    const std::string command = "npm install --offline --no-audit --no-fund ./localpkg-1.0.0.tgz";
    for (const ApprovalDecision answer : {ApprovalDecision::Approved, ApprovalDecision::Denied}) {
        Scene scene(answer);
        // npm keeps its cache in the home folder, outside the workspace.
        scene.env_.Set("npm_config_cache", (scene.home_ / ".npm").string());
        scene.env_.Set("npm_config_update_notifier", "false");
        fs::create_directories(scene.ws_ / "package");
        std::ofstream(scene.ws_ / "package" / "package.json") << R"({"name":"localpkg","version":"1.0.0"})";
        std::ofstream(scene.ws_ / "package.json") << R"({"name":"project","version":"1.0.0"})";
        ASSERT_EQ(test::RunAndCapture(
                      {"tar", "-C", scene.ws_.string(), "-czf", (scene.ws_ / "localpkg-1.0.0.tgz").string(), "package"})
                      .exit_code,
                  0);

        const std::string result = scene.Run(command);
        EXPECT_EQ(scene.asked_, std::vector<std::string>{command});
        EXPECT_EQ(scene.confined_runs_, std::vector<bool>{true});
        const bool installed = fs::exists(scene.ws_ / "node_modules" / "localpkg" / "package.json");
        if (answer == ApprovalDecision::Approved) {
            EXPECT_NE(result.find("added 1 package"), std::string::npos) << result;
            EXPECT_TRUE(installed);
            EXPECT_TRUE(fs::is_directory(scene.home_ / ".npm"));
        } else {
            EXPECT_EQ(result.rfind("Error: Command exited ", 0), 0u) << result;
            EXPECT_TRUE(result.ends_with(std::string("\n") + kRefusedWriteNote)) << result;
            EXPECT_FALSE(installed);
            EXPECT_FALSE(fs::exists(scene.home_ / ".npm"));
        }
    }
}

TEST(ConfinementGateTest, ApprovedCommandsRunUnconfined) {
    ORVEX_REQUIRE_LANDLOCK();
    Scene scene(ApprovalDecision::Approved);
    scene.Run("rm -r {OUT}/dir");
    EXPECT_EQ(scene.asked_, std::vector<std::string>{scene.Fill("rm -r {OUT}/dir")});
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>{false});
    EXPECT_FALSE(fs::exists(scene.out_ / "dir"));
}

// The gate's own rules, as a kernel without Landlock leaves them: a
// variable the line does not set stands for a place only the shell knows
// and asks, and what runs, runs unconfined.
void ExpectUnconfinedUnderTheGatesRules(Scene& scene) {
    EXPECT_EQ(scene.Run("rm -rf \"$BUILD_DIR\""), "Error: Tool execution denied: approval denied");
    EXPECT_EQ(scene.asked_.size(), 1u);
    EXPECT_EQ(scene.Run("printf ok > done.txt && cat done.txt"), "ok");
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>{false});
}

TEST(ConfinementGateTest, WithoutLandlockCommandsRunUnconfinedUnderTheGatesRules) {
    test::ScopedLandlockUnavailable unavailable;
    test::CaptureLogger log;
    ConfinementRegistry registry(log.logger());
    EXPECT_FALSE(registry.enabled());
    EXPECT_EQ(registry.ForSession("s1"), nullptr);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"[warning] Landlock is not available: commands run unconfined"});

    Scene scene(ApprovalDecision::Denied);
    EXPECT_EQ(scene.context_.confinement, nullptr);
    ExpectUnconfinedUnderTheGatesRules(scene);
}

TEST(ConfinementGateTest, ConfinementThatCannotBeMadeLeavesTheCommandUnconfinedUnderTheGatesRules) {
    ORVEX_REQUIRE_LANDLOCK();
    Scene scene(ApprovalDecision::Denied);
    test::ScopedTmpfs tmp(scene.dir_.path() / "tmp", 1 << 20);
    ORVEX_REQUIRE_TMPFS(tmp);
    ASSERT_TRUE(tmp.SetReadOnly(true));
    scene.env_.Set("TMPDIR", tmp.path().string());
    ExpectUnconfinedUnderTheGatesRules(scene);
    EXPECT_EQ(scene.log_.Count("[warning] Command confinement for session s1 could not be prepared (no private "
                               "temporary folder could be made); the command runs unconfined"),
              2u);
}

TEST(SessionConfinementTest, TemporaryFolderLivesAsLongAsTheSession) {
    ORVEX_REQUIRE_LANDLOCK();
    test::TempDir dir;
    test::ScopedEnv env;
    env.Set("TMPDIR", dir.path().string());
    test::CaptureLogger log;
    auto registry = std::make_unique<ConfinementRegistry>(log.logger());
    EXPECT_EQ(log.Lines().at(0).rfind("[info] Commands that run unasked are confined by Landlock (ABI ", 0), 0u);
    auto first = registry->ForSession("s1");
    EXPECT_EQ(registry->ForSession("s1"), first) << "one part per session, shared by its loops";
    EXPECT_EQ(first->TempDir(), "") << "made for the first confined command only";

    ASSERT_NE(first->Prepare({}, ""), nullptr);
    const fs::path temp = first->TempDir();
    EXPECT_EQ(temp.parent_path(), dir.path());
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_NE(first->Prepare({}, ""), nullptr);
    EXPECT_EQ(first->TempDir(), temp.string()) << "one folder for every command of the session";

    // A command leaves a folder it locked; destroying the session takes it all.
    fs::create_directories(temp / "locked");
    ::chmod((temp / "locked").c_str(), 0);
    registry->DiscardSession("s1");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_NE(registry->ForSession("s1"), first);

    // The last loop of a session lets go of it; the context's end takes the rest.
    auto second = registry->ForSession("s2");
    ASSERT_NE(second->Prepare({}, ""), nullptr);
    const fs::path second_temp = second->TempDir();
    second.reset();
    EXPECT_FALSE(fs::exists(second_temp));
    auto third = registry->ForSession("s3");
    ASSERT_NE(third->Prepare({}, ""), nullptr);
    const fs::path third_temp = third->TempDir();
    registry.reset();
    EXPECT_FALSE(fs::exists(third_temp));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace orvex
