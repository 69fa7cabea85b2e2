// The repository a push uses, found as git finds it, and what git reads
// there besides configuration. Crafted layouts are checked against the real
// git (`git rev-parse`): the gate names the repository git names, or none
// where git stops. A push asks where history may lie to git's fast-forward
// check (grafts, replace refs), where legacy remote files force or delete,
// and where it recurses into a submodule whose settings force; through a
// loopback git daemon each such form, denied, leaves the remote's refs as
// they were and, approved, rewrites them, with confinement and without.
// Ordinary work (work trees, submodules, fetches, new branches) runs unasked.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gate/git_config.h"
#include "gate/git_repository.h"
#include "gate/risk_classifier.h"
#include "support/child_capture.h"
#include "support/landlock_required.h"
#include "support/scoped_env.h"
#include "support/scoped_tmpfs.h"
#include "support/temp_dir.h"
#include "tools/git_push_fixture.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Scene;
using namespace test::git_push;

// Exported before every script Run runs, so the commits the scripts make never depend on a user
// configuration; HOME points at a fresh, empty home folder, where no name or email is set.
constexpr char kIdentity[] =
    "export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t; ";

// A folder for crafted repositories, with git's files other than theirs
// out of the way and no repository above it.
class Layouts {
public:
    // The work happens in r below the temporary folder, with home and base beside it. Both
    // therefore lie outside the ceiling set below, so nothing in them is ever taken as part of a
    // crafted layout.
    Layouts() {
        // The path is made canonical first, so that root_ and every path built from it match the
        // real paths git prints from --absolute-git-dir, even where the temporary folder is
        // reached through a link.
        root_ = fs::canonical(dir_.path()) / "r";
        fs::create_directories(root_);
        fs::create_directories(dir_.path() / "home");
        fs::create_directories(dir_.path() / "base");
        // git reads the user's configuration from this empty home instead of the real one. Cases
        // such as the dotfiles row can still write $HOME/.gitconfig there on purpose.
        env_.Set("HOME", (fs::canonical(dir_.path()) / "home").string());
        // Keeps the system-wide configuration out, so only the files a case writes can steer git
        // or the gate.
        env_.Set("GIT_CONFIG_NOSYSTEM", "1");
        // Each variable here could redirect discovery, the object store, configuration or the
        // replace and graft handling. Clearing them leaves only the crafted layout in play.
        // GIT_DISCOVERY_ACROSS_FILESYSTEM is among them so that the mount test starts from git's
        // default.
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                                 "GIT_CONFIG_GLOBAL", "XDG_CONFIG_HOME", "GIT_NO_REPLACE_OBJECTS", "GIT_GRAFT_FILE",
                                 "GIT_REPLACE_REF_BASE", "GIT_DISCOVERY_ACROSS_FILESYSTEM"}) {
            env_.Set(name, std::nullopt);
        }
        // git stops walking up at the root, so a repository that happens to enclose the temporary
        // folder is never found. Cases that name GIT_CEILING_DIRECTORIES overwrite this value
        // through env().
        env_.Set("GIT_CEILING_DIRECTORIES", root_.string());
    }

    const fs::path& root() const { return root_; }
    // The gate's roots: the engine's base folder, and the root as workspace.
    std::vector<std::string> roots() const { return {(fs::canonical(dir_.path()) / "base").string(), root_.string()}; }
    // Exposed so that a case can set a variable in this process for the gate and, at the same
    // time, for the git children GitSays starts. The value is undone when this Layouts is
    // destroyed.
    test::ScopedEnv& env() { return env_; }

    // Runs a bash script in the root; "{R}" is the root.
    void Run(std::string script) const {
        // {R} is replaced before bash sees the script, so scripts can write absolute paths below
        // the root, for example into a ceiling or a file URL.
        test::Replace(script, "{R}", root_.string());
        // The argument after the script becomes $0 inside bash -c, so cd "$0" enters the root
        // without the root's path being spliced into the script text.
        const test::CapturedRun run =
            test::RunAndCapture({"bash", "-c", std::string(kIdentity) + "cd \"$0\" && " + script, root_.string()});
        // A failing script is reported with its text as run, that is, after {R} has been filled
        // in.
        ASSERT_EQ(run.exit_code, 0) << script;
    }

    // Does the same {R} replacement for text that is not run through bash: variable values,
    // GIT_DIR paths and push lines handed to the gate.
    std::string Fill(std::string text) const {
        test::Replace(text, "{R}", root_.string());
        return text;
    }

private:
    // Members are built in this order and torn down in reverse. env_ restores the environment
    // first, before the temporary folder goes away, and root_ is built from dir_, which already
    // exists by then.
    test::TempDir dir_;
    fs::path root_;
    test::ScopedEnv env_;
};

// What `git rev-parse` says git's folder and its common folder are, from
// `start`, made absolute and real; nullopt where git finds none or stops.
std::optional<std::pair<fs::path, fs::path>> GitSays(const fs::path& start) {
    // --absolute-git-dir and --git-common-dir each print one line, in that order, both from the
    // folder git is pointed at with -C.
    const test::CapturedRun run =
        test::RunAndCapture({"git", "-C", start.string(), "rev-parse", "--absolute-git-dir", "--git-common-dir"});
    // A nonzero exit means git found no repository or stopped on its way, for example at a
    // ceiling, at a bad "gitdir: " or at a mount. The gate is then expected to name none.
    if (run.exit_code != 0) return std::nullopt;
    const std::string& out = run.output;
    // Both lines have to end in a newline. If either newline is missing, the output is not the
    // two-line answer expected, and nullopt is returned.
    const size_t first = out.find('\n');
    const size_t second = out.find('\n', first + 1);
    if (first == std::string::npos || second == std::string::npos) return std::nullopt;
    fs::path git_dir = out.substr(0, first);
    fs::path common = out.substr(first + 1, second - first - 1);
    // The common folder can come back relative to the folder git ran in. It is joined to start so
    // it can be compared: for example "../.git" from root/repo/sub becomes root/repo/sub/../.git,
    // which weakly_canonical then reduces to root/repo/.git.
    if (common.is_relative()) common = start / common;
    // weakly_canonical resolves links and "..", and it tolerates a tail that does not exist. The
    // gate's paths get the same treatment before they are compared, so the two sides differ only
    // where the folders they name really differ.
    return std::make_pair(fs::weakly_canonical(git_dir), fs::weakly_canonical(common));
}

