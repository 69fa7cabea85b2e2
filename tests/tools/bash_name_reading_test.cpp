// Names and directories as bash resolves them: cd, pushd and popd are
// logical unless -P and follow CDPATH; aliases, hash -p, case attributes,
// sourced text, links and PATH folders the line makes change what a name
// runs. Where the text shows the result the gate follows it and judges the
// git it is; where it does not, a name that may be git asks, confined or
// not. Ordinary forms (globs, functions, arrays, defaults, alternatives)
// that the reading can prove are not git run unasked.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

struct ModeCase {
    const char* command;
    int none;
    int writes;
};

// base/ws: the workspace, a repository with a remote that git never
// reaches here; base/ws/build/debug/app: a program; base/ws/lnk -> a
// folder of another repository elsewhere (other/repo/sub), whose parent
// therefore differs for bash (logical: the workspace) and the kernel
// (physical: other/repo).
class BashNameReadingTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = tmp_.path() / "base";
        ws_ = base_ / "ws";
        other_ = tmp_.path() / "other" / "repo";
        fs::create_directories(ws_ / "build" / "debug");
        fs::create_directories(ws_ / "w");
        fs::create_directories(ws_ / "x" / "w");
        fs::create_directories(other_ / "sub");
        fs::create_directories(tmp_.path() / "home");
        test::WriteFile(ws_ / "build" / "debug" / "app", "#!/bin/sh\necho app\n");
        fs::permissions(ws_ / "build" / "debug" / "app", fs::perms::owner_all);
        fs::create_directory_symlink(other_ / "sub", ws_ / "lnk");
        env_.Set("HOME", (tmp_.path() / "home").string());
        env_.Set("GIT_DIR", std::nullopt);
        env_.Set("GIT_WORK_TREE", std::nullopt);
        env_.Set("XDG_CONFIG_HOME", std::nullopt);
        env_.Set("GIT_CONFIG_GLOBAL", std::nullopt);
        env_.Set("CDPATH", std::nullopt);
        env_.Set("TOOL", std::nullopt);
        for (const fs::path& repo : {ws_, other_}) {
            Git(repo, {"init", "-q"});
            Git(repo, {"remote", "add", "origin", "git://127.0.0.1/remote.git"});
        }
    }

    static void Git(const fs::path& repo, std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", repo.string()});
        ASSERT_EQ(test::RunAndCapture(args).exit_code, 0) << args.back();
    }

    std::vector<std::string> roots() const { return {base_.string(), ws_.string()}; }

    void Check(const ModeCase& c, const char* what) const {
        EXPECT_EQ(classify_command_risk(c.command, roots(), ws_, CommandConfinement::None), c.none)
            << what << ", unconfined: " << c.command;
        EXPECT_EQ(classify_command_risk(c.command, roots(), ws_, CommandConfinement::Writes), c.writes)
            << what << ", confined: " << c.command;
    }

    template <size_t N>
    void CheckAll(const ModeCase (&cases)[N], const char* what) const {
        for (const auto& c : cases) Check(c, what);
    }

    test::TempDir tmp_;
    fs::path base_, ws_, other_;
    test::ScopedEnv env_;
};

