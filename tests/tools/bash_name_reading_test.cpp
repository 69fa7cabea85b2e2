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
// the link's target lies in. Where the other repository forces its pushes,
// the gate asks only where bash reaches it.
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

}  // namespace
}  // namespace orvex