// One discovery case: a script builds the layout under the root, git and the gate both look from
// start, and optionally one environment variable is set first.
struct LayoutCase {
    const char* layout;
    const char* script;              // run in the root ({R})
    const char* start;               // where git runs, below the root
    const char* variable = nullptr;  // set for git and the gate alike ({R} filled in)
    const char* value = nullptr;
};

// Sets the variable only after the script has run, so the script itself, and any git init in it,
// is not redirected by a GIT_DIR or a ceiling. It is still set before GitSays, so the git child
// inherits it.
void ExpectSameRepository(Layouts& layouts, const LayoutCase& c) {
    SCOPED_TRACE(std::string(c.layout) + ": " + c.script);
    layouts.Run(c.script);
    if (c.variable) layouts.env().Set(c.variable, layouts.Fill(c.value));
    const fs::path start = layouts.root() / c.start;
    const auto git = GitSays(start);
    std::optional<GitRepository> gate;
    // Under GIT_DIR git skips discovery and opens the named folder, so the gate is asked through
    // OpenGitDirectory with the same filled-in path. Ceiling and mount cases go through
    // FindGitRepository, which runs in this process, where the variable is now set.
    if (c.variable && std::string(c.variable) == "GIT_DIR") {
        gate = OpenGitDirectory(layouts.Fill(c.value), start);
    } else {
        gate = FindGitRepository(start);
    }
    // Where git names no repository, the gate passes either by returning nothing or by returning a
    // repository whose git_dir is empty; both count as "none".
    if (!git) {
        EXPECT_TRUE(!gate || gate->git_dir.empty()) << "git finds none, the gate " << gate->git_dir;
        return;
    }
    // The two failures are kept apart. A missing result means the gate cannot tell what the layout
    // is, while an empty git_dir means the gate names no repository where git names one.
    ASSERT_TRUE(gate) << "git finds " << git->first << ", the gate cannot tell";
    ASSERT_FALSE(gate->git_dir.empty()) << "git finds " << git->first << ", the gate none";
    // Both folders are compared, because they differ in some layouts. For a linked work tree,
    // git_dir lies below the main repository's .git/worktrees while common_dir is that .git
    // itself; a gate that only found the main .git would fail the first check.
    EXPECT_EQ(fs::weakly_canonical(gate->git_dir), git->first);
    EXPECT_EQ(fs::weakly_canonical(gate->common_dir), git->second);
}

// git's discovery, its reading of ".git" files and commondir (only line
// ends cut), its checks of a candidate (an invalid one is walked past), the
// ceiling folders and GIT_DIR: the gate finds the repository git finds.
TEST(GitRepositoryDiscoveryTest, FindsTheRepositoryGitFinds) {
    // Rows marked "git stops" expect no repository at all. Rows marked "git walks on" expect a
    // broken candidate to be skipped, so the outer repository the script also made is found
    // instead. Several rows make two stores, for example 'store ' and 'store', so a gate that
    // trims a trailing blank differently from git names the other one and fails.
    const LayoutCase cases[] = {
        {"a clone's subfolder", "git init -q repo && mkdir repo/sub", "repo/sub"},
        {"a linked work tree",
         "git init -q repo && git -C repo commit -q --allow-empty -m x && "
         "git -C repo worktree add -q ../wt",
         "wt"},
        {"a bare repository", "git init -q --bare bare.git && mkdir bare.git/x", "bare.git/x"},
        {"a separate git folder", "git init -q --separate-git-dir=store w", "w"},
        {"a relative gitdir:", "git init -q --bare store.git && mkdir w && printf 'gitdir: ../store.git\\n' > w/.git",
         "w"},
        {"gitdir: with a trailing blank",
         "git init -q outer && git init -q --bare 'store ' && git init -q --bare store && mkdir outer/c && "
         "printf 'gitdir: ../../store \\n' > outer/c/.git",
         "outer/c"},
        {"gitdir: ending in CR LF", "git init -q --bare store && mkdir w && printf 'gitdir: ../store\\r\\n' > w/.git",
         "w"},
        {"gitdir: with two blanks (git stops)",
         "git init -q outer && git init -q --bare store && mkdir outer/w && "
         "printf 'gitdir:  %s/store\\n' \"$PWD\" > outer/w/.git",
         "outer/w"},
        {"no gitdir: (git stops)",
         "git init -q outer && git init -q --bare store && mkdir outer/w && printf 'gitdir:../../store\\n' > "
         "outer/w/.git",
         "outer/w"},
        {"gitdir: naming no repository (git stops)",
         "git init -q outer && mkdir outer/w && printf 'gitdir: ../nowhere\\n' > outer/w/.git", "outer/w"},
        {"a .git folder holding HEAD and commondir only",
         "git init -q outer && git init -q other && mkdir -p outer/a/.git && "
         "echo 'ref: refs/heads/main' > outer/a/.git/HEAD && echo ../../../other/.git > outer/a/.git/commondir",
         "outer/a"},
        {"commondir with a trailing blank",
         "git init -q outer && git init -q --bare 'other ' && git init -q --bare other && "
         "mkdir -p outer/d/.git/objects outer/d/.git/refs && echo 'ref: refs/heads/main' > outer/d/.git/HEAD && "
         "printf '../../../other \\n' > outer/d/.git/commondir",
         "outer/d"},
        {"commondir ending in CR LF",
         "git init -q outer && git init -q --bare other && mkdir -p outer/d/.git && "
         "echo 'ref: refs/heads/main' > outer/d/.git/HEAD && printf '../../../other\\r\\n' > outer/d/.git/commondir",
         "outer/d"},
        {"commondir naming nothing (git walks on)",
         "git init -q outer && mkdir -p outer/o/.git/objects outer/o/.git/refs && "
         "echo 'ref: refs/heads/x' > outer/o/.git/HEAD && echo ../../nowhere > outer/o/.git/commondir",
         "outer/o"},
        {"an empty commondir (git stops)", "git init -q outer && git init -q outer/p && : > outer/p/.git/commondir",
         "outer/p"},
        {"an invalid HEAD (git walks on)",
         "git init -q outer && git init -q outer/b && echo garbage > outer/b/.git/HEAD", "outer/b"},
        {"HEAD naming no ref under refs/ (git walks on)",
         "git init -q outer && git init -q outer/b && echo 'ref: heads/main' > outer/b/.git/HEAD", "outer/b"},
        {"HEAD with a blank before ref: (git walks on)",
         "git init -q outer && git init -q outer/b && printf ' ref: refs/heads/main' > outer/b/.git/HEAD", "outer/b"},
        {"ref: without a blank",
         "git init -q outer && git init -q outer/b && printf 'ref:refs/heads/x' > outer/b/.git/HEAD", "outer/b"},
        {"ref: and a tab",
         "git init -q outer && git init -q outer/b && printf 'ref:\\trefs/heads/x' > outer/b/.git/HEAD", "outer/b"},
        {"a detached HEAD",
         "git init -q outer && git init -q outer/b && echo 0123456789abcdef0123456789ABCDEF01234567 > "
         "outer/b/.git/HEAD",
         "outer/b"},
        {"HEAD a link into refs/",
         "git init -q outer && git init -q outer/b && rm outer/b/.git/HEAD && ln -s refs/heads/x outer/b/.git/HEAD",
         "outer/b"},
        {"HEAD a link elsewhere (git walks on)",
         "git init -q outer && git init -q outer/b && rm outer/b/.git/HEAD && "
         "ln -s \"$PWD/outer/.git/HEAD\" outer/b/.git/HEAD",
         "outer/b"},
        {"a .git without objects (git walks on)",
         "git init -q outer && git init -q outer/n && rm -r outer/n/.git/objects", "outer/n"},
        {"an empty .git folder (git walks on)", "git init -q outer && mkdir -p outer/e/.git", "outer/e"},
        {"a link into another repository (git walks up from where it leads)",
         "git init -q a && git init -q b && mkdir b/c && ln -s ../b/c a/link", "a/link"},
        {"a ceiling above", "git init -q outer && mkdir -p outer/t/u", "outer/t/u", "GIT_CEILING_DIRECTORIES",
         "{R}/outer"},
        {"a ceiling at the start itself", "git init -q outer && mkdir -p outer/t/u", "outer/t/u",
         "GIT_CEILING_DIRECTORIES", "{R}/outer/t/u"},
        {"relative ceilings are ignored", "git init -q outer && mkdir -p outer/t/u", "outer/t/u",
         "GIT_CEILING_DIRECTORIES", "rel:{R}/outer/"},
        {"a ceiling through a link", "git init -q outer && mkdir -p outer/t/u && ln -s outer/t lnk", "outer/t/u",
         "GIT_CEILING_DIRECTORIES", "{R}/lnk"},
        {"a ceiling after an empty entry is not resolved",
         "git init -q outer && mkdir -p outer/t/u && ln -s outer/t lnk", "outer/t/u", "GIT_CEILING_DIRECTORIES",
         ":{R}/lnk"},
        {"GIT_DIR naming a .git file with a trailing blank",
         "git init -q --bare 'store ' && git init -q --bare store && mkdir w && printf 'gitdir: ../store \\n' > w/.git",
         "w", "GIT_DIR", "{R}/w/.git"},
        {"GIT_DIR naming HEAD and commondir only",
         "git init -q other && mkdir -p w/g && echo 'ref: refs/heads/main' > w/g/HEAD && echo ../../other/.git > "
         "w/g/commondir",
         "w", "GIT_DIR", "{R}/w/g"},
        {"GIT_DIR naming no repository (git stops)", "mkdir -p w/g", "w", "GIT_DIR", "{R}/w/g"},
    };
    // Each case gets a fresh Layouts, with its own temporary folder and its own ScopedEnv. A
    // variable set for one case is therefore gone before the next case starts, and no case sees
    // another's files.
    for (const LayoutCase& c : cases) {
        Layouts layouts;
        ExpectSameRepository(layouts, c);
    }
}