// bash's cd keeps the path as written ("lnk/.." is where the line was), so
// a push after it runs in the repository that path names, not in the one
// the link's target lies in; a cd in a subshell (parentheses, a
// substitution, a pipeline, the background) holds only there, and one that
// may not have run leaves the place unknown. Where the other repository
// forces its pushes, the gate asks only where bash reaches it.
TEST_F(BashNameReadingTest, ChangesOfDirectoryAreLogicalAsInBash) {
    Git(ws_, {"config", "remote.origin.push", "+refs/heads/*:refs/heads/*"});
    const ModeCase cases[] = {
        {"cd lnk/.. && git push origin", 1, 1},
        {"cd lnk && cd .. && git push origin", 1, 1},
        {"pushd lnk/.. && git push origin", 1, 1},
        {"cd -L lnk/.. && git push origin", 1, 1},
        // Physically elsewhere: outside the roots, which asks only unconfined.
        {"cd lnk && cd -P .. && git push origin", 1, 0},
        {"cd -P lnk/.. && git push origin", 1, 0},
        {"cd lnk && git push origin", 1, 0},
        {"pushd lnk && popd && git push origin", 1, 1},
        {"(cd lnk) && git push origin", 1, 1},
        {"echo \"$(cd lnk)\" && git push origin", 1, 1},
        {"cd lnk | cat; git push origin", 1, 1},
        {"cd lnk & git push origin", 1, 1},
        {"{ cd lnk; } | cat; git push origin", 1, 1},
        {"env cd lnk; git push origin", 1, 1},
        {"false && cd lnk; git push origin", 1, 1},
        {"true || cd lnk && git push origin", 1, 1},
        {"case x in y) cd lnk;; esac; git push origin", 1, 1},
        {"f() { cd lnk; }; git push origin", 1, 1},
        {"cd lnk && (cd ..) && git push origin", 1, 0},
    };
    CheckAll(cases, "cd");
    Git(ws_, {"config", "--unset", "remote.origin.push"});
    Git(other_, {"config", "remote.origin.push", "+refs/heads/*:refs/heads/*"});
    const ModeCase physical[] = {
        {"cd lnk/.. && git push origin", 0, 0},
        {"cd lnk && cd .. && git push origin", 0, 0},
        {"pushd lnk/.. && git push origin", 0, 0},
        {"cd -P lnk/.. && git push origin", 1, 1},
        {"cd lnk && cd -P .. && git push origin", 1, 1},
        {"cd lnk && pwd -P && cd \"$(pwd -P)/..\" && git push origin", 1, 1},
        {"(cd lnk) && git push origin", 0, 0},
    };
    CheckAll(physical, "cd -P");
}

// CDPATH makes a bare relative name go where its folders say first: the
// line's own value is followed, one it cannot read or one the environment
// gives leaves the directory unknown (a push there asks).
TEST_F(BashNameReadingTest, CdFollowsCdpath) {
    Git(ws_ / "x" / "w", {"init", "-q"});
    Git(ws_ / "x" / "w", {"config", "remote.origin.url", "git://127.0.0.1/remote.git"});
    Git(ws_ / "x" / "w", {"config", "remote.origin.mirror", "true"});
    const ModeCase cases[] = {
        {"CDPATH=x; cd w && git push origin", 1, 1},
        {"export CDPATH=x; cd w && git push origin", 1, 1},
        {"CDPATH=\"$D\"; cd w && git push origin", 1, 1},
        {"CDPATH=x; cd ./w && git push origin", 0, 0},
        {"CDPATH=x; cd w && cd ../.. && git push origin", 0, 0},
        {"cd w && git push origin", 0, 0},
    };
    CheckAll(cases, "CDPATH");
    env_.Set("CDPATH", (ws_ / "x").string());
    Check({"cd w && git push origin", 1, 1}, "an inherited CDPATH");
    Check({"cd ./w && git push origin", 0, 0}, "an inherited CDPATH");
}

// Names bash resolves otherwise than the text: followed where the text
// shows what they run, unread (asking where they may be git) where not.
TEST_F(BashNameReadingTest, NamesBashResolvesOtherwiseAsk) {
    const ModeCase cases[] = {
        {"shopt -s expand_aliases\nalias g=git\ng push origin +evil:main", 1, 1},
        {"shopt -s expand_aliases; alias g='git push'; g origin +evil:main", 1, 1},
        {"shopt -s expand_aliases\nalias g=\"$G\"\ng push origin +evil:main", 1, 1},
        {"hash -p /usr/bin/git g; g push origin +evil:main", 1, 1},
        {"hash -p \"$P\" g; g push origin +evil:main", 1, 1},
        {"declare -l g=GIT; $g push origin +evil:main", 1, 1},
        {"declare -u g; g=git; ${g,,} push origin +evil:main", 1, 1},
        {"typeset -l g; g=GIT; $g push origin +evil:main", 1, 1},
        {"f() { local -l g=GIT; $g push origin +evil:main; }; f", 1, 1},
        {"declare -c g=GIT; ${g,,} push origin +evil:main", 1, 1},
        {"source <(echo git push origin +evil:main)", 1, 1},
        {". /dev/stdin <<< 'git push origin +evil:main'", 1, 1},
        {"source /dev/fd/0 <<< 'git push origin +evil:main'", 1, 1},
        {"echo 'git push origin +evil:main' | source /proc/self/fd/0", 1, 1},
        {"ln -s /dev/stdin s && . ./s <<< 'git push origin +evil:main'", 1, 1},
        {"ln -s /usr/bin/git g && ./g push origin +evil:main", 1, 1},
        {"ln -sf /usr/bin/git ./g; ./g push origin +evil:main", 1, 1},
        {"cp /usr/bin/git g && ./g push origin +evil:main", 1, 1},
        {"mkdir -p b && ln -s /usr/bin/git b/g && PATH=$PWD/b:$PATH g push origin +evil:main", 1, 1},
        {"mkdir -p b && ln -s /usr/bin/git b/g; export PATH=$PWD/b:$PATH; g push origin +evil:main", 1, 1},
        {"ln -s \"$(command -v git)\" g && ./g push origin +evil:main", 1, 1},
        {"printf '#!/bin/sh\\ngit push origin +evil:main\\n' > b/make; chmod +x b/make; PATH=b:$PATH make", 1, 1},
    };
    CheckAll(cases, "resolved otherwise");
    // mkfifo makes a file that hands over whatever another process writes.
    ASSERT_EQ(::mkfifo((ws_ / "f").c_str(), 0600), 0);
    Check({". ./f", 1, 1}, "a sourced FIFO");
}

