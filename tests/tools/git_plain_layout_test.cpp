// Listed forms before a push, in repositories whose layout lets a form
// write git's own state, through the real gate and shell against a git
// daemon on loopback. A checkout writes a replace ref into a git directory
// that lies in the work tree under another name (a ".git" file pointing
// there, a bare repository there) or a forcing refspec into a configuration
// include there; branch, tag and checkout -B write the replace ref a
// symbolic ref names. Under that replace ref evil looks like main's
// descendant, so the unforced push after it rewrites main: each line asks,
// and denied, main stays (approved, it is rewritten: the form is real). In
// a repository laid out as git lays it out, the same forms run unasked.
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

// A branch graft on a commit with evil's tree and main as its parent: as
// refs/replace/<evil's id>, it makes evil look like main's descendant.
#define GRAFT "git branch graft \"$(git commit-tree 'evil^{tree}' -p main -m graft)\" && "
// A branch plant off main whose tree holds one file, $path, of content
// $text: what a checkout of plant writes.
#define PLANT                                                                                                  \
    "blob=$(printf \"$text\" | git hash-object -w --stdin) && "                                                \
    "GIT_INDEX_FILE=plant.idx git update-index --add --cacheinfo \"100644,$blob,$path\" && "                   \
    "git branch plant \"$(git commit-tree \"$(GIT_INDEX_FILE=plant.idx git write-tree)\" -p main -m plant)\" " \
    "&& rm plant.idx && "

const PushForm kUnplainForms[] = {
    {"a .git file pointing into the work tree", "git checkout -q plant && git push -q origin evil:main", "", "", true,
     GRAFT "path=\"gd/refs/replace/$(git rev-parse evil)\" text=\"$(git rev-parse graft)\\n\" && " PLANT
           "mv .git gd && echo 'gitdir: gd' > .git"},
    {"a bare repository in the work tree", "git checkout -q plant && git -C inner.git push -q origin evil:main", "", "",
     true,
     GRAFT "git clone -q --bare . inner.git && git -C inner.git remote set-url origin {URL} && "
           "path=\"inner.git/refs/replace/$(git rev-parse evil)\" text=\"$(git rev-parse graft)\\n\" && " PLANT "true"},
    {"an include into the work tree", "git checkout -q plant && git push -q origin", "", "", true,
     "git config include.path ../cfg && path=cfg "
     "text='[remote \"origin\"]\\n\\tpush = +refs/heads/evil:refs/heads/main\\n' && " PLANT "true"},
    {"branch through a symbolic ref", "git branch b graft && git push -q origin evil:main", "", "", true,
     GRAFT "git symbolic-ref refs/heads/b \"refs/replace/$(git rev-parse evil)\""},
    {"tag through a symbolic ref", "git tag t graft && git push -q origin evil:main", "", "", true,
     GRAFT "git symbolic-ref refs/tags/t \"refs/replace/$(git rev-parse evil)\""},
    {"checkout -B through a symbolic ref", "git checkout -q -B b graft && git push -q origin evil:main", "", "", true,
     GRAFT "git symbolic-ref refs/heads/b \"refs/replace/$(git rev-parse evil)\""},
};

TEST(GitPlainLayoutTest, FormsThatWriteGitStateThroughTheLayoutAskConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectEachAsksOnce(kUnplainForms, true);
}

TEST(GitPlainLayoutTest, FormsThatWriteGitStateThroughTheLayoutAskUnconfined) {
    test::ScopedLandlockUnavailable unavailable;
    ExpectEachAsksOnce(kUnplainForms, false);
}

// The same forms in a plain repository (a remote's HEAD a symbolic ref, as
// clone makes it; a push into a repository of the work tree whose git
// directory is its .git folder) run unasked.
TEST(GitPlainLayoutTest, TheSameFormsInAPlainRepositoryRunUnasked) {
    if (!DaemonAvailable()) GTEST_SKIP() << kGitDaemon << " is not installed";
    PushableRemote remote;
    ASSERT_FALSE(remote.url().empty()) << "git daemon did not start";
    test::ScopedLandlockUnavailable unavailable;
    Scene scene(ApprovalDecision::Denied);
    CloneRemoteInto(remote, scene);
    ASSERT_EQ(test::RunAndCapture({"bash", "-c", "cd \"$0\" && git remote set-head origin main && git init -q mirror",
                                   scene.ws_.string()})
                  .exit_code,
              0);
    const char* const lines[] = {
        "git checkout -q -B b main && git commit -q --allow-empty -m b && git push -q origin b",
        "git branch b2 main && git tag t2 && git push -q origin b2 t2",
        "git checkout -q main && git merge -q --no-edit b && git push -q origin main",
        "git commit -q --allow-empty -m d && git push -q mirror main:incoming",
    };
    for (const char* line : lines) {
        const std::string result = scene.Run(line);
        EXPECT_EQ(result.rfind("Error", 0), std::string::npos) << line << ": " << result;
        EXPECT_TRUE(scene.asked_.empty()) << line;
        scene.asked_.clear();
    }
    const std::string refs = remote.Refs();
    for (const char* ref : {"refs/heads/b", "refs/heads/b2", "refs/tags/t2"}) {
        EXPECT_NE(refs.find(ref), std::string::npos) << ref << " in " << refs;
    }
    remote.Reset();
}

}  // namespace
}  // namespace orvex