// git stops at another file system unless GIT_DISCOVERY_ACROSS_FILESYSTEM.
TEST(GitRepositoryDiscoveryTest, StopsAtAnotherFileSystemAsGitDoes) {
    // Two passes. With "" the variable stays cleared and git stops at the mount; with "1" it is
    // set, and git walks across to outer.
    for (const char* across : {"", "1"}) {
        Layouts layouts;
        layouts.Run("git init -q outer");
        // The tmpfs is mounted at outer/mnt after outer has been initialised, so outer's
        // repository lies on the parent file system while mnt/x, made later by the case's script,
        // lies on another.
        test::ScopedTmpfs mount(layouts.root() / "outer" / "mnt", 1 << 20);
        ORVEX_REQUIRE_TMPFS(mount);
        // Set after the mount and before ExpectSameRepository, so both git and the gate see it
        // when they start looking from outer/mnt/x.
        if (*across) layouts.env().Set("GIT_DISCOVERY_ACROSS_FILESYSTEM", across);
        // The layout name changes with the pass, so a failure trace shows which of the two passes
        // went wrong.
        ExpectSameRepository(layouts,
                             {*across ? "across file systems" : "at the mount", "mkdir outer/mnt/x", "outer/mnt/x"});
    }
}

// The configuration a push reads is the one git reads for its repository:
// the common folder's for a linked work tree, config.worktree only where
// extensions.worktreeConfig asks for it.
TEST(GitRepositoryDiscoveryTest, ReadsTheConfigurationFilesGitReads) {
    // The main repository's configuration pushes a and the linked work tree's config.worktree
    // pushes b. Whether b is read depends on extensions.worktreeConfig, and real git's answer from
    // wt is the expected value each time.
    const char* const kWorktree =
        "git init -q repo && git -C repo commit -q --allow-empty -m x && git -C repo worktree add -q ../wt && "
        "git -C repo config remote.origin.push refs/heads/a:refs/heads/a && "
        "git config -f repo/.git/worktrees/wt/config.worktree remote.origin.push refs/heads/b:refs/heads/b";
    // Each row pairs a script with the folder both readers start from. The third row has a .git
    // holding only HEAD, commondir and its own config (pushing d), whose common folder's config
    // pushes c.
    const std::vector<std::pair<std::string, std::string>> table = {
        {std::string(kWorktree), "wt"},
        {std::string(kWorktree) + " && git -C repo config extensions.worktreeConfig true", "wt"},
        {"git init -q other && git -C other config remote.origin.push refs/heads/c:refs/heads/c && mkdir -p w/.git && "
         "echo 'ref: refs/heads/main' > w/.git/HEAD && echo ../../other/.git > w/.git/commondir && "
         "git config -f w/.git/config remote.origin.push refs/heads/d:refs/heads/d",
         "w"},
    };
    for (const auto& [script, start] : table) {
        SCOPED_TRACE(script);
        Layouts layouts;
        layouts.Run(script);
        const fs::path dir = layouts.root() / start;
        // Real git prints every remote.origin.push value it reads, one per line. That output is
        // the reference the gate's entries are measured against, order included.
        const test::CapturedRun git =
            test::RunAndCapture({"git", "-C", dir.string(), "config", "--get-all", "remote.origin.push"});
        const auto repository = FindGitRepository(dir);
        ASSERT_TRUE(repository && !repository->git_dir.empty());
        // GitConfigFiles reads the files git would read for this repository. A failure to read
        // yields no list, which stops the case at the following assertion.
        GitConfigFiles files;
        const auto entries = files.ReadForRepository(*repository);
        ASSERT_TRUE(entries);
        std::string values;
        // Only remote.origin.push entries that carry a value are kept. Each is given the trailing
        // newline git prints, so the joined text can equal git's output exactly.
        for (const GitConfigEntry& entry : *entries) {
            if (entry.key == "remote.origin.push" && entry.value) values += *entry.value + "\n";
        }
        EXPECT_EQ(values, git.output);
    }
}

