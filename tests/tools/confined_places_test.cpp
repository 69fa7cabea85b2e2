// Through the real gate and the real Bash tool: the places a session's
// confined commands may write are the folders the session opened once. A
// place whose path comes to lead elsewhere (replaced by a link or another
// folder by another session's command, or swapped again and again while
// calls run), or that its user may no longer enter, refuses the call with
// its cause, in the result and the log, and nothing of the call runs at the
// link's target.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/folder_swapper.h"
#include "support/landlock_required.h"
#include "tools/confinement_scene.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Scene;

constexpr char kStale[] = "the session's working directory is no longer the folder it was opened as";

// The confinement scene with a second session whose working directory
// lies in the first one's (ws/sub), as a session of a subfolder has it,
// and a folder outside the roots (outside/dir) holding a file `f`.
class TwoSessions : public Scene {
public:
    TwoSessions() : Scene(ApprovalDecision::Denied) {
        inner_ = ws_ / "sub";
        fs::create_directories(inner_);
        target_ = out_ / "dir";
        test::WriteFile(target_ / "f", "keep");
        fs::permissions(target_ / "f", fs::perms::owner_read | fs::perms::owner_write);
        inner_context_ = context_;
        inner_context_.session_id = "s2";
        inner_context_.workspace_dir = inner_.string();
        inner_context_.confinement = confinements_->ForSession("s2");
    }

    // A call of the inner session; a failure as the model would see it.
    std::string RunInner(const std::string& command) {
        try {
            return tools_->Execute(inner_context_, "Bash", nlohmann::json{{"command", command}});
        } catch (const std::exception& e) {
            return std::string("Error: ") + e.what();
        }
    }

    fs::path inner_;
    fs::path target_;
    ToolContext inner_context_;
};

// What the inner session's calls try: a write, an append, a mode and times
// of a file in the folder they start in.
constexpr char kChanges[] = "echo more >> f && chmod 0666 f && touch -d '2001-02-03' f && echo done";

TEST(ConfinedPlacesTest, AWorkingDirectoryReplacedAfterItWasOpenedRefusesTheCall) {
    ORVEX_REQUIRE_LANDLOCK();
    struct Case {
        const char* name;
        const char* replace;  // run unasked in the outer session
        const char* cause;
        // The inner session's call: one with no path, where the gate could
        // not read the folder to judge one.
        const char* command = kChanges;
    };
    const Case cases[] = {
        {"by a link", "rm -rf sub && ln -s {OUT}/dir sub", kStale},
        {"by another folder", "rm -rf sub && mkdir sub", kStale},
        {"moved away, a link in its place", "mv sub sub.old && ln -s {OUT}/dir sub", kStale},
        // The same folder, which its user may no longer enter (root still
        // may): the shell cannot start there.
        {"made unenterable", "chmod 0 sub",
         "the session's working directory could not be entered (Permission denied), so the confined command did not "
         "run",
         "echo done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.cause) != kStale && ::geteuid() == 0) continue;
        TwoSessions scene;
        // The inner session has run: its folder is opened.
        EXPECT_EQ(scene.RunInner("pwd"), scene.inner_.string() + "\n");
        const auto before = test::TreeState(scene.target_);
        EXPECT_EQ(scene.Run(c.replace), "");
        EXPECT_EQ(scene.RunInner(c.command), std::string("Error: Failed to execute: ") + c.command + "\n" + c.cause);
        EXPECT_EQ(test::TreeState(scene.target_), before);
        if (!fs::is_symlink(scene.inner_)) {
            fs::permissions(scene.inner_, fs::perms::owner_all);
            EXPECT_TRUE(fs::is_empty(scene.inner_));
        }
        EXPECT_EQ(scene.log_.Count(c.cause), 1u);
        EXPECT_EQ(scene.confined_runs_, (std::vector<bool>{true, true, true}));
    }
}

// The inner session's folder swapped with a link to the folder outside,
// again and again, while its calls run: each call changes its own folder,
// or is refused naming why (the gate, which reads the command's writes
// against where the working directory leads at that moment, may put it to
// the host, who refuses); none changes anything at the link's target.
TEST(ConfinedPlacesTest, CallsRacingASwapOfTheWorkingDirectoryForALinkNeverRunAtItsTarget) {
    ORVEX_REQUIRE_LANDLOCK();
    TwoSessions scene;
    EXPECT_EQ(scene.RunInner("pwd"), scene.inner_.string() + "\n");
    const fs::path link = scene.ws_ / "l";
    fs::create_directory_symlink(scene.target_, link);
    const auto before = test::TreeState(scene.target_);
    {
        test::FolderSwapper swapper(scene.inner_, link);
        ASSERT_TRUE(test::FolderSwapper::SeenAsLink(scene.inner_));
        for (int round = 0; round < 40; ++round) {
            const std::string result = scene.RunInner(kChanges);
            if (result == "done\n" || result == "Error: Tool execution denied: approval denied") continue;
            // A refusal names its cause after the command.
            const std::string refused = std::string("Error: Failed to execute: ") + kChanges + "\nthe ";
            EXPECT_EQ(result.rfind(refused, 0), 0u) << result;
        }
    }
    EXPECT_EQ(test::TreeState(scene.target_), before);
}

}  // namespace
}  // namespace orvex