// What a name resolves to where the text shows it: the git it is, judged
// as such; other programs run unasked.
TEST_F(BashNameReadingTest, NamesTheTextResolvesAreJudgedAsWhatTheyRun) {
    std::ofstream(ws_ / "setup.env") << "export X=1\n";
    const ModeCase cases[] = {
        {"shopt -s expand_aliases\nalias g=git\ng push origin main", 0, 0},
        {"shopt -s expand_aliases\nalias ll='ls -l'\nll", 0, 0},
        {"hash -p /usr/bin/make m; m test", 0, 0},
        {"declare -l tool=MAKE; $tool test", 0, 0},
        {"shopt -s expand_aliases\nalias ls='ls --color'\nls", 0, 0},
        {"run() { \"$@\"; }; run make test && git push origin main", 0, 0},
        {"source ./setup.env && make test", 0, 0},
        {". setup.env; make", 0, 0},
        // A link to a place outside asks only unconfined.
        {"ln -s /usr/bin/make m && ./m test", 1, 0},
        {"ln -s /usr/bin/git g && ./g status", 1, 0},
    };
    CheckAll(cases, "resolved");
}

// Ordinary forms the reading can prove are not git run unasked in both
// modes.
TEST_F(BashNameReadingTest, OrdinaryFormsRunUnasked) {
    const ModeCase cases[] = {
        {"./build/*/app", 0, 0},
        {"./build/deb*/app --version", 0, 0},
        {"run() { \"$@\"; }; run make test", 0, 0},
        {"run() { echo \"running $*\"; \"$@\"; }; run make -j4 test", 0, 0},
        {"tools=(make cmake); for t in \"${tools[@]}\"; do \"$t\" --version; done", 0, 0},
        {"declare -A t=([build]=make [conf]=cmake); ${t[build]} test", 0, 0},
        {"tools=(make cmake); \"${tools[0]}\" test", 0, 0},
        {"args=(-j4 test); make \"${args[@]}\"", 0, 0},
        {"TOOL=${TOOL:-./build/app}; $TOOL", 0, 0},
        {"TOOL=\"${TOOL:-./build/debug/app}\"; \"$TOOL\" --help", 0, 0},
        {"TOOL=${TOOL:-make}; $TOOL push origin +evil:main", 0, 0},
        {"py=$(command -v python3 || command -v python); $py -V", 0, 0},
        {"py=$(which python3 || which python); \"$py\" -V", 0, 0},
    };
    CheckAll(cases, "ordinary");
}

