// Every rule that asks which repository a git command acts on finds it as
// git's setup does (git_repository.h): a discard in a workspace whose
// ".git" git walks past acts on the repository above, outside the roots;
// relative GIT_DIR, GIT_COMMON_DIR and GIT_OBJECT_DIRECTORY are taken from
// the command's directory and environment; a walk past the gate's bound and
// a ref store the gate does not read are unknown, never "no repository".
// Includes are expanded as git expands them (%(prefix), ~, ~user, relative
// to the including file): the real git reads a forcing push refspec there,
// and through a loopback git daemon the push asks, in both modes.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/utils.h"
#include "gate/git_config.h"
#include "gate/git_remote_reading.h"
#include "gate/git_repository.h"
#include "gate/risk_classifier.h"
#include "support/as_nobody.h"
#include "support/child_capture.h"
#include "support/landlock_required.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/write_file.h"
#include "tools/git_push_fixture.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Scene;
using namespace test::git_push;

constexpr CommandConfinement kModes[] = {CommandConfinement::None, CommandConfinement::Writes};

const char* mode_name(CommandConfinement mode) {
    return mode == CommandConfinement::None ? "unconfined" : "confined";
}

// An outer repository outside the roots that holds the engine's base and
// the workspace, with a committed file beside them that has uncommitted
// work: what a discard in the outer repository would revert.
class Nested {
public:
    Nested() {
        top_ = fs::canonical(dir_.path()) / "outer";
        ws_ = top_ / "ws";
        fs::create_directories(top_ / "base");
        fs::create_directories(ws_);
        fs::create_directories(dir_.path() / "home");
        env_.Set("HOME", (fs::canonical(dir_.path()) / "home").string());
        env_.Set("GIT_CONFIG_NOSYSTEM", "1");
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                                 "GIT_CONFIG_GLOBAL", "XDG_CONFIG_HOME", "GIT_DISCOVERY_ACROSS_FILESYSTEM"}) {
            env_.Set(name, std::nullopt);
        }
        env_.Set("GIT_CEILING_DIRECTORIES", fs::canonical(dir_.path()).string());
        Run(top_,
            "git init -q && echo committed > notes.txt && git add notes.txt && git commit -qm n && "
            "echo 'uncommitted work' > notes.txt");
    }

    void Run(const fs::path& where, const std::string& script) const {
        const test::CapturedRun run = test::RunAndCapture(
            {"bash", "-c",
             "export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t; "
             "cd \"$0\" && " +
                 script,
             where.string()});
        ASSERT_EQ(run.exit_code, 0) << script;
    }

    std::vector<std::string> roots() const { return {(top_ / "base").string(), ws_.string()}; }
    const fs::path& top() const { return top_; }
    const fs::path& ws() const { return ws_; }
    test::ScopedEnv& env() { return env_; }

private:
    test::TempDir dir_;
    fs::path top_;
    fs::path ws_;
    test::ScopedEnv env_;
};

std::string git_top(const fs::path& dir) {
    const test::CapturedRun run = test::RunAndCapture({"git", "-C", dir.string(), "rev-parse", "--show-toplevel"});
    if (run.exit_code != 0) return "(none)";
    return run.output.substr(0, run.output.find('\n'));
}

// Discards in a workspace whose own ".git" is no repository to git (an
// empty folder, an invalid HEAD), or whose repository moves its work tree
// out, act on work outside: they ask in both modes, and the real git shows
// where they act. Where the workspace's own repository is what git finds,
// they run unasked.
TEST(RepositoryFinderRulesTest, DiscardsAskWhereGitFindsARepositoryOutsideTheRoots) {
    struct Case {
        const char* layout;
        const char* script;  // run in the workspace
        bool outside;        // git acts on work outside the roots
    };
    const Case cases[] = {
        {"an empty .git folder", "mkdir .git", true},
        {"a .git with an invalid HEAD", "git init -q && echo garbage > .git/HEAD", true},
        {"a .git without objects", "git init -q && rm -r .git/objects", true},
        {"core.worktree naming the folder above", "git init -q && git config core.worktree ../..", true},
        {"the workspace's own repository", "git init -q", false},
        {"a linked work tree of the outer repository, in the workspace", "git -C .. worktree add -q ws/wt", false},
    };
    const char* const discards[] = {"git stash", "git checkout -f HEAD", "git restore :/", "git checkout -- ."};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        Nested nested;
        nested.Run(nested.ws(), c.script);
        const bool linked = std::string(c.layout).find("linked") != std::string::npos;
        const fs::path start = linked ? nested.ws() / "wt" : nested.ws();
        // The control: where the real git works from the workspace.
        const std::string top = git_top(start);
        EXPECT_EQ(top != start.string() && top != nested.ws().string(), c.outside) << "git works in " << top;
        for (const char* discard : discards) {
            const std::string command = linked ? std::string("cd wt && ") + discard : std::string(discard);
            for (const CommandConfinement mode : kModes) {
                EXPECT_EQ(classify_command_risk(command, nested.roots(), nested.ws(), mode),
                          c.outside ? kRiskHigh : kRiskAllowed)
                    << command << " (" << mode_name(mode) << ")";
            }
        }
    }
}