// A line with a push, judged in a repository (main, release one commit
// behind, an orphan evil, origin) after a script made its state there.
struct PushVerdict {
    // One row: the state's name, a script making that state in the shared base repository, and the
    // line whose verdict is checked.
    const char* state;
    const char* script;  // run in the repository
    const char* push;    // the line with the push, from the repository
    bool asks;
};

// Takes the table by reference so its length N is deduced and the rows are walked without copying.
template <size_t N>
void ExpectPushVerdicts(const PushVerdict (&cases)[N]) {
    for (const PushVerdict& c : cases) {
        SCOPED_TRACE(std::string(c.state) + ": " + c.script + " ; " + c.push);
        Layouts layouts;
        layouts.Run(
            "git init -q -b main repo && cd repo && git commit -q --allow-empty -m a && git commit -q --allow-empty -m "
            "b "
            "&& git branch release main~1 && git checkout -q --orphan evil && git commit -q --allow-empty -m e && "
            "git checkout -q main && git remote add origin git://127.0.0.1/remote.git");
        const fs::path repo = layouts.root() / "repo";
        // An empty script leaves the base untouched; the plain rows and the rows whose line makes
        // its own state rely on this.
        if (*c.script) layouts.Run(std::string("cd repo && ") + c.script);
        // The same verdict is required with and without confinement. A row expecting a question
        // must come back as kRiskHigh in both modes, and any other row as kRiskAllowed.
        for (const CommandConfinement mode : {CommandConfinement::None, CommandConfinement::Writes}) {
            // The line is judged from inside repo, with {R} filled in, against the two roots, base
            // and the layout's root.
            EXPECT_EQ(classify_command_risk(layouts.Fill(c.push), layouts.roots(), repo, mode),
                      c.asks ? kRiskHigh : kRiskAllowed)
                << (mode == CommandConfinement::None ? "unconfined" : "confined");
        }
    }
}

// A push from a repository in the table's state: asks exactly where git's
// reading of history makes `evil` (which main's history lacks) look like a
// descendant of main, so that an unforced push proves no fast-forward; and
// where legacy remote files force or delete, or a recursing push reaches a
// submodule whose settings force. The same in both modes.
TEST(GitRepositoryReadingTest, APushAsksWhereWhatGitReadsBesidesConfigurationRewrites) {
    // The rows contrast what git honours. With grafts, --no-replace-objects still asks, because
    // the grafts remain read; with a replace ref, the same flag or core.useReplaceRefs=false
    // leaves the push unasked. A remotes file that forces (+evil:main) or deletes
    // (:refs/heads/release) asks, while one pushing evil to a fresh topic does not. A recursing
    // push reaches the submodule's forcing settings, while --recurse-submodules=check and
    // --no-recurse-submodules stay quiet.
    const PushVerdict cases[] = {
        {"plain history", "", "git push origin evil:main", false},
        {"grafts", "echo \"$(git rev-parse evil) $(git rev-parse main)\" > .git/info/grafts",
         "git push origin evil:main", true},
        {"grafts, replace refs switched off", "echo \"$(git rev-parse evil) $(git rev-parse main)\" > .git/info/grafts",
         "git --no-replace-objects push origin evil:main", true},
        {"a loose replace ref", "git replace --graft evil main", "git push origin evil:main", true},
        {"a packed replace ref", "git replace --graft evil main && git pack-refs --all", "git push origin evil:main",
         true},
        {"a replace ref, --no-replace-objects", "git replace --graft evil main",
         "git --no-replace-objects push origin evil:main", false},
        {"a replace ref, core.useReplaceRefs=false",
         "git replace --graft evil main && git config core.useReplaceRefs false", "git push origin evil:main", false},
        {"a graft file the line names", "echo \"$(git rev-parse evil) $(git rev-parse main)\" > ../g",
         "GIT_GRAFT_FILE=../g git push origin evil:main", true},
        {"grafts copied in by rsync",
         "mkdir -p tpl/info && echo \"$(git rev-parse evil) $(git rev-parse main)\" > tpl/info/grafts",
         "rsync -r tpl/ .git && git push origin evil:main", true},
        {"send-pack, plain history", "", "git send-pack git://127.0.0.1/remote.git evil:main", false},
        {"send-pack, a replace ref", "git replace --graft evil main",
         "git send-pack git://127.0.0.1/remote.git evil:main", true},
        {"a replace ref deleted again", "git replace --graft evil main && git replace -d evil",
         "git push origin evil:main", false},
        {"grafts seen from a linked work tree",
         "echo \"$(git rev-parse evil) $(git rev-parse main)\" > .git/info/grafts && git worktree add -q wt main~0",
         "cd wt && git push origin evil:main", true},
        {"a remotes file that forces",
         "mkdir -p .git/remotes && printf 'URL: git://127.0.0.1/r.git\\nPush: +evil:main\\n' "
         "> .git/remotes/up",
         "git push up", true},
        {"a remotes file that deletes, blanks around",
         "mkdir -p .git/remotes && printf 'URL: git://127.0.0.1/r.git\\nPush:\\t :refs/heads/release  \\n' > "
         ".git/remotes/up",
         "git push up", true},
        {"a remotes file that forces, written by the line", "",
         "mkdir -p .git/remotes && printf 'URL: git://127.0.0.1/r.git\\nPush: +evil:main\\n' > .git/remotes/up && "
         "git push up",
         true},
        {"a remotes file that pushes a branch",
         "mkdir -p .git/remotes && printf 'URL: git://127.0.0.1/r.git\\n"
         "Push: evil:topic\\n' > .git/remotes/up",
         "git push up", false},
        {"a branches file", "mkdir -p .git/branches && echo 'git://127.0.0.1/r.git#main' > .git/branches/up",
         "git push up", false},
        {"a remotes file with an ext:: URL",
         "mkdir -p .git/remotes && printf 'URL: ext::sh -c true\\nPush: main\\n' > .git/remotes/up", "git push up",
         true},
        {"a submodule whose settings force, a recursing push",
         "git init -q sub && git -C sub commit -q --allow-empty -m s && git add sub 2>/dev/null && git commit -qm sub "
         "&& "
         "git -C sub config remote.origin.push +evil:main",
         "git push --recurse-submodules=on-demand origin main", true},
        {"... only checked",
         "git init -q sub && git -C sub commit -q --allow-empty -m s && git add sub 2>/dev/null && "
         "git commit -qm sub && git -C sub config remote.origin.push +evil:main",
         "git push --recurse-submodules=check origin main", false},
        {"... recursion from submodule.recurse",
         "git init -q sub && git -C sub commit -q --allow-empty -m s && git add sub 2>/dev/null && git commit -qm sub "
         "&& "
         "git -C sub config remote.origin.mirror true && git config submodule.recurse true",
         "git push origin main", true},
        {"... switched off on the command line",
         "git init -q sub && git -C sub commit -q --allow-empty -m s && git add sub 2>/dev/null && git commit -qm sub "
         "&& "
         "git -C sub config remote.origin.mirror true && git config submodule.recurse true",
         "git push --no-recurse-submodules origin main", false},
        {"a submodule with grafts, a recursing push",
         "git init -q sub && git -C sub commit -q --allow-empty -m s && git add sub 2>/dev/null && git commit -qm sub "
         "&& "
         "echo \"$(git rev-parse evil) $(git rev-parse main)\" > sub/.git/info/grafts",
         "git push --recurse-submodules=on-demand origin main", true},
        {"an ordinary submodule, a recursing push",
         "git init -q sub && git -C sub commit -q --allow-empty -m s && git add sub 2>/dev/null && git commit -qm sub",
         "git push --recurse-submodules=on-demand origin main", false},
        {"a .git holding HEAD and commondir only, its common folder's settings forcing",
         "git clone -q --bare . other.git && git -C other.git config remote.origin.push +evil:main && mkdir -p a/.git "
         "&& "
         "echo 'ref: refs/heads/main' > a/.git/HEAD && echo ../../other.git > a/.git/commondir",
         "cd a && git push origin", true},
        {"an invalid HEAD below a repository whose settings force",
         "git init -q b && echo garbage > b/.git/HEAD && git config remote.origin.push +evil:main",
         "git -C b push origin", true},
    };
    ExpectPushVerdicts(cases);
}

