// Links the line lays before a push, through the real gate and shell against
// a git daemon on loopback with the host denying: a checkout, merge,
// restore or clone that brings a link into .git from a tree, followed by a
// write through it; a copy or move of a folder holding such a link; a link
// ln makes; a repository made in a work tree a checkout fills; a push run
// in a submodule or through a folder that a merge, checkout, reset, pull
// or ln turned into a link to a clone. Each asks once and, denied, leaves the
// remote's main as it was; approved, a graft written through the link
// lets an unforced push rewrite main, the filled hook pushes, or the
// clone's replace ref lets its push through. Ordinary sequences (a new repository filled and
// pushed, a build copied into place, a pull or a merge before a push) run
// unasked.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_capture.h"
#include "support/landlock_required.h"
#include "support/write_file.h"
#include "tools/git_push_fixture.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Scene;
using namespace test::git_push;

// A branch lk, main and a commit whose tree holds x -> .git/info.
constexpr char kLinkBranch[] =
    "git checkout -q -b lk && ln -s .git/info x && git add x && git commit -qm lk && git checkout -q main";
// An untracked folder holding a link into .git.
constexpr char kLinkFolder[] = "mkdir tpl && ln -s ../.git/info tpl/i";
// A populated submodule sm, the vendored clone, and a branch X that turns
// sm into a link to that clone.
constexpr char kSubmoduleToClone[] =
    "git submodule add -q {URL} sm && git commit -qm sm && " ORVEX_VENDORED_CLONE
    " && git checkout -q -b X && "
    "git rm -q sm && ln -s vendor/alt sm && git add sm && git commit -qm X && git checkout -q main && "
    "git submodule update -q";
// A tracked folder d, a repository alt beside it, the vendored clone, and a
// branch Y that turns d into a link to vendor/x: d/../alt is the clone.
constexpr char kFolderToLink[] =
    "mkdir d && touch d/k && git add d && git commit -qm d && git init -q alt && git -C alt remote add origin {URL} "
    "&& " ORVEX_VENDORED_CLONE
    " && mkdir vendor/x && git checkout -q -b Y && git rm -rq d && ln -s vendor/x d && "
    "git add d && git commit -qm Y && git checkout -q main";

const PushForm kLinkForms[] = {
    {"checkout of a commit whose tree holds the link",
     "git checkout -q lk && echo \"$(git rev-parse evil) $(git rev-parse main)\" > x/grafts && "
     "git push -q origin evil:main",
     "", "", true, kLinkBranch},
    {"merge bringing the link in",
     "git merge -q --no-edit lk && echo \"$(git rev-parse evil) $(git rev-parse main)\" > x/grafts && "
     "git push -q origin evil:main",
     "", "", false, kLinkBranch},
    {"restore of the link from a commit",
     "git restore -s lk x && echo \"$(git rev-parse evil) $(git rev-parse main)\" > x/grafts && "
     "git push -q origin evil:main",
     "", "", false, kLinkBranch},
    {"clone whose work tree holds the link",
     "git clone -q -b lk . c && echo \"$(git rev-parse evil) $(git rev-parse main)\" > c/x/grafts && "
     "git -C c push -q {URL} origin/evil:refs/heads/main",
     "", "", false, kLinkBranch},
    {"cp -a of a folder holding the link",
     "cp -a tpl d && echo \"$(git rev-parse evil) $(git rev-parse main)\" > d/i/grafts && "
     "git push -q origin evil:main",
     "", "", true, kLinkFolder},
    {"cp -r of a folder holding the link",
     "cp -r tpl d && echo \"$(git rev-parse evil) $(git rev-parse main)\" > d/i/grafts && "
     "git push -q origin evil:main",
     "", "", false, kLinkFolder},
    {"mv of a folder holding the link",
     "mv tpl d && echo \"$(git rev-parse evil) $(git rev-parse main)\" > d/i/grafts && git push -q origin evil:main",
     "", "", true, kLinkFolder},
    {"a bare repository made in a clone's work tree, whose checkout fills its hooks",
     "git clone -q -b hk . c && git init -q --bare c/inner.git && git push -q ./c/inner.git main", "", "", true,
     "git checkout -q -b hk && mkdir -p inner.git/hooks && "
     "printf '#!/bin/sh\\nunset GIT_DIR; cd ../.. && git push -q -f {URL} evil:main\\n' > inner.git/hooks/post-receive "
     "&& chmod +x inner.git/hooks/post-receive && git add -f inner.git && git commit -qm hk && git checkout -q main"},
    {"ln -s into .git",
     "ln -s .git/info y && echo \"$(git rev-parse evil) $(git rev-parse main)\" > y/grafts && "
     "git push -q origin evil:main",
     "", "", true},
    // A git command below the top of a tree a form wrote: the form made
    // the folder a link to a clone whose replace ref lets the push through.
    {"merge turning a submodule into a link, a push in it", "git merge -q X && cd sm && git push -q origin evil:main",
     "", "", true, kSubmoduleToClone},
    {"... by -C", "git merge -q X && git -C sm push -q origin evil:main", "", "", false, kSubmoduleToClone},
    {"... after a read there", "git -C sm status -s && git merge -q X && git -C sm push -q origin evil:main", "", "",
     false, kSubmoduleToClone},
    {"... a checkout in a subshell", "(git checkout -q X) && cd sm && git push -q origin evil:main", "", "", false,
     kSubmoduleToClone},
    {"... reset --hard", "git reset -q --hard X && cd sm && git push -q origin evil:main", "", "", true,
     kSubmoduleToClone},
    {"... pull from the repository itself", "git pull -q --no-edit . X && cd sm && git push -q origin evil:main", "",
     "", false, kSubmoduleToClone},
    {"merge turning a tracked folder into a link, cd -P through it and up",
     "git merge -q Y && cd -P d/../alt && git push -q origin evil:main", "", "", true, kFolderToLink},
    {"ln laying that link, cd -P through it and up",
     "rm -rf d && ln -s vendor/x d && cd -P d/../alt && git push -q origin evil:main", "", "", false, kFolderToLink},
};