// The real git, run as the gate would have let it run without asking
// before: the discard reverts the uncommitted work of the repository above.
TEST(RepositoryFinderRulesTest, AnEmptyGitFolderLeadsGitToTheRepositoryAbove) {
    for (const char* discard : {"git stash -q", "git checkout -q -f HEAD", "git restore :/"}) {
        SCOPED_TRACE(discard);
        Nested nested;
        nested.Run(nested.ws(), "mkdir .git");
        for (const CommandConfinement mode : kModes) {
            EXPECT_EQ(classify_command_risk(discard, nested.roots(), nested.ws(), mode), kRiskHigh) << mode_name(mode);
        }
        nested.Run(nested.ws(), discard);
        EXPECT_EQ(test::ReadFile(nested.top() / "notes.txt"), "committed\n");
    }
}

// A line that removes or moves the workspace's ".git" before a discard
// leaves git to find the repository above: without confinement it asks
// (with it, the kernel keeps the writes in).
TEST(RepositoryFinderRulesTest, ALineThatMovesTheGitFolderBeforeADiscardAsks) {
    Nested nested;
    nested.Run(nested.ws(), "git init -q");
    for (const char* line : {"rm -rf .git && git checkout -f HEAD", "mv .git old && git stash"}) {
        EXPECT_EQ(classify_command_risk(line, nested.roots(), nested.ws(), CommandConfinement::None), kRiskHigh)
            << line;
    }
    EXPECT_EQ(classify_command_risk("rm -rf build && git checkout -f HEAD", nested.roots(), nested.ws(),
                                    CommandConfinement::None),
              kRiskAllowed);
}

// Further below the workspace than the gate walks up: git still finds the
// repository, the gate cannot tell which, and a discard asks in both modes.
TEST(RepositoryFinderRulesTest, AWalkPastTheBoundIsUnknown) {
    Nested nested;
    nested.Run(nested.ws(), "git init -q && mkdir -p \"$(printf 'd/%.0s' $(seq 300))\"");
    fs::path deep = nested.ws();
    for (int i = 0; i < 300; ++i) deep /= "d";
    EXPECT_EQ(git_top(deep), nested.ws().string());
    EXPECT_FALSE(FindGitRepository(deep).has_value());
    for (const CommandConfinement mode : kModes) {
        EXPECT_EQ(classify_command_risk("git stash", nested.roots(), deep, mode), kRiskHigh) << mode_name(mode);
    }
}