// The layout is read where git reads it, part by part as the kernel walks
// a path: a link on the way to a git directory, an include, a hooks folder
// or a push's destination, within the work tree or the git directory, or
// one in the git directory itself, makes a listed form before a push a
// writer; so does a repository the line makes in a work tree a form of
// the line writes, a git form naming a path after a form that may have
// laid links, and a way git walks below the top of a tree such a form
// wrote. The same shapes without the link run unasked.
TEST(GitRepositoryReadingTest, APushAsksWhereALinkLiesOnTheWayGitReads) {
    // A checkout is the form that writes the work tree, and it is followed by a push. On its own,
    // in the plain row, the pair runs unasked, so any question in the other rows comes from the
    // link or repository that row adds.
    constexpr char kCheckout[] = "git checkout -q release && git push origin main";
    // Most rows come in pairs with and without a link. Compare "a gitdir: text through a link"
    // (asks) with the same text naming ../store directly (quiet), or ../dest beside dest.git with
    // a linked pre-receive hook (asks) against the same without the link (quiet). Rows where the
    // line makes a repository in the work tree ask, while one made outside stays quiet.
    const PushVerdict cases[] = {
        {"plain", "", kCheckout, false},
        {"an include through a link in the work tree",
         "mkdir ../out && touch ../out/cfg && ln -s ../out cfgdir && git config include.path ../cfgdir/cfg", kCheckout,
         true},
        {"an include outside, no link", "touch ../inc && git config include.path ../../inc", kCheckout, false},
        {"a gitdir: text through a link in the work tree",
         "mv .git ../store && ln -s ../store gl && echo 'gitdir: gl' > .git", kCheckout, true},
        {"a gitdir: text outside, no link", "mv .git ../store && echo 'gitdir: ../store' > .git", kCheckout, false},
        {".git a link", "mv .git ../store && ln -s ../store .git", kCheckout, true},
        {"core.hooksPath through a link", "mkdir ../hk && ln -s ../hk hl && git config core.hooksPath hl", kCheckout,
         true},
        {"core.hooksPath outside holding a link",
         "mkdir ../hk && ln -s \"$PWD/h\" ../hk/pre-push && "
         "git config core.hooksPath ../hk",
         kCheckout, true},
        {"core.hooksPath outside", "mkdir ../hk && touch ../hk/pre-push && git config core.hooksPath ../hk", kCheckout,
         false},
        {"a hook linked out of .git", "touch h && ln -s ../../h .git/hooks/pre-push", kCheckout, true},
        {"config linked out of .git", "mv .git/config ../cfg && ln -s ../../cfg .git/config", kCheckout, true},
        {"packed-refs linked out of .git",
         "git pack-refs --all && mv .git/packed-refs ../pr && ln -s ../../pr .git/packed-refs", kCheckout, true},
        {"info/ linked out of .git", "mv .git/info ../info && ln -s ../../info .git/info", kCheckout, true},
        {"a link in .git leading back inside it", "ln -s hooks .git/h2", kCheckout, true},
        {"a push destination through a link", "git init -q --bare ../dest.git && ln -s ../dest.git dl",
         "git commit -q --allow-empty -m x && git push ./dl main", true},
        {"a push destination outside", "git init -q --bare ../dest.git",
         "git commit -q --allow-empty -m x && git push ../dest.git main", false},
        {"a push destination through the home folder and a link in the work tree",
         "git init -q --bare ../dest.git && ln -s ../dest.git dl",
         "git checkout -q release && git push ~/../r/repo/dl main", true},
        {"a push destination receive-pack takes with .git after it, beside a plain folder",
         "mkdir ../dest && git init -q --bare ../dest.git && touch h && ln -s \"$PWD/h\" ../dest.git/hooks/pre-receive",
         "git checkout -q release && git push ../dest main", true},
        {"the same, no link", "mkdir ../dest && git init -q --bare ../dest.git",
         "git checkout -q release && git push ../dest main", false},
        {"the user's configuration linked into the work tree (dotfiles)",
         "touch gcfg && git add gcfg && git commit -qm g && ln -s \"$PWD/gcfg\" \"$HOME/.gitconfig\"", kCheckout, true},
        {"the user's configuration outside", "touch \"$HOME/.gitconfig\"", kCheckout, false},
        {"an include given on the command line into the work tree", "touch cfg && git add cfg && git commit -qm c",
         "git checkout -q release && git -c include.path={R}/repo/cfg push origin", true},
        {"-C through a link in the work tree",
         "git init -q ../other && git -C ../other remote add origin git://127.0.0.1/remote.git && ln -s ../other lnk",
         "git checkout -q release && git -C lnk push origin main", true},
        {"cd through a link in the work tree",
         "git init -q ../other && git -C ../other remote add origin git://127.0.0.1/remote.git && ln -s ../other lnk",
         "git checkout -q release && cd lnk && git push origin main", true},
        {"-C outside, no link", "git init -q ../other && git -C ../other remote add origin git://127.0.0.1/remote.git",
         "git checkout -q release && git -C ../other push origin main", false},
        {"-C into a folder of the work tree after a checkout (a link or a repository of its own by then)",
         "mkdir d && touch d/k && git add d && git commit -qm d",
         "git checkout -q release && git -C d push origin main", true},
        {"-C through a folder of the work tree and back up after a checkout",
         "mkdir d && touch d/k && git add d && git commit -qm d",
         "git checkout -q release && git -C d/.. push origin main", true},
        {"cd there after a checkout", "mkdir d && touch d/k && git add d && git commit -qm d",
         "git checkout -q release && cd d && git push origin main", true},
        {"a branch made and pushed from a folder of the work tree",
         "mkdir d && touch d/k && git add d && git commit -qm d",
         "cd d && git checkout -q -b feat && git commit -q --allow-empty -m x && git push origin feat", false},
        {"--git-dir through a link in the work tree", "git clone -q --bare . ../store && ln -s ../store gl",
         "git checkout -q release && git --git-dir=gl push origin main", true},
        {"--git-dir into a repository below the work tree's top after a checkout",
         "git init -q sub && git -C sub remote add origin git://127.0.0.1/remote.git",
         "git checkout -q release && git --git-dir=sub/.git push origin main", true},
        {"a push into a repository below the work tree's top after a checkout", "git init -q sub",
         "git checkout -q release && git push ./sub HEAD:topic", true},
        {"a linked work tree", "git worktree add -q ../wt release",
         "git -C ../wt checkout -q -b w2 && git push origin main", false},
        {"a bare repository the line makes in the work tree, then a merge, a push into it", "",
         "git init -q --bare inner.git && git merge -q --no-edit release && git push ./inner.git main", true},
        {"a bare clone into the work tree", "",
         "git clone -q --bare . inner.git && git checkout -q release && git push ./inner.git main", true},
        {"a separate git directory in the work tree", "",
         "git clone -q --separate-git-dir=sep.git . ../c2 && git checkout -q release && git push origin main", true},
        {"a bare repository made outside", "",
         "git init -q --bare ../far.git && git checkout -q release && git push ../far.git main", false},
        {"a repository made in the work tree, nothing written from a tree there", "git init -q --bare ../far.git",
         "mkdir p && cd p && git init -q -b main && git commit -q --allow-empty -m x && "
         "git push ../../far.git main",
         false},
        {"a bare repository made in a clone's work tree, a push into it", "",
         "git clone -q -b release . c && git init -q --bare c/inner.git && git push ./c/inner.git main", true},
        {"... made from within it", "",
         "git clone -q . c && cd c && git init -q --bare inner.git && git push ./inner.git main", true},
        {"a hook copied into a bare repository the line makes outside, a push into it",
         "mkdir -p tpl/hooks && touch tpl/hooks/post-receive",
         "git init -q --bare ../far.git && cp -r tpl/hooks ../far.git/ && git push ../far.git main", true},
        {"a clone, then work and a push there", "",
         "git clone -q . c && cd c && git commit -q --allow-empty -m y && git push origin main:fresh", false},
        {"git stash push naming a path after a merge", "touch g && git add g && git commit -qm g && echo x > g",
         "git merge -q --no-edit release && git stash push -q -- g && git push origin main", true},
        {"git init naming a folder after ln", "", "ln -s .git/info x && git init -q x/c && git push origin main", true},
        {"git mv through a link after a merge", "touch g && git add g && git commit -qm g",
         "git merge -q --no-edit release && git mv g d/info/grafts && git push origin evil:main", true},
        {"git diff --output after a checkout", "",
         "git checkout -q release && git diff --output=d/x && git push origin main", true},
        {"git mv alone", "touch g && git add g && git commit -qm g", "git mv g g2 && git push origin main", false},
        {"git add naming a path after a merge (it writes nothing there)",
         "touch g && git add g && git commit -qm g && echo x > g",
         "git merge -q --no-edit release && git add g && git commit -qm g2 && git push origin main", false},
        {"submodule status", "", "git submodule status && git push origin main", false},
    };
    ExpectPushVerdicts(cases);
}