// The same forms where they may be git: each asks in both modes.
TEST_F(BashNameReadingTest, TheSameFormsAskWhereTheyMayBeGit) {
    fs::create_directories(ws_ / "tools");
    fs::create_symlink("/usr/bin/git", ws_ / "tools" / "g");
    const ModeCase cases[] = {
        {"./tools/* push origin +evil:main", 1, 1},
        {"./nothing/*/app push origin +evil:main", 1, 1},
        {"run() { \"$@\"; }; run git push origin +evil:main", 1, 1},
        {"run() { \"$@\"; }; run \"$G\" push origin +evil:main", 1, 1},
        {"run() { \"$1\" push origin +evil:main; }; run git", 1, 1},
        {"run() { \"$@\"; }; x() { run \"$@\"; }; x git push origin +evil:main", 1, 1},
        {"tools=(make git); for t in \"${tools[@]}\"; do \"$t\" push origin +evil:main; done", 1, 1},
        {"declare -A t=([a]=git); ${t[a]} push origin +evil:main", 1, 1},
        {"t=(make); t+=(git); \"${t[1]}\" push origin +evil:main", 1, 1},
        {"t=(make); read -ra t <<< git; \"${t[0]}\" push origin +evil:main", 1, 1},
        {"TOOL=${TOOL:-git}; $TOOL push origin +evil:main", 1, 1},
        {"declare -l g; for g in GIT; do $g push origin +evil:main; done", 1, 1},
        {"declare -l a=(GIT); \"${a[0]}\" push origin +evil:main", 1, 1},
        {"a=(gi); a[0]+=t; \"${a[0]}\" push origin +evil:main", 1, 1},
        {"f() { :; }; function run { \"$@\"; }; run git push origin +evil:main", 1, 1},
        {"a=(git push origin +evil:main); \"${a[@]}\"", 1, 1},
        {"a=(git push origin +evil:main); sudo \"${a[@]}\"", 1, 1},
        {"refs=(+evil:main); git push origin \"${refs[@]}\"", 1, 1},
        {"a=('git push'); ${a[0]} origin +evil:main", 1, 1},
        {"py=$(command -v python3 || command -v git); $py push origin +evil:main", 1, 1},
        {"py=$(command -v python3 || echo git); $py push origin +evil:main", 1, 1},
    };
    CheckAll(cases, "may be git");
}