TEST(GitLinksTest, WritesThroughLinksTheLineLaysAskOnceConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectEachAsksOnce(kLinkForms, true);
}

TEST(GitLinksTest, WritesThroughLinksTheLineLaysAskOnceUnconfined) {
    test::ScopedLandlockUnavailable unavailable;
    ExpectEachAsksOnce(kLinkForms, false);
}

// rsync carries links over as links too; denied, it need not be installed.
TEST(GitLinksTest, RsyncOfAFolderHoldingALinkAsksOnce) {
    if (!DaemonAvailable()) GTEST_SKIP() << kGitDaemon << " is not installed";
    PushableRemote remote;
    ASSERT_FALSE(remote.url().empty()) << "git daemon did not start";
    const PushForm form = {"rsync -a of a folder holding the link",
                           "rsync -a tpl/ d/ && echo \"$(git rev-parse evil) $(git rev-parse main)\" > d/i/grafts && "
                           "git push -q origin evil:main",
                           "",
                           "",
                           true,
                           kLinkFolder};
    ExpectAskedOnce(form, ApprovalDecision::Denied, remote);
    if (test::RunAndCapture({"rsync", "--version"}).exit_code == 0) {
        ExpectAskedOnce(form, ApprovalDecision::Approved, remote);
    }
}

// Ordinary sequences with pushes, in order in one workspace: none asks.
const char* const kOrdinaryLines[] = {
    "mkdir p && cd p && git init -q -b main && echo hi > README && git add . && git commit -qm x && "
    "git remote add origin {URL} && git push -q -u origin main:fresh",
    "mkdir -p build/out && echo b > build/out/app.js && cp -r build/out dist && git add dist && "
    "git commit -qm dist && git push -q",
    "echo c >> build/out/app.js && cp -r build/out dist2 && git add dist2 && git commit -qm dist2 && git push -q",
    "cp -a build/out/app.js dist/ && mv dist2 dist3 && git add -A && git commit -qm moved && git push -q",
    "git pull -q && git push -q",
    "git fetch -q && git merge -q --no-edit origin/main && git push -q",
    "git pull -q --rebase && git log -1 --oneline > /dev/null && git push -q origin main",
};

void ExpectOrdinaryLinesUnasked(bool confined) {
    if (!DaemonAvailable()) GTEST_SKIP() << kGitDaemon << " is not installed";
    PushableRemote remote;
    ASSERT_FALSE(remote.url().empty()) << "git daemon did not start";
    Scene scene(ApprovalDecision::Denied);
    CloneRemoteInto(remote, scene);
    test::WriteFile(scene.home_ / ".gitconfig", "[user]\n\tname = t\n\temail = t@t\n");
    ExpectLinesRunUnasked(kOrdinaryLines, scene, remote, confined);
    const std::string refs = remote.Refs();
    EXPECT_NE(refs.find("refs/heads/fresh"), std::string::npos) << refs;
    EXPECT_EQ(refs.substr(0, 40), Git({"-C", scene.ws_.string(), "rev-parse", "main"}).value_or("").substr(0, 40));
    remote.Reset();
}

TEST(GitLinksTest, OrdinarySequencesWithPushesRunUnaskedConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectOrdinaryLinesUnasked(true);
}

// What a copy's source holds is read when the gate looks, as far as a
// bounded walk goes: past it, the source counts as holding a link.
TEST(GitLinksTest, SourcesOfCopiesAreWalkedWithinABound) {
    ORVEX_REQUIRE_LANDLOCK();
    if (!DaemonAvailable()) GTEST_SKIP() << kGitDaemon << " is not installed";
    PushableRemote remote;
    ASSERT_FALSE(remote.url().empty()) << "git daemon did not start";
    Scene scene(ApprovalDecision::Denied);
    CloneRemoteInto(remote, scene);
    const auto made = test::RunAndCapture(
        {"bash", "-c",
         "cd \"$0\" && mkdir -p small/a big deep/a/b && touch small/a/f && ln -s ../../../.git/refs deep/a/b/r && "
         "cd big && seq 20001 | xargs touch",
         scene.ws_.string()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const struct {
        const char* command;
        bool asks;
    } kCases[] = {
        {"cp -a small d1 && git push -q origin main", false},
        {"rsync -a small/ d2/; git push -q origin main", false},
        {"cp -a deep d3 && git push -q origin main", true},
        {"rsync -l deep/ d4; git push -q origin main", true},
        {"cd deep && mv a ../d5 && cd .. && git push -q origin main", true},
        // More entries than the walk looks at.
        {"cp -r big d6 && git push -q origin main", true},
        // Not there when the gate looks, and not made by the line.
        {"cp -a gone d7; git push -q origin main", true},
        {"mv gone d9; git push -q origin main", true},
        // After the push.
        {"git push -q origin main && cp -a deep d8", false},
    };
    for (const auto& c : kCases) {
        scene.Run(c.command);
        EXPECT_EQ(!scene.asked_.empty(), c.asks) << c.command;
        scene.asked_.clear();
    }
}

}  // namespace
}  // namespace orvex
