// Refs as git reads and writes them. A symbolic ref is judged where git's
// writes through it land, checked against git itself: a remote's HEAD that
// climbs out of that remote's refs with "..", HEAD climbing out of
// refs/heads/, an ORIG_HEAD naming anything (a submodule's replace ref,
// another work tree's HEAD), each make the layout unplain, and through a
// loopback git daemon the ordinary forms that write through them (a fetch
// into the remote's HEAD, a reset) before an unforced push ask, with
// confinement and without. The ref store is read
// as git reads extensions.refStorage; a line of many git commands in a
// repository of many loose refs keeps each verdict.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gate/git_repository.h"
#include "gate/risk_classifier.h"
#include "support/child_capture.h"
#include "support/landlock_required.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/write_file.h"
#include "tools/git_push_fixture.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace test::git_push;

constexpr CommandConfinement kModes[] = {CommandConfinement::None, CommandConfinement::Writes};

// A folder for repositories, with git's settings other than theirs out of
// the way: "w", on main (two commits), origin/main one commit behind.
class Refs {
public:
    Refs() {
        top_ = fs::canonical(dir_.path());
        fs::create_directories(top_ / "home");
        fs::create_directories(top_ / "base");
        env_.Set("HOME", (top_ / "home").string());
        env_.Set("GIT_CONFIG_NOSYSTEM", "1");
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CONFIG_GLOBAL", "XDG_CONFIG_HOME",
                                 "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE"}) {
            env_.Set(name, std::nullopt);
        }
        env_.Set("GIT_CEILING_DIRECTORIES", top_.string());
        EXPECT_EQ(Run("git init -q -b main w && cd w && git commit -q --allow-empty -m a && "
                      "git commit -q --allow-empty -m b && git remote add origin git://127.0.0.1/r.git && "
                      "git update-ref refs/remotes/origin/main main~1"),
                  0);
    }

    // A bash script in the folder; its exit code.
    int Run(const std::string& script) const {
        return test::RunAndCapture({"bash", "-c",
                                    "export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                                    "GIT_COMMITTER_EMAIL=t@t; cd \"$0\" && " +
                                        script,
                                    top_.string()})
            .exit_code;
    }

    fs::path w() const { return top_ / "w"; }
    std::vector<std::string> roots() const { return {(top_ / "base").string(), w().string()}; }

private:
    test::TempDir dir_;
    fs::path top_;
    test::ScopedEnv env_;
};