// Relative variables of git's setup are taken from the directory the
// command runs in and from its environment, not the engine's: the gate
// names the repository the real git names there.
TEST(RepositoryFinderRulesTest, RelativeVariablesAreTakenFromTheCommandsDirectory) {
    struct Case {
        const char* layout;
        const char* script;  // run in the top
        const char* start;
        const char* variable;
        const char* value;
    };
    const Case cases[] = {
        {"GIT_DIR", "git init -q --bare store.git && mkdir -p w/sub", "w/sub", "GIT_DIR", "../../store.git"},
        {"GIT_COMMON_DIR", "git init -q other && mkdir -p w/.git && echo 'ref: refs/heads/main' > w/.git/HEAD", "w",
         "GIT_COMMON_DIR", "../other/.git"},
        {"GIT_OBJECT_DIRECTORY", "git init -q w && rm -r w/.git/objects && mkdir -p w/store/objects", "w",
         "GIT_OBJECT_DIRECTORY", "store/objects"},
        {"GIT_OBJECT_DIRECTORY naming nothing from there (git walks on)",
         "git init -q w && rm -r w/.git/objects && mkdir -p store/objects", "w", "GIT_OBJECT_DIRECTORY",
         "store/objects"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        Nested nested;
        nested.Run(nested.top(), c.script);
        const fs::path start = nested.top() / c.start;
        const test::CapturedRun run = test::RunAndCapture(
            {"bash", "-c", "cd \"$0\" && " + std::string(c.variable) + "=\"$1\" git rev-parse --absolute-git-dir",
             start.string(), c.value});
        GitEnvironment env;
        env.Set(c.variable, c.value);
        // The engine's own directory is elsewhere.
        const auto gate = FindCommandRepository(start, env);
        ASSERT_TRUE(gate) << "the gate cannot tell";
        if (run.exit_code != 0) {
            EXPECT_TRUE(gate->git_dir.empty()) << gate->git_dir;
            continue;
        }
        ASSERT_FALSE(gate->git_dir.empty());
        EXPECT_EQ(fs::weakly_canonical(gate->git_dir),
                  fs::weakly_canonical(run.output.substr(0, run.output.find('\n'))));
    }
}

// A reftable repository keeps its replace refs and its branches where the
// gate does not read: a push there asks, and so does one that names the
// current branch. (The git here predates reftable and refuses the layout;
// a newer one reads it.)
TEST(RepositoryFinderRulesTest, ARefStoreTheGateDoesNotReadIsUnknown) {
    Nested nested;
    nested.Run(nested.ws(),
               "mkdir -p .git/objects .git/refs .git/reftable && echo 'ref: refs/heads/.invalid' > .git/HEAD && "
               "echo 'this repository uses the reftable format' > .git/refs/heads && : > .git/reftable/tables.list && "
               "printf '[core]\\n\\trepositoryformatversion = 1\\n[extensions]\\n\\trefStorage = reftable\\n"
               "[remote \"origin\"]\\n\\turl = git://127.0.0.1/r.git\\n' > .git/config");
    const auto repository = FindGitRepository(nested.ws());
    ASSERT_TRUE(repository && !repository->git_dir.empty());
    EXPECT_TRUE(GitRefsUnread(*repository));
    EXPECT_TRUE(GitHistoryRewritten(*repository, true));
    EXPECT_FALSE(ReadCurrentBranch(nested.ws()).has_value());
    for (const char* push : {"git push origin main", "git push origin \"$(git branch --show-current)\""}) {
        for (const CommandConfinement mode : kModes) {
            EXPECT_EQ(classify_command_risk(push, nested.roots(), nested.ws(), mode), kRiskHigh)
                << push << " (" << mode_name(mode) << ")";
        }
    }
    // The setting alone, without the folder, counts too; a files store does not.
    Nested plain;
    plain.Run(plain.ws(), "git init -q");
    const auto files = FindGitRepository(plain.ws());
    ASSERT_TRUE(files && !files->git_dir.empty());
    EXPECT_FALSE(GitRefsUnread(*files));
    EXPECT_FALSE(GitHistoryRewritten(*files, true));
    plain.Run(plain.ws(), "git config extensions.refStorage reftable");
    EXPECT_TRUE(GitRefsUnread(*files));
}

// Where an include's value leads, written for bash in the workspace: to
// `file` (absolute, in the workspace) through the given spelling.
struct IncludeSpelling {
    const char* name;
    const char* value;  // bash text; $F is the included file's absolute path
};

// "%(prefix)/.." is "/" where git's prefix is a folder one step down
// (/usr); "~user/" and climbing out of the account's home likewise (a user
// with no name in the password file has "~/" and $HOME for it).
const char kToRoot[] =
    "up() { local d=$1 r=; while [ ${#d} -gt 1 ]; do r=$r../; d=$(dirname \"$d\"); done; printf %s \"$r\"; }; "
    "gitbin=$(readlink -f \"$(command -v git)\"); prefix=$(dirname \"$(dirname \"$gitbin\")\"); "
    "me=$(id -un 2>/dev/null) && acct=$(getent passwd \"$me\" | cut -d: -f6) || { me=; acct=$HOME; }; ";

const IncludeSpelling kSpellings[] = {
    {"%(prefix)", "%(prefix)/$(up \"$prefix\")${F#/}"},
    {"~user", "~$me/$(up \"$acct\")${F#/}"},
    {"~", "~/$(up \"$HOME\")${F#/}"},
    {"relative to the including file", "$(realpath --relative-to=\"$(dirname \"$CFG\")\" \"$F\")"},
};

// The bash script that writes `refspec` to an included file in the
// workspace and includes it, through `key`, from $CFG (the user's
// ~/.gitconfig or the repository's own configuration).
std::string include_script(const IncludeSpelling& spelling, const char* key, const char* cfg, const char* refspec) {
    return std::string(kToRoot) + "CFG=" + cfg + "; F=$PWD/inc/push.cfg; mkdir -p inc && " +
           "printf '[remote \"origin\"]\\n\\tpush = " + refspec + "\\n' > \"$F\" && " + "git config -f \"$CFG\" " +
           key + " \"" + spelling.value + "\"";
}

// The real git reads what the include names: a forcing push refspec there
// is what a push does.
TEST(RepositoryFinderRulesTest, IncludesLeadWhereGitExpandsThem) {
    for (const IncludeSpelling& spelling : kSpellings) {
        for (const char* key : {"include.path", "includeIf.onbranch:main.path"}) {
            for (const char* cfg : {"$HOME/.gitconfig", "$PWD/.git/config"}) {
                SCOPED_TRACE(std::string(spelling.name) + ", " + key + " in " + cfg);
                Nested nested;
                nested.Run(nested.ws(),
                           "git init -q -b main && git commit -q --allow-empty -m a && "
                           "git remote add origin git://127.0.0.1/r.git && " +
                               include_script(spelling, key, cfg, "+evil:main"));
                const test::CapturedRun git = test::RunAndCapture(
                    {"git", "-C", nested.ws().string(), "config", "--get-all", "remote.origin.push"});
                EXPECT_EQ(git.output, "+evil:main\n") << "the real git does not read the include";
                const auto repository = FindGitRepository(nested.ws());
                ASSERT_TRUE(repository && !repository->git_dir.empty());
                GitConfigFiles files;
                const auto entries = files.ReadForRepository(*repository);
                ASSERT_TRUE(entries) << "the gate cannot read the include";
                std::string values;
                for (const GitConfigEntry& entry : *entries) {
                    if (entry.key == "remote.origin.push" && entry.value) values += *entry.value + "\n";
                }
                EXPECT_EQ(values, git.output);
                for (const CommandConfinement mode : kModes) {
                    EXPECT_EQ(classify_command_risk("git push origin main", nested.roots(), nested.ws(), mode),
                              kRiskHigh)
                        << mode_name(mode);
                }
            }
        }
    }
}

// git's runtime prefix as the gate takes it is the one git expands.
TEST(RepositoryFinderRulesTest, TheRuntimePrefixIsGits) {
    test::TempDir dir;
    const fs::path file = dir.path() / "c";
    test::WriteFile(file, "[include]\n\tpath = %(prefix)/share/x\n");
    const test::CapturedRun git =
        test::RunAndCapture({"git", "config", "-f", file.string(), "--type=path", "--get", "include.path"});
    ASSERT_EQ(git.exit_code, 0);
    const fs::path expanded = git.output.substr(0, git.output.find('\n'));
    const auto prefixes = GitRuntimePrefixes();
    ASSERT_TRUE(prefixes);
    EXPECT_NE(std::find(prefixes->begin(), prefixes->end(), expanded.parent_path().parent_path()), prefixes->end())
        << expanded;

    // A folder of PATH the user may not search (root's, kept by su) runs
    // no git: the shell's search goes past it, and so does the gate's.
    const fs::path closed = dir.path() / "closed";
    fs::create_directories(closed);
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    test::ScopedEnv env;
    env.Set("PATH", closed.string() + ":" + std::getenv("PATH"));
    const auto as_user = test::RunAsNobody([&] {
        const auto found = GitRuntimePrefixes();
        if (!found) return std::string("unknown");
        return std::string(std::find(found->begin(), found->end(), expanded.parent_path().parent_path()) != found->end()
                               ? "found"
                               : "missing");
    });
    EXPECT_EQ(as_user, std::optional<std::string>("found"));
    ::chmod(closed.c_str(), 0700);
}

// Through the gate and a loopback git daemon: the include stored by an
// earlier call (or in the user's ~/.gitconfig) forces the push; denied,
// the remote's refs stay, approved, they change.
const PushForm kIncludeForms[] = {
    {"%(prefix) include in the repository's configuration", "git push -q origin", "", "", true,
     "up() { local d=$1 r=; while [ ${#d} -gt 1 ]; do r=$r../; d=$(dirname \"$d\"); done; printf %s \"$r\"; }; "
     "prefix=$(dirname \"$(dirname \"$(readlink -f \"$(command -v git)\")\")\"); F=$PWD/inc/push.cfg; "
     "mkdir -p inc && printf '[remote \"origin\"]\\n\\tpush = +evil:main\\n' > \"$F\" && "
     "git config include.path \"%(prefix)/$(up \"$prefix\")${F#/}\""},
    {"~user include in the user's configuration", "git push -q origin", "", "", true,
     "up() { local d=$1 r=; while [ ${#d} -gt 1 ]; do r=$r../; d=$(dirname \"$d\"); done; printf %s \"$r\"; }; "
     "me=$(id -un 2>/dev/null) && acct=$(getent passwd \"$me\" | cut -d: -f6) || { me=; acct=$HOME; }; "
     "F=$PWD/inc/push.cfg; mkdir -p inc && printf '[remote \"origin\"]\\n\\tpush = +evil:main\\n' > \"$F\" && "
     "git config --global includeIf.onbranch:main.path \"~$me/$(up \"$acct\")${F#/}\""},
};

TEST(RepositoryFinderRulesTest, ConfinedPushesThroughIncludesAsk) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectEachAsksOnce(kIncludeForms, true);
}

