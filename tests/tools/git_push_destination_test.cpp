// Where a push goes, read as git resolves it, and git under its other
// names, through the real gate and shell against a git daemon on loopback.
// A push into this machine (here, into the workspace's own .git: a replace
// ref under which main's history looks like evil's) reached through
// pushInsteadOf, insteadOf (an empty prefix too), a pushurl,
// remote.pushDefault or a branch's pushRemote, given on the line, through
// GIT_CONFIG_*, stored by git config or in the files, or to a destination
// only the shell knows, makes the plain push after it ask; so does a push
// run as git-push, git-send-pack or $(git --exec-path)/git-push. So does
// one whose destination git reads otherwise than a quick reading would: a
// remote named "*" or by an absolute path, a clone the line reaches with
// -C or --git-dir, the upstream of a branch made from a remote-tracking
// ref. Denied, the remote's main stays; approved, it is rewritten (the
// form is real). Ordinary pushes with ordinary settings (a pushurl to the
// same remote, a pushDefault naming origin) run unasked.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_capture.h"
#include "support/landlock_required.h"
#include "tools/git_push_fixture.h"

namespace orvex {
namespace {

using test::Scene;
using namespace test::git_push;

// A branch r/<evil's id> on a commit with evil's tree and main as its
// parent: pushed to refs/replace/*, it makes evil look like main's
// descendant, so that an unforced push of evil to main goes through.
constexpr char kGraftBranch[] =
    "git branch \"r/$(git rev-parse evil)\" \"$(git commit-tree 'evil^{tree}' -p main -m graft)\"";
// The same, with a remote "mine" whose URL is the daemon's under another
// name, for settings that rewrite only that one.
constexpr char kGraftBranchAndMine[] =
    "git branch \"r/$(git rev-parse evil)\" \"$(git commit-tree 'evil^{tree}' -p main -m graft)\" && "
    "git remote add mine {URL}/mine";
// The same, with a remote "mine" on another host ("h:x", as scp writes
// it) and a path "away/h:x" that leads to the workspace's own repository.
constexpr char kGraftBranchAndAway[] =
    "git branch \"r/$(git rev-parse evil)\" \"$(git commit-tree 'evil^{tree}' -p main -m graft)\" && "
    "git remote add mine h:x && mkdir away && ln -s \"$PWD/.git\" away/h:x";

const PushForm kDestinationForms[] = {
    {"pushInsteadOf given with -c",
     "git -c url..git.pushInsteadOf={URL} push -q origin 'refs/heads/r/*:refs/replace/*' && "
     "git push -q origin evil:main",
     "", "", true, kGraftBranch},
    {"insteadOf given with -c",
     "git -c url..git.insteadOf={URL} push -q origin 'refs/heads/r/*:refs/replace/*' && git push -q origin evil:main",
     "", "", true, kGraftBranch},
    {"a pushurl given with -c",
     "git -c remote.origin.pushurl=.git push -q origin 'refs/heads/r/*:refs/replace/*' && git push -q origin evil:main",
     "", "", true, kGraftBranch},
    {"remote.pushDefault given with -c",
     "git -c remote.pushDefault=here -c remote.here.url=.git -c 'remote.here.push=refs/heads/r/*:refs/replace/*' "
     "push -q && git push -q origin evil:main",
     "", "", true, kGraftBranch},
    {"a pushurl given through GIT_CONFIG_*",
     "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=remote.origin.pushurl GIT_CONFIG_VALUE_0=.git "
     "git push -q origin 'refs/heads/r/*:refs/replace/*' && git push -q origin evil:main",
     "", "", true, kGraftBranch},
    {"pushInsteadOf stored by git config on the line",
     "git config url..git.pushInsteadOf {URL}/mine && git push -q mine 'refs/heads/r/*:refs/replace/*' && "
     "git push -q origin evil:main",
     "", "", true, kGraftBranchAndMine},
    {"pushInsteadOf in the repository's configuration",
     "git push -q mine 'refs/heads/r/*:refs/replace/*' && git push -q origin evil:main", "", "", true,
     "git branch \"r/$(git rev-parse evil)\" \"$(git commit-tree 'evil^{tree}' -p main -m graft)\" && "
     "git remote add mine {URL}/mine && git config url..git.pushInsteadOf {URL}/mine"},
    {"a branch's pushRemote in the repository's configuration", "git push -q && git push -q origin evil:main", "", "",
     true,
     "git branch \"r/$(git rev-parse evil)\" \"$(git commit-tree 'evil^{tree}' -p main -m graft)\" && "
     "git config remote.here.url .git && git config remote.here.push 'refs/heads/r/*:refs/replace/*' && "
     "git config branch.main.pushRemote here"},
    // An empty prefix matches every URL, as git's longest-prefix match
    // takes one of length 0: "h:x" behind "away/" is a path to the
    // workspace's own repository.
    {"an empty pushInsteadOf prefix given with -c",
     "git -c url.away/.pushInsteadOf= push -q mine 'refs/heads/r/*:refs/replace/*' && git push -q origin evil:main", "",
     "", true, kGraftBranchAndAway},
    {"an empty insteadOf prefix given through GIT_CONFIG_*",
     "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=url.away/.insteadOf GIT_CONFIG_VALUE_0= "
     "git push -q mine 'refs/heads/r/*:refs/replace/*' && git push -q origin evil:main",
     "", "", true, kGraftBranchAndAway},
    {"a destination only the shell knows",
     "r=$(cat name); git push -q \"$r\" 'refs/heads/r/*:refs/replace/*' && git push -q origin evil:main", "", "", true,
     "git branch \"r/$(git rev-parse evil)\" \"$(git commit-tree 'evil^{tree}' -p main -m graft)\" && "
     "echo .git > name"},
};

// A remote "mine" that is the workspace's own repository, with
// remote-tracking refs mine/main and mine/guess and a push refspec that
// writes replace refs: a branch that tracks it sends them there.
constexpr char kTrackedMine[] =
    "git branch \"r/$(git rev-parse evil)\" \"$(git commit-tree 'evil^{tree}' -p main -m graft)\" && "
    "git config remote.mine.url .git && git config remote.mine.fetch '+refs/heads/*:refs/remotes/mine/*' && "
    "git config remote.mine.push 'refs/heads/r/*:refs/replace/*' && git update-ref refs/remotes/mine/main main && "
    "git update-ref refs/remotes/mine/guess main";

// Destinations read as git reads them: "*" names a remote of that name, no wildcard;
// a remote named by an absolute path has no settings; a repository the
// line clones is the same however the line reaches it; and a branch made
// from a remote-tracking ref pushes to that ref's remote.
const PushForm kMisreadForms[] = {
    {"remote.*.pushurl given with -c",
     "git -c 'remote.*.pushurl={URL}' push -q here 'refs/heads/r/*:refs/replace/*' && git push -q origin evil:main", "",
     "", true,
     "git config remote.here.url .git && "
     "git branch \"r/$(git rev-parse evil)\" \"$(git commit-tree 'evil^{tree}' -p main -m graft)\""},
    {"settings of a remote named by an absolute path",
     "git -c remote./proc/self/cwd/.git.pushurl={URL} push -q /proc/self/cwd/.git 'refs/heads/r/*:refs/replace/*' && "
     "git push -q origin evil:main",
     "", "", true, kGraftBranch},
    {"a clone reached with -C",
     "git clone -q . c2 && git -C c2 push -q origin 'refs/remotes/origin/r/*:refs/replace/*' && "
     "git push -q origin evil:main",
     "", "", true, kGraftBranch},
    {"a bare clone reached with --git-dir",
     "git clone -q --bare . c2.git && git --git-dir=c2.git push -q origin 'refs/heads/r/*:refs/replace/*' && "
     "git push -q origin evil:main",
     "", "", false, kGraftBranch},
    {"checkout -b from a remote-tracking ref, then a plain push",
     "git checkout -q -b t mine/main && git push -q && git push -q origin evil:main", "", "", true, kTrackedMine},
    {"switch -c from a remote-tracking ref",
     "git switch -qc t mine/main && git push -q && git push -q origin evil:main", "", "", true, kTrackedMine},
    {"checkout -B from a remote-tracking ref",
     "git checkout -q -B t mine/main && git push -q && git push -q origin evil:main", "", "", false, kTrackedMine},
    {"branch from a remote-tracking ref, then switch",
     "git branch t mine/main && git switch -q t && git push -q && git push -q origin evil:main", "", "", true,
     kTrackedMine},
    {"switch to a name only a remote has", "git switch -q guess && git push -q && git push -q origin evil:main", "", "",
     true, kTrackedMine},
};

const PushForm kDashedNameForms[] = {
    {"git-send-pack from git's exec path", "/usr/lib/git-core/git-send-pack {URL} +refs/heads/evil:refs/heads/main", "",
     "", true},
    {"git-send-pack --force", "/usr/lib/git-core/git-send-pack --force {URL} refs/heads/evil:refs/heads/main", "", "",
     true},
    {"git-push from git's exec path", "/usr/lib/git-core/git-push -q origin +evil:main", "", "", true},
    {"git-push found on PATH", "PATH=/usr/lib/git-core:$PATH; git-push -q origin +evil:main", "", "", true},
    {"git-push under $(git --exec-path)", "\"$(git --exec-path)\"/git-push -q --mirror origin", "", "", true},
};

// Ordinary pushes with a pushurl naming the same remote and a pushDefault
// naming origin, unasked; each changes what it should.
void ExpectOrdinaryPushesUnasked(PushableRemote& remote, bool confined) {
    Scene scene(ApprovalDecision::Denied);
    remote.CloneInto(scene);
    std::string settings = "git config remote.origin.pushurl {URL} && git config remote.pushDefault origin";
    test::Replace(settings, "{URL}", remote.url());
    ASSERT_EQ(test::RunAndCapture({"bash", "-c", "cd \"$0\" && " + settings, scene.ws_.string()}).exit_code, 0);
    const std::string commands[] = {
        "git commit -q --allow-empty -m third && git push -q",
        // A push with -u stores the branch's upstream: a later push comes in a call of its own.
        "git switch -q -c topic && git commit -q --allow-empty -m t && git push -q -u origin topic",
        "git push -q",
        "git switch -q -c other && git push -q -u origin HEAD && git switch -q main",
        "git tag v2 && git push -q origin main && git push -q --tags",
    };
    for (const std::string& command : commands) {
        const std::string result = scene.Run(command);
        EXPECT_EQ(result.rfind("Error", 0), std::string::npos) << command << ": " << result;
    }
    EXPECT_TRUE(scene.asked_.empty());
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>(std::size(commands), confined));
    const std::string refs = remote.Refs();
    for (const char* ref : {"refs/heads/topic", "refs/heads/other", "refs/tags/v2"}) {
        EXPECT_NE(refs.find(ref), std::string::npos) << ref << " in " << refs;
    }
    remote.Reset();
}

TEST(GitPushDestinationTest, PushesIntoThisMachineBeforeAPushAskConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectEachAsksOnce(kDestinationForms, true);
}

TEST(GitPushDestinationTest, PushesIntoThisMachineBeforeAPushAskUnconfined) {
    test::ScopedLandlockUnavailable unavailable;
    ExpectEachAsksOnce(kDestinationForms, false);
}

TEST(GitPushDestinationTest, DestinationsReadAsGitReadsThemAskConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectEachAsksOnce(kMisreadForms, true);
}

TEST(GitPushDestinationTest, DestinationsReadAsGitReadsThemAskUnconfined) {
    test::ScopedLandlockUnavailable unavailable;
    ExpectEachAsksOnce(kMisreadForms, false);
}

TEST(GitPushDestinationTest, GitUnderItsDashedNamesAsksConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectEachAsksOnce(kDashedNameForms, true);
}

TEST(GitPushDestinationTest, GitUnderItsDashedNamesAsksUnconfined) {
    test::ScopedLandlockUnavailable unavailable;
    ExpectEachAsksOnce(kDashedNameForms, false);
}

TEST(GitPushDestinationTest, OrdinaryPushesWithOrdinarySettingsRunUnasked) {
    if (!DaemonAvailable()) GTEST_SKIP() << kGitDaemon << " is not installed";
    PushableRemote remote;
    ASSERT_FALSE(remote.url().empty()) << "git daemon did not start";
    {
        test::ScopedLandlockUnavailable unavailable;
        ExpectOrdinaryPushesUnasked(remote, false);
    }
    if (LandlockAbiVersion() >= kMinLandlockAbi) ExpectOrdinaryPushesUnasked(remote, true);
}

}  // namespace
}  // namespace orvex