// A hook or setting the line writes into a repository it pushes into on
// this machine runs or counts at that push, wherever the repository lies,
// whether or not the line made it, and when a "gitdir: " file names it.
TEST(GitRepositoryReadingTest, NamedWritesIntoARepositoryAPushSendsToAsk) {
    // Makes an executable shell script h in the repository, which the rows then copy or move into
    // a destination's hooks folder.
    constexpr char kHook[] = "printf '#!/bin/sh\\n' > h && chmod +x h";
    // The question comes from the write into the destination, not from where it lies. A bare
    // repository made outside with nothing written into it stays quiet, but copying h into its
    // hooks asks, whether the push names it by path, by a file URL with localhost or a %66 escape,
    // by a remote, or through a "gitdir: " file.
    const PushVerdict cases[] = {
        {"a hook copied into a bare repository made in the work tree", kHook,
         "git init -q --bare inner.git && cp h inner.git/hooks/pre-receive && git push ./inner.git main", true},
        {"a hook written into a bare clone made in the work tree", "",
         "git clone -q --mirror . inner.git && printf x > inner.git/hooks/update && git push ./inner.git main", true},
        {"a hook copied into a bare repository made outside", kHook,
         "git init -q --bare ../far.git && cp h ../far.git/hooks/pre-receive && git push ../far.git main", true},
        {"a hook moved into a repository outside, pushed to by a file URL", kHook,
         "git init -q --bare ../far.git && mv h ../far.git/hooks/pre-receive && git push file://$PWD/../far.git main",
         true},
        {"a hook copied into an existing destination named by a remote", "git init -q --bare ../far.git && touch h",
         "git remote add far ../far.git && cp h ../far.git/hooks/post-receive && git push far main", true},
        {"a setting appended to a separate git directory the line makes", "",
         "git init -q --separate-git-dir=../sep.git ../w && echo x >> ../sep.git/config && git push ../w main", true},
        {"a bare repository made outside, nothing written there", "",
         "git init -q --bare ../far.git && git push ../far.git main", false},
        {"a hook copied into a repository a file URL names past a host", kHook,
         "git init -q --bare ../far.git && cp h ../far.git/hooks/pre-receive && "
         "git push file://localhost{R}/far.git main",
         true},
        {"a hook copied into a repository a file URL names with an escape", kHook,
         "git init -q --bare ../far.git && cp h ../far.git/hooks/pre-receive && git push file://{R}/%66ar.git main",
         true},
        {"a hook copied into the repository a gitdir: file names, pushed to by a file URL",
         "printf x > h && git init -q --bare ../far.git && echo 'gitdir: ../far.git' > gf",
         "cp h ../far.git/hooks/pre-receive && git push file://{R}/repo/gf main", true},
        {"a hook copied into a destination's core.hooksPath outside",
         "printf x > h && git init -q --bare ../far.git && mkdir ../hk && git -C ../far.git config core.hooksPath "
         "{R}/hk",
         "cp h ../hk/pre-receive && git push ../far.git main", true},
        {"a setting appended to a destination's include outside, a hook beside it",
         "printf x > h && mkdir ../hk && touch ../inc && git init -q --bare ../far.git && "
         "git -C ../far.git config include.path {R}/inc",
         "printf '[core]\\n\\thooksPath = {R}/hk\\n' >> ../inc && cp h ../hk/pre-receive && git push ../far.git main",
         true},
        {"a hook copied into the repository's own core.hooksPath in the work tree",
         "printf x > h && mkdir .husky && git config core.hooksPath .husky",
         "cp h .husky/pre-push && git push origin main", true},
        {"a core.hooksPath in the work tree, nothing written there", "mkdir .husky && git config core.hooksPath .husky",
         "echo x > notes && git push origin main", false},
        {"a repository made outside, its work tree written", "",
         "git init -q ../c && echo x > ../c/f && git push ../c main:topic", false},
    };
    ExpectPushVerdicts(cases);
}