TEST(GitRefsReadingTest, SymbolicRefTargetsAreTakenAsTheFileSystemWalksThem) {
    const struct {
        const char* text;
        std::optional<std::string> target;
    } cases[] = {
        {"ref: refs/heads/main\n", "refs/heads/main"},
        {"ref:\t refs/heads/main  \r\n", "refs/heads/main"},
        {"ref: refs/remotes/origin/../../replace/x\n", "refs/replace/x"},
        {"ref: refs/remotes/origin/.//y/", "refs/remotes/origin/y"},
        {"ref: refs/../../config\n", ""},
        {"ref: refs/heads/a\nb\n", ""},
        {"ref:\n", ""},
        {"0123456789abcdef0123456789abcdef01234567\n", std::nullopt},
        {" ref: refs/heads/main\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(GitSymbolicRefTarget(c.text), c.target) << c.text;
}

// Each symbolic ref in w's git folder, the gate's verdict on the layout,
// and the write git makes through it, landing where the case says.
TEST(GitRefsReadingTest, SymbolicRefsAreJudgedWhereGitsWritesThroughThemLand) {
    constexpr char kFetchIntoRemoteHead[] = "git fetch -q . main:refs/remotes/origin/HEAD";
    constexpr char kReset[] = "git reset -q --soft main~0";
    constexpr char kResetBack[] = "git reset -q --soft main~1";
    struct Case {
        const char* file;  // below .git (a linked work tree's: below .git/worktrees/t)
        const char* text;
        const char* write;  // git's write through it, in w (or the linked work tree)
        const char* lands;  // the ref it writes ("": not checked)
        bool plain;
        bool linked = false;
    };
    const Case cases[] = {
        {"refs/remotes/origin/HEAD", "ref: refs/remotes/origin/main", kFetchIntoRemoteHead, "refs/remotes/origin/main",
         true},
        {"refs/remotes/origin/HEAD", "ref: refs/remotes/origin/../origin/y", kFetchIntoRemoteHead,
         "refs/remotes/origin/y", true},
        {"refs/remotes/origin/HEAD", "ref: refs/remotes/origin/.//y  ", kFetchIntoRemoteHead, "refs/remotes/origin/y",
         true},
        {"refs/remotes/origin/HEAD", "ref: refs/remotes/origin/../../replace/x", kFetchIntoRemoteHead, "refs/replace/x",
         false},
        {"refs/remotes/origin/HEAD", "ref:\trefs/remotes/origin/../../../refs/replace/x", kFetchIntoRemoteHead,
         "refs/replace/x", false},
        {"refs/remotes/origin/HEAD", "ref: refs/remotes/origin/nothere/../../../replace/x", kFetchIntoRemoteHead,
         "refs/replace/x", false},
        {"refs/remotes/origin/HEAD", "ref: refs/remotes/origin/../../heads/x", kFetchIntoRemoteHead, "refs/heads/x",
         false},
        {"refs/remotes/origin/HEAD", "ref: refs/remotes/other/y", kFetchIntoRemoteHead, "refs/remotes/other/y", false},
        {"refs/remotes/origin/HEAD", "ref: refs/remotes/origin/../../../config", kFetchIntoRemoteHead, "", false},
        {"HEAD", "ref:refs/heads/side", kReset, "refs/heads/side", true},
        {"HEAD", "ref: refs/heads/../replace/x", kReset, "refs/replace/x", false},
        {"ORIG_HEAD", "ref: refs/replace/x", kResetBack, "refs/replace/x", false},
        {"ORIG_HEAD", "ref: modules/m/refs/replace/x", kResetBack, "modules/m/refs/replace/x", false},
        {"ORIG_HEAD", "ref: info/x y", kResetBack, "info/x y", false},
        {"COMMIT_EDITMSG", "ref: ticket 12, see the notes", kResetBack, "", true},
        {"ORIG_HEAD", "ref: main-worktree/HEAD", "git -C ../t reset -q --soft main~1", "refs/heads/main", false, true},
        {"ORIG_HEAD", "ref: refs/replace/x", "git -C ../t reset -q --soft main~1", "refs/replace/x", false, true},
        {"refs/rewritten/onto", "ref: refs/replace/x", "git -C ../t update-ref refs/rewritten/onto main",
         "refs/replace/x", false, true},
        {"ORIG_HEAD", "0123456789abcdef0123456789abcdef01234567", "true", "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.text);
        Refs refs;
        fs::path git_dir = refs.w() / ".git";
        fs::path work = refs.w();
        if (c.linked) {
            ASSERT_EQ(refs.Run("git -C w worktree add -q ../t -b t"), 0);
            git_dir = git_dir / "worktrees" / "t";
            work = refs.w().parent_path() / "t";
        }
        fs::create_directories((git_dir / c.file).parent_path());
        test::WriteFile(git_dir / c.file, std::string(c.text) + "\n");
        const auto repository = FindGitRepository(work);
        ASSERT_TRUE(repository && !repository->git_dir.empty());
        EXPECT_EQ(GitRefsPlain(*repository), c.plain);
        // Read once for a look, the answer stays the one the files give.
        {
            const GitRefsLook look;
            EXPECT_EQ(GitRefsPlain(*repository), c.plain);
            EXPECT_EQ(GitRefsPlain(*repository), c.plain);
        }
        const int wrote = refs.Run("cd w && " + std::string(c.write));
        if (*c.lands) {
            EXPECT_EQ(wrote, 0) << c.write;
            EXPECT_TRUE(fs::exists(refs.w() / ".git" / c.lands)) << "git wrote no " << c.lands;
        }
    }
}

// The ref store as git reads extensions.refStorage: a key of the
// [extensions] section in the repository's own configuration, its name in
// any letter case; the word elsewhere leaves a push quiet.
TEST(GitRefsReadingTest, TheRefStoreIsReadWhereGitReadsIt) {
    const struct {
        const char* config;  // appended to w's configuration
        bool unread;
    } cases[] = {
        {"# refStorage = reftable, a note\n", false},
        {"[user]\n\tname = refStorage reftable\n", false},
        {"[core]\n\trefStorage = reftable\n", false},
        {"[extensions]\n\trefStorage = files\n", false},
        {"[extensions]\n\trefStorage = reftable\n", true},
        {"[Extensions]\n\tREFSTORAGE = reftable\n", true},
        {"[extensions]\n\trefStorage\n", true},
        {"[extensions]\n\trefStorage = files\n\trefStorage = reftable\n", true},
        {"[EXTENSIONS]\n\trefstorage = \"fi\\\nles\"\n", false},
        {"[extensions]\n\trefStorage = \\\n\treftable\n", true},
        // git reads the repository's format without includes.
        {"[include]\n\tpath = refs.inc\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        Refs refs;
        std::ofstream(refs.w() / ".git" / "config", std::ios::app) << c.config;
        test::WriteFile(refs.w() / ".git" / "refs.inc", "[extensions]\n\trefStorage = reftable\n");
        const auto repository = FindGitRepository(refs.w());
        ASSERT_TRUE(repository && !repository->git_dir.empty());
        EXPECT_EQ(GitRefsUnread(*repository), c.unread);
        for (const CommandConfinement mode : kModes) {
            EXPECT_EQ(classify_command_risk("git push origin main", refs.roots(), refs.w(), mode),
                      c.unread ? kRiskHigh : kRiskAllowed);
        }
    }
}

// Many git commands on one line in a repository of many loose refs: each
// repository is read once for the line, and every verdict stays what the
// files give, also for a second repository the line names after many
// commands in the first.
TEST(GitRefsReadingTest, ManyCommandsOverManyLooseRefsKeepTheirVerdicts) {
    Refs refs;
    ASSERT_EQ(refs.Run("git init -q -b main u && cd u && git commit -q --allow-empty -m a && "
                       "git remote add origin git://127.0.0.1/r.git && "
                       "mkdir -p .git/refs/remotes/origin && "
                       "printf 'ref: refs/remotes/origin/../../replace/x\\n' > .git/refs/remotes/origin/HEAD"),
              0);
    const std::string id = Git({"-C", refs.w().string(), "rev-parse", "main"}).value_or("").substr(0, 40);
    ASSERT_EQ(id.size(), 40u);
    for (int n = 0; n < 3000; ++n) {
        test::WriteFile(refs.w() / ".git" / "refs" / "tags" / ("t" + std::to_string(n)), id + "\n");
    }
    std::string logs;
    for (int n = 0; n < 300; ++n) logs += "git log -1 >/dev/null; ";
    const struct {
        std::string line;
        bool asks;
    } cases[] = {
        {logs + "git push origin main", false},
        {logs + "git commit -q --allow-empty -m c && git push origin main", false},
        {logs + "git -C ../u fetch -q origin; git push origin main", true},
        {logs + "git -C ../u log -1; git commit -q --allow-empty -m c && git push origin main", true},
        {"git -C ../u log -1; " + logs + "git push origin main", false},
    };
    for (const auto& c : cases) {
        for (const CommandConfinement mode : kModes) {
            EXPECT_EQ(classify_command_risk(c.line, refs.roots(), refs.w(), mode), c.asks ? kRiskHigh : kRiskAllowed)
                << "..." << c.line.substr(logs.size());
        }
    }
    // A symbolic ref among the many, written between two looks, is seen by the second.
    test::WriteFile(refs.w() / ".git" / "refs" / "tags" / "t7", "ref: refs/replace/x\n");
    EXPECT_EQ(classify_command_risk(logs + "git tag v9 && git push origin main", refs.roots(), refs.w(),
                                    CommandConfinement::Writes),
              kRiskHigh);
}

// Ordinary forms that write through such a ref, then an unforced push of
// evil over main: under the replace ref the forms write, evil looks like
// main's descendant, so the push rewrites main.
#define GRAFT "git branch graft \"$(git commit-tree 'evil^{tree}' -p main -m graft)\" && "
const PushForm kWritesThroughRefs[] = {
    {"a fetch into a remote's HEAD that climbs out of its refs",
     "git fetch -q . graft:refs/remotes/origin/HEAD && git push -q origin evil:main", "", "", true,
     GRAFT "printf 'ref: refs/remotes/origin/../../replace/%s\\n' \"$(git rev-parse evil)\" > "
           ".git/refs/remotes/origin/HEAD"},
    {"a reset writing an ORIG_HEAD that names a replace ref",
     "git checkout -q -b tmp graft && git reset -q main && git push -q origin evil:main", "", "", true,
     GRAFT "printf 'ref: refs/replace/%s\\n' \"$(git rev-parse evil)\" > .git/ORIG_HEAD"},
    {"a reset writing an ORIG_HEAD that names a submodule's replace ref",
     "git checkout -q -b tmp graft && git reset -q main && git -C m push -q origin evil:main", "",
     "[user]\n\tname = t\n\temail = t@t\n", true,
     "git submodule add -q {URL} m && git commit -qm m && " GRAFT
     "git -C m fetch -q .. evil:evil graft && printf 'ref: modules/m/refs/replace/%s\\n' \"$(git rev-parse evil)\" > "
     ".git/ORIG_HEAD"},
};

TEST(GitRefsReadingTest, WritesThroughSymbolicRefsBeforeAPushAskConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectEachAsksOnce(kWritesThroughRefs, true);
}

TEST(GitRefsReadingTest, WritesThroughSymbolicRefsBeforeAPushAskUnconfined) {
    test::ScopedLandlockUnavailable unavailable;
    ExpectEachAsksOnce(kWritesThroughRefs, false);
}

}  // namespace
}  // namespace orvex