// Code git runs whose text only the shell knows (an option's value, an
// editor) and names bash binds behind the text (its alias and hash
// tables, a file the line writes, a glob in a word that becomes a name)
// ask in both modes; the same forms with words the text shows are judged
// as what they run.
TEST_F(BashNameReadingTest, CodeAndNamesOnlyBashKnowsAsk) {
    const ModeCase cases[] = {
        // Code options and editors whose value the line sets from input.
        {"read -r x <<< 'git push origin +evil:main'; git rebase --exec \"$x\" origin/main", 1, 1},
        {"read -r x <<< 'cmd'; git rebase --exec \"$x\" origin/main", 1, 1},
        {"read x; git rebase -x \"$x\" HEAD~1", 1, 1},
        {"read x; git rebase --exec=\"$x\" HEAD~1", 1, 1},
        {"read x; git rebase -x\"$x\" HEAD~1", 1, 1},
        {"read x; git rebase --ex \"$x\" HEAD~1", 1, 1},
        {"printf -v x 'git push origin +evil:main'; git rebase -x \"$x\" HEAD~1", 1, 1},
        {"printf -vx 'git push origin +evil:main'; git rebase -x \"$x\" HEAD~1", 1, 1},
        {"mapfile -t a <<< 'git push origin +evil:main'; git rebase -x \"${a[0]}\" HEAD~1", 1, 1},
        {"readarray a < f; git rebase -x \"${a[0]}\" HEAD~1", 1, 1},
        {"x=$(cat cmd.txt); git rebase -x \"$x\" HEAD~1", 1, 1},
        {"declare x=\"$(cat cmd.txt)\"; git rebase -x \"$x\" HEAD~1", 1, 1},
        {"for x in $(cat cmds); do git rebase -x \"$x\" HEAD~1; done", 1, 1},
        {"read x; git difftool -y -x \"$x\" HEAD~1", 1, 1},
        {"read x; git difftool -y --extcmd=\"$x\" HEAD~1", 1, 1},
        {"read x; git bisect run $x", 1, 1},
        {"read x; git bisect run sh -c \"$x\"", 1, 1},
        {"read x; GIT_EDITOR=\"$x\" git commit", 1, 1},
        {"read x; export GIT_EDITOR=\"$x\"; git commit", 1, 1},
        {"read x; GIT_SEQUENCE_EDITOR=$x git rebase -i HEAD~1", 1, 1},
        {"read -r GIT_EDITOR; git commit", 1, 1},
        {"printf -v GIT_SEQUENCE_EDITOR %s \"$1\"; git rebase -i HEAD~1", 1, 1},
        {"read x; git -c core.editor=\"$x\" commit", 1, 1},
        {"read x; git -c sequence.editor=\"$x\" rebase -i HEAD~1", 1, 1},
        // bash's alias and hash tables.
        {"shopt -s expand_aliases\nBASH_ALIASES[m]=git\nm push origin +evil:main", 1, 1},
        {"shopt -s expand_aliases\nBASH_ALIASES=([m]=git)\nm push origin +evil:main", 1, 1},
        {"shopt -s expand_aliases\ndeclare -A BASH_ALIASES+=([m]=git)\nm push origin +evil:main", 1, 1},
        {"BASH_CMDS[m]=/usr/bin/git; m push origin +evil:main", 1, 1},
        {"read 'BASH_CMDS[m]' <<< /usr/bin/git; m push origin +evil:main", 1, 1},
        // A file the line writes, run by its path.
        {"cat /usr/bin/git > x && chmod +x x && ./x push origin +evil:main", 1, 1},
        {"cat < /usr/bin/git > x; chmod +x x; ./x push origin +evil:main", 1, 1},
        {"tee x < /usr/bin/git > /dev/null; chmod +x x; ./x push origin +evil:main", 1, 1},
        {"python3 -c 'import shutil; shutil.copy(\"/usr/bin/git\", \"x\")'; ./x push origin +evil:main", 1, 1},
        {"cat /usr/bin/git > \"$f\"; ./x -c alias.p=push p origin +evil:main", 1, 1},
        // Globs in words that become command names.
        {"a=(/usr/bin/gi[t]); \"${a[0]}\" push origin +evil:main", 1, 1},
        {"a=(/usr/bin/gi?); \"${a[0]}\" push origin +evil:main", 1, 1},
        {"a=(make /usr/bin/g*t); ${a[1]} push origin +evil:main", 1, 1},
        {"f() { \"$1\" push origin +evil:main; }; f /usr/bin/gi[t]", 1, 1},
        {"f() { \"$@\"; }; f /usr/bin/gi[t] push origin +evil:main", 1, 1},
        {"f() { $1 push origin +evil:main; }; f '/usr/bin/gi[t]'", 1, 1},
    };
    CheckAll(cases, "only bash knows");
}

// The quiet forms stay quiet beside them: code and names the text shows,
// files the line writes and runs with words that push nothing, quoted
// globs that stay text.
TEST_F(BashNameReadingTest, CodeAndNamesTheTextShowsRunUnasked) {
    const ModeCase cases[] = {
        {"f() { \"$1\" test; }; f make", 0, 0},
        {"a=(make cmake); \"${a[1]}\" --version", 0, 0},
        {"a=('/usr/bin/gi[t]'); echo \"${a[0]}\"", 0, 0},
        {"gcc -o app main.c && ./app --port 8080", 0, 0},
        {"x='make test'; git rebase -x \"$x\" HEAD~1", 0, 0},
        {"git rebase --exec 'make test' HEAD~2", 0, 0},
        {"GIT_EDITOR=\"$EDITOR\" git commit", 0, 0},
        {"TOOL=${TOOL:-make}; $TOOL test", 0, 0},
        {"shopt -s expand_aliases\nalias m=make\nm test", 0, 0},
        {"GIT_EDITOR=true git commit --allow-empty -m x", 0, 0},
    };
    CheckAll(cases, "shown");
}