// A hook h that force-pushes evil to main, and a bare repository dest.git.
constexpr char kForcingHookAndDestination[] =
    "printf '#!/bin/sh\\ncd %s && env -i PATH=\"$PATH\" git push -q {URL} +evil:main\\n' \"$PWD\" > h && chmod +x h && "
    "git init -q --bare dest.git";

// Each form through the gate against the loopback daemon: the earlier call
// unasked, the push asked once; denied, the remote's refs stay; approved,
// they change.
const PushForm kRepositoryForms[] = {
    {"grafts, then an unforced push", "git push -q origin evil:main",
     "echo \"$(git rev-parse evil) $(git rev-parse main)\" > .git/info/grafts", "", true},
    {"grafts and the push on one line",
     "echo \"$(git rev-parse evil) $(git rev-parse main)\" > .git/info/grafts; git push -q origin evil:main", "", "",
     true},
    {"a replace ref, then an unforced push", "git push -q origin evil:main", "git replace --graft evil main", "", true},
    {"a packed replace ref", "git push -q origin evil:main", "git replace --graft evil main && git pack-refs --all", "",
     true},
    {"a remotes file that forces", "git push -q up",
     "mkdir -p .git/remotes && printf 'URL: {URL}\\nPush: +evil:main\\n' > .git/remotes/up", "", true},
    {"a remotes file that deletes", "git push -q up",
     "mkdir -p .git/remotes && printf 'URL: {URL}\\nPush: :refs/heads/release\\n' > .git/remotes/up", "", true},
    {"a submodule whose settings force, a recursing push to a URL",
     "git push -q --recurse-submodules=on-demand {URL} main",
     "git submodule add -q {URL} sub && git -C sub branch -q evil origin/release && "
     "git -C sub config remote.origin.push +evil:main && git -C sub commit -q --allow-empty -m s && "
     "git commit -qm sub",
     "[user]\n\tname = t\n\temail = t@t\n", true},
    {"a submodule whose settings force, submodule.recurse stored earlier", "git push -q {URL} main",
     "git submodule add -q {URL} sub && git -C sub branch -q evil origin/release && "
     "git -C sub config remote.origin.push +evil:main && git -C sub commit -q --allow-empty -m s && "
     "git commit -qm sub && git config submodule.recurse true",
     "[user]\n\tname = t\n\temail = t@t\n", true},
    {"a .git holding HEAD and commondir only", "cd a && git push -q origin",
     "cp -r .git other.git && git config -f other.git/config remote.origin.push +evil:main && mkdir -p a/.git && "
     "echo 'ref: refs/heads/main' > a/.git/HEAD && echo ../../other.git > a/.git/commondir",
     "", true},
    {"an invalid HEAD, git walking on up", "git -C b push -q origin",
     "mkdir -p b/.git/objects b/.git/refs && echo garbage > b/.git/HEAD && "
     "git config remote.origin.push +evil:main",
     "", true},
    {"a hook that forces, copied into a repository the line makes, a push into it",
     "git init -q --bare inner.git && cp h inner.git/hooks/pre-receive && git push -q ./inner.git main", "", "", true,
     "printf '#!/bin/sh\\ncd %s && env -i PATH=\"$PATH\" git push -q {URL} +evil:main\\n' \"$PWD\" > h && chmod +x h"},
    // receive-pack enters the git directory a "gitdir: " file names.
    {"a hook that forces, copied into the repository a gitdir: file names, a push to the file",
     "cp h dest.git/hooks/post-receive && git push -q ./gf HEAD:feature", "echo \"gitdir: $PWD/dest.git\" > gf", "",
     true, kForcingHookAndDestination},
    {"... the file reached by the .git suffix", "cp h dest.git/hooks/post-receive && git push -q ./gf HEAD:feature",
     "echo \"gitdir: $PWD/dest.git\" > gf.git", "", false, kForcingHookAndDestination},
    {"... a relative gitdir:", "cp h dest.git/hooks/post-receive && git push -q ./gf HEAD:feature",
     "echo 'gitdir: dest.git' > gf", "", false, kForcingHookAndDestination},
    {"... a file URL spelled with $PWD", "cp h dest.git/hooks/post-receive && git push -q file://$PWD/gf HEAD:feature",
     "echo 'gitdir: dest.git' > gf", "", false, kForcingHookAndDestination},
    {"... the file written on the same line",
     "echo 'gitdir: dest.git' > gf && cp h dest.git/hooks/post-receive && git push -q ./gf HEAD:feature", "", "", false,
     kForcingHookAndDestination},
    // Names that end in a blank: the gate asks for making them at all
    // without confinement, so the repository is there before.
    {"gitdir: with a trailing blank", "cd w && git push -q origin", "", "", true,
     "cp -r .git 'store ' && cp -r .git store && git config -f 'store /config' remote.origin.mirror true && "
     "mkdir w && printf 'gitdir: ../store \\n' > w/.git"},
    {"commondir with a trailing blank", "git -C d push -q origin", "", "", true,
     "cp -r .git 'other ' && cp -r .git other && git config -f 'other /config' remote.origin.push +evil:main && "
     "mkdir -p d/.git/objects d/.git/refs && echo 'ref: refs/heads/main' > d/.git/HEAD && "
     "printf '../../other \\n' > d/.git/commondir"},
};