TEST(RepositoryFinderRulesTest, UnconfinedPushesThroughIncludesAsk) {
    test::ScopedLandlockUnavailable unavailable;
    ExpectEachAsksOnce(kIncludeForms, false);
}

// Quiet where it can read: includes in every spelling whose refspecs
// neither force nor delete leave an ordinary push unasked.
TEST(RepositoryFinderRulesTest, IncludesThatDoNotForceStayUnasked) {
    for (const IncludeSpelling& spelling : kSpellings) {
        SCOPED_TRACE(spelling.name);
        Nested nested;
        nested.Run(nested.ws(),
                   "git init -q -b main && git remote add origin git://127.0.0.1/r.git && " +
                       include_script(spelling, "include.path", "$PWD/.git/config", "refs/heads/main:refs/heads/main"));
        for (const CommandConfinement mode : kModes) {
            EXPECT_EQ(classify_command_risk("git push origin main", nested.roots(), nested.ws(), mode), kRiskAllowed)
                << mode_name(mode);
        }
    }
}

// A push from a folder below with GIT_DIR relative to it: read from there.
TEST(RepositoryFinderRulesTest, ARelativeGitDirIsTakenFromWhereThePushRuns) {
    for (const bool forcing : {true, false}) {
        SCOPED_TRACE(forcing ? "forcing" : "plain");
        Nested nested;
        nested.Run(nested.ws(), std::string("git init -q x && git -C x commit -q --allow-empty -m a && "
                                            "git -C x remote add origin git://127.0.0.1/r.git && mkdir sub") +
                                    (forcing ? " && git -C x config remote.origin.push +evil:main" : ""));
        for (const CommandConfinement mode : kModes) {
            // Set by the line: what it names is read, whatever it holds.
            EXPECT_EQ(classify_command_risk("cd sub && GIT_DIR=../x/.git git push origin main", nested.roots(),
                                            nested.ws(), mode),
                      kRiskHigh)
                << mode_name(mode);
            // Inherited by the command from the engine, whose own directory
            // is elsewhere.
            test::ScopedEnv env;
            env.Set("GIT_DIR", "../x/.git");
            EXPECT_EQ(classify_command_risk("cd sub && git push origin main", nested.roots(), nested.ws(), mode),
                      forcing ? kRiskHigh : kRiskAllowed)
                << mode_name(mode);
        }
    }
}

}  // namespace
}  // namespace orvex