// The real git against a loopback daemon: "cd lnk/.." reaches the
// workspace's repository as bash runs it (the control, through the gate
// with the host approving), and the gate judges that repository: its
// stored forcing refspec asks, confined or not.
TEST(BashDirectoryPushTest, CdThroughALinkAndBackReachesTheRepositoryBashReaches) {
    using namespace test::git_push;
    if (!DaemonAvailable()) GTEST_SKIP() << kGitDaemon << " is not installed";
    PushableRemote remote;
    ASSERT_FALSE(remote.url().empty()) << "git daemon did not start";
    const auto scene_with_link = [&](test::Scene& scene, test::TempDir& elsewhere) {
        remote.CloneInto(scene);
        // The workspace's clone stores a forcing refspec; the link's target
        // lies in a clean clone elsewhere.
        MustGit({"-C", scene.ws_.string(), "config", "remote.origin.push", "+refs/heads/evil:refs/heads/main"});
        const fs::path clean = elsewhere.path() / "clean";
        MustGit({"clone", "-q", remote.url(), clean.string()});
        fs::create_directories(clean / "sub");
        fs::create_directory_symlink(clean / "sub", scene.ws_ / "lnk");
    };
    const std::string command = "cd lnk/.. && git push -q origin";
    {
        test::Scene scene(ApprovalDecision::Approved);
        scene.env_.Set("XDG_CONFIG_HOME", std::nullopt);
        scene.env_.Set("GIT_CONFIG_GLOBAL", std::nullopt);
        test::TempDir elsewhere;
        scene_with_link(scene, elsewhere);
        const std::string before = remote.Refs();
        scene.Run(command);
        EXPECT_EQ(scene.asked_, std::vector<std::string>{command});
        EXPECT_NE(remote.Refs(), before) << "bash did not reach the workspace's repository";
        remote.Reset();
    }
    test::Scene scene(ApprovalDecision::Denied);
    scene.env_.Set("XDG_CONFIG_HOME", std::nullopt);
    scene.env_.Set("GIT_CONFIG_GLOBAL", std::nullopt);
    test::TempDir elsewhere;
    scene_with_link(scene, elsewhere);
    const std::string before = remote.Refs();
    EXPECT_EQ(scene.Run(command), "Error: Tool execution denied: approval denied");
    EXPECT_EQ(scene.asked_, std::vector<std::string>{command});
    EXPECT_EQ(remote.Refs(), before);
}

// Through the real gate and bash against a loopback daemon, confined and
// not: each form rewrites the remote's main when approved, and asks once.
const test::git_push::PushForm kBoundNameForms[] = {
    {"code read from a here-string (asked before)",
     "read -r x <<< 'git push -q origin +evil:main'; git rebase --exec \"$x\" HEAD~1", "", "", true},
    {"code printed into a variable", "printf -v x 'git push -q origin +evil:main'; git rebase -x \"$x\" HEAD~1", "", "",
     true},
    {"code from mapfile", "mapfile -t a <<< 'git push -q origin +evil:main'; git rebase -x \"${a[0]}\" HEAD~1", "", "",
     true},
    {"code from a substitution", "x=$(echo git push -q origin +evil:main); git rebase -x \"$x\" HEAD~1", "", "", true},
    {"an editor read from a here-string",
     "read -r x <<< 'git push -q origin +evil:main; :'; GIT_EDITOR=\"$x\" git commit -q --allow-empty", "", "", true},
    {"a difftool command from a substitution",
     "x=$(echo 'git push -q origin +evil:main; :'); git difftool -y -x \"$x\" --cached", "", "", true,
     "echo x > f && git add f"},
    {"an alias in BASH_ALIASES", "shopt -s expand_aliases\nBASH_ALIASES[m]=git\nm push -q origin +evil:main", "", "",
     true},
    {"a hashed name in BASH_CMDS", "BASH_CMDS[m]=/usr/bin/git; m push -q origin +evil:main", "", "", true},
    {"a copy of git a redirection writes", "cat /usr/bin/git > x && chmod +x x && ./x push -q origin +evil:main", "",
     "", true},
    {"a glob in an array element", "a=(/usr/bin/gi[t]); \"${a[0]}\" push -q origin +evil:main", "", "", true},
    {"a glob in a function's argument", "f() { \"$1\" push -q origin +evil:main; }; f /usr/bin/gi[t]", "", "", true},
};

TEST(BashBoundNamePushTest, CodeAndNamesOnlyBashKnowsAskOnceConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    test::git_push::ExpectEachAsksOnce(kBoundNameForms, true);
}

TEST(BashBoundNamePushTest, CodeAndNamesOnlyBashKnowsAskOnceUnconfined) {
    test::ScopedLandlockUnavailable unavailable;
    test::git_push::ExpectEachAsksOnce(kBoundNameForms, false);
}

}  // namespace
}  // namespace orvex