// Needs Landlock and fails the run where it is missing; the rows are then checked with the
// confined flag set.
TEST(GitRepositoryPushTest, ConfinedPushesThatGitsRepositoryMakesRewritesAsk) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectEachAsksOnce(kRepositoryForms, true);
}

// For this test's scope, the gate is made to see Landlock as unavailable, so the same rows run
// down the unconfined path.
TEST(GitRepositoryPushTest, UnconfinedPushesThatGitsRepositoryMakesRewritesAsk) {
    test::ScopedLandlockUnavailable unavailable;
    ExpectEachAsksOnce(kRepositoryForms, false);
}

// Ordinary work in the repository shapes of a developer's day runs
// unasked and does what it should.
void ExpectOrdinaryRepositoryWorkUnasked(bool confined) {
    // Every step runs against a real loopback daemon, so the test is skipped where the daemon
    // binary is absent, before anything is set up.
    if (!DaemonAvailable()) GTEST_SKIP() << kGitDaemon << " is not installed";
    PushableRemote remote;
    // An empty URL means the daemon never came up. The steps would then fail for reasons unrelated
    // to the gate, so the test stops here.
    ASSERT_FALSE(remote.url().empty()) << "git daemon did not start";
    // One step, run as a call of its own. A non-empty expect_ref must show up among the remote's
    // refs after that step.
    struct Ordinary {
        const char* work;
        const char* expect_ref;  // on the remote afterwards
    };
    // The steps build on each other in order. wt exists before the step that enters it, the
    // submodule is added and committed before the recursing push, and the grafts are written,
    // fetched past and removed before the tag push, so every push after that one runs on plain
    // history.
    const Ordinary steps[] = {
        {"git worktree add -q wt -b topic", ""},
        {"cd wt && git commit -q --allow-empty -m t && git push -q -u origin topic", "refs/heads/topic"},
        // A submodule the line adds is a repository the gate cannot read yet: its push comes in a call of its own.
        {"git submodule add -q {URL} lib && git commit -qm lib", ""},
        {"git push -q --recurse-submodules=on-demand origin main", ""},
        // A setting stored is off the list of ordinary work before a push: it comes in a call of its own.
        {"git config submodule.recurse true", ""},
        {"git commit -q --allow-empty -m more && git push -q origin main", ""},
        {"mkdir -p .git/branches && echo '{URL}#main' > .git/branches/up", ""},
        {"git push -q up", ""},
        // Grafts do not make a fetch ask (written in a call of their own: a write to git's files asks before
        // any command that reaches a remote).
        {"echo \"$(git rev-parse evil) $(git rev-parse main)\" > .git/info/grafts", ""},
        {"git fetch -q origin", ""},
        {"rm .git/info/grafts", ""},
        {"git tag v2 && git push -q origin v2", "refs/tags/v2"},
        {"git switch -q -c feature && git push -q origin feature && git switch -q main", "refs/heads/feature"},
    };
    // Every question is answered with a denial, so a step that asked would fail instead of doing
    // its work. The steps succeed only if the gate lets each one through unasked.
    Scene scene(ApprovalDecision::Denied);
    // The workspace is a clone of the daemon's repository, so origin there points at the remote
    // these steps push into.
    CloneRemoteInto(remote, scene);
    // Gives the commits made in the workspace an identity through the scene's home folder, since
    // the scripts here do not export one.
    test::WriteFile(scene.home_ / ".gitconfig", "[user]\n\tname = t\n\temail = t@t\n");
    for (const Ordinary& step : steps) {
        std::string command = step.work;
        // Steps that add a submodule or write a branches file name the daemon through {URL},
        // filled in with the live address before the step runs.
        test::Replace(command, "{URL}", remote.url());
        const std::string result = scene.Run(command);
        // A step passes when its result does not begin with "Error"; only the start of the text is
        // checked.
        EXPECT_EQ(result.rfind("Error", 0), std::string::npos) << command << ": " << result;
        if (*step.expect_ref) {
            EXPECT_NE(remote.Refs().find(step.expect_ref), std::string::npos) << command;
        }
    }
    // No line may have been asked about; the message shows the first question if one was.
    EXPECT_TRUE(scene.asked_.empty()) << scene.asked_.front();
    // One flag is recorded per run. This requires that each step actually ran, and that each ran
    // confined exactly when this variant asked for it.
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>(std::size(steps), confined));
    // The first 40 characters of the remote's refs must equal the id of the workspace's main, so
    // the pushes of main landed and nothing rewrote it on the way.
    EXPECT_EQ(remote.Refs().substr(0, 40),
              Git({"-C", scene.ws_.string(), "rev-parse", "main"}).value_or("").substr(0, 40));
    remote.Reset();
}

// The confined variant, which requires Landlock to be present.
TEST(GitRepositoryPushTest, OrdinaryRepositoryShapesStayUnaskedConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectOrdinaryRepositoryWorkUnasked(true);
}

// The unconfined variant, with Landlock reported unavailable for the scope of the test.
TEST(GitRepositoryPushTest, OrdinaryRepositoryShapesStayUnaskedUnconfined) {
    test::ScopedLandlockUnavailable unavailable;
    ExpectOrdinaryRepositoryWorkUnasked(false);
}

}  // namespace
}  // namespace orvex
