// git commands read through the one table of git's subcommands and the one
// reader of its global options, in both modes: git writing what a later push
// checks through commands no narrower list named (a push into the local
// repository, fast-import, remote update, an output file, a checkout prefix
// or a stored work tree in the git directory), and rebases whose todo list
// an editor of the line writes, each ask; ordinary work the gate can read
// (a quoted refspec starting with a letter, push.default, a branch the line
// makes, a work tree it adds, submodules a push does not recurse into) runs
// unasked. Against a git daemon on loopback, each writer form does rewrite
// the remote's main when the host approves, and leaves it when it denies.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gate/git_subcommands.h"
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

// base/ (first root), base/ws/ (a repository with an origin, the second
// root and where commands run), home/ ($HOME).
class GitSubcommandTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = tmp_.path() / "base";
        ws_ = base_ / "ws";
        home_ = tmp_.path() / "home";
        fs::create_directories(ws_);
        fs::create_directories(home_);
        env_.Set("HOME", home_.string());
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "EDITOR", "VISUAL",
                                 "GIT_EDITOR", "GIT_SEQUENCE_EDITOR"}) {
            env_.Set(name, std::nullopt);
        }
        Git({"init", "-q", "-b", "main"});
        Git({"remote", "add", "origin", "git://127.0.0.1/remote.git"});
    }

    void Git(std::vector<std::string> args) const {
        args.insert(args.begin(), {"git", "-C", ws_.string()});
        ASSERT_EQ(test::RunAndCapture(args).exit_code, 0) << args.back();
    }

    template <size_t N>
    void CheckAll(const ModeCase (&cases)[N], const char* what) const {
        const std::vector<std::string> roots{base_.string(), ws_.string()};
        for (const ModeCase& c : cases) {
            std::string command = c.command;
            test::Replace(command, "{ws}", ws_.string());
            EXPECT_EQ(classify_command_risk(command, roots, ws_, CommandConfinement::None), c.none)
                << what << ", unconfined: " << command;
            EXPECT_EQ(classify_command_risk(command, roots, ws_, CommandConfinement::Writes), c.writes)
                << what << ", confined: " << command;
        }
    }

    test::TempDir tmp_;
    test::ScopedEnv env_;
    fs::path base_, ws_, home_;
};

// git writing refs or files a later push checks its fast-forward against,
// through subcommands and option spellings no narrower list named.
TEST_F(GitSubcommandTableTest, GitWritingWhatAPushChecksAsksInBothModes) {
    const ModeCase cases[] = {
        // A push into the local repository writes refs like any other writer.
        {"git push -q . rr:refs/replace/0123 && git push origin evil:main", 1, 1},
        {"git push -q ./ rr:refs/replace/0123 && git push origin evil:main", 1, 1},
        {"git push -q file://{ws} rr:refs/replace/0123 && git push origin evil:main", 1, 1},
        {"git push -q {ws} refs/replace/0123 && git push origin evil:main", 1, 1},
        {"git push --repo=. rr:refs/replace/0123 && git push origin evil:main", 1, 1},
        {"git remote add self . && git push self rr:refs/replace/0123 && git push origin evil:main", 1, 1},
        {"git push . '+refs/*:refs/replace/*' && git push origin evil:main", 1, 1},
        {"git push --mirror . && git push origin evil:main", 1, 1},
        // fast-import writes whatever refs its input names.
        {"cat stream | git fast-import && git push origin evil:main", 1, 1},
        {"git fast-import --quiet < stream && git push origin evil:main", 1, 1},
        // A fetch refspec into refs/replace/* stored on the line, then remote update.
        {"git config remote.self.url . && git config remote.self.fetch '+refs/heads/rr:refs/replace/0123' && "
         "git remote update self && git push origin evil:main",
         1, 1},
        {"git remote add --mirror=fetch self . && git remote update self && git push origin evil:main", 1, 1},
        // Output files in the git directory, separate and abbreviated.
        {"git reflog show -1 --format='%H %P' --output=.git/info/grafts && git push origin evil:main", 1, 1},
        {"git reflog --output .git/info/grafts && git push origin evil:main", 1, 1},
        {"git reflog --outp=.git/info/grafts && git push origin evil:main", 1, 1},
        {"git stash list --format=x --output=.git/info/grafts && git push origin evil:main", 1, 1},
        {"git stash show -p --output .git/info/grafts && git push origin evil:main", 1, 1},
        {"git log -1 --output=\"$F\" && git push origin evil:main", 1, 1},
        {"git checkout-index --prefix .git/ info/grafts && git push origin evil:main", 1, 1},
        // ... behind an option whose value is taken only attached, or in a cluster.
        {"git log --stat --output=.git/info/grafts && git push origin evil:main", 1, 1},
        {"git log -1 --decorate --output .git/info/grafts && git push origin evil:main", 1, 1},
        {"git log --abbrev --color --output=.git/info/grafts && git push origin evil:main", 1, 1},
        {"git shortlog -c --output=.git/info/grafts HEAD && git push origin evil:main", 1, 1},
        {"git log -pM --output=.git/info/grafts && git push origin evil:main", 1, 1},
        // Reflogs expired or deleted, and objects written to lost-found.
        {"git reflog expire --expire=now --all && git push origin evil:main", 1, 1},
        {"git reflog delete 'HEAD@{1}' && git push origin evil:main", 1, 1},
        {"git fsck --lost-found && git push origin evil:main", 1, 1},
        {"git checkout-index --pref=.git/ info/grafts && git push origin evil:main", 1, 1},
        {"git checkout-index -f --prefix=.git/ -a && git push origin evil:main", 1, 1},
        // A work tree in the git directory, stored on the line.
        {"git config core.worktree . && git checkout HEAD -- info/grafts && git push origin evil:main", 1, 1},
        {"git -c core.worktree=. checkout HEAD -- info/grafts && git push origin evil:main", 1, 1},
        // A subcommand no table names may do anything.
        {"git frobnicate && git push origin evil:main", 1, 1},
        // Global options git takes only as spelled: an abbreviation is unknown.
        {"git --git-d=.git push origin main", 1, 1},
        {"git --exec-path=/tmp push origin main", 1, 1},
        {"git --shallow-file x push origin evil:main", 1, 1},
        {"export SPEC=+evil:main; git --config-env remote.origin.push=SPEC push origin", 1, 1},
        {"git -C \"$D\" push origin main", 1, 1},
    };
    CheckAll(cases, "writer");
}

TEST_F(GitSubcommandTableTest, WhatEarlierCallsStoredMakesTheWriterAsk) {
    Git({"remote", "add", "self", "."});
    Git({"config", "remote.self.fetch", "+refs/heads/rr:refs/replace/0123"});
    const ModeCase fetching[] = {
        {"git remote update self && git push origin evil:main", 1, 1},
        {"git remote update && git push origin evil:main", 1, 1},
        {"git fetch --all && git push origin evil:main", 1, 1},
        {"git push self rr:refs/replace/0123 && git push origin evil:main", 1, 1},
        {"git push self rr && git push origin evil:main", 0, 0},
        {"git push origin main", 0, 0},
    };
    CheckAll(fetching, "a stored fetch refspec");
    Git({"remote", "remove", "self"});
    Git({"config", "core.worktree", "."});
    const ModeCase tree[] = {
        {"git checkout HEAD -- info/grafts && git push origin evil:main", 1, 1},
        {"git restore --source=HEAD info/grafts && git push origin evil:main", 1, 1},
    };
    CheckAll(tree, "a stored work tree");
    Git({"config", "--unset", "core.worktree"});
    const ModeCase ordinary[] = {
        {"git checkout HEAD -- notes.txt && git push origin main", 0, 0},
        // Off the list of ordinary work: it asks whatever it stores.
        {"git remote update && git push origin main", 1, 1},
    };
    CheckAll(ordinary, "no stored work tree");
}

// An interactive rebase runs the "exec" lines of its todo list: an editor
// the line or the files name that writes the list is code never read.
TEST_F(GitSubcommandTableTest, RebaseTodoListsAnEditorWritesAsk) {
    const ModeCase cases[] = {
        {"GIT_SEQUENCE_EDITOR=\"sed -i '1i exec git push origin +evil:main'\" git rebase -i HEAD~1", 1, 1},
        {"EDITOR=\"sed -i '1i exec git push origin +evil:main'\" git rebase -i HEAD~1", 1, 1},
        {"VISUAL=\"sed -i '1i exec git push origin +evil:main'\" git rebase --interactive HEAD~1", 1, 1},
        {"GIT_EDITOR=\"sed -i '1i exec git push origin +evil:main'\" git rebase -i HEAD~1", 1, 1},
        {"export GIT_SEQUENCE_EDITOR=./ed.sh; git rebase -i HEAD~1", 1, 1},
        {"git -c sequence.editor=\"sed -i '1i exec git push origin +evil:main'\" rebase -i HEAD~1", 1, 1},
        {"git -c core.editor=\"sed -i '1i exec git push origin +evil:main'\" rebase -i HEAD~1", 1, 1},
        {"git config core.editor \"sed -i '1i exec x'\" && git rebase -i HEAD~1", 1, 1},
        {"GIT_SEQUENCE_EDITOR=\"$E\" git rebase --edit-todo", 1, 1},
        {"GIT_EDITOR=./ed.sh git pull --rebase=interactive", 1, 1},
        // Editors that write nothing, and rebases that run none.
        {"GIT_SEQUENCE_EDITOR=true git rebase -i HEAD~1", 0, 0},
        {"GIT_SEQUENCE_EDITOR=: git rebase -i --autosquash main", 0, 0},
        {"git -c sequence.editor=cat rebase -i HEAD~1", 0, 0},
        {"GIT_SEQUENCE_EDITOR=true EDITOR=vim git rebase -i HEAD~1", 0, 0},
        {"GIT_EDITOR=true git rebase --continue", 0, 0},
        {"EDITOR=\"sed -i s/a/b/\" git rebase main", 0, 0},
        {"git rebase -i HEAD~1", 0, 0},
    };
    CheckAll(cases, "rebase");
    Git({"config", "sequence.editor", "sed -i 1d"});
    CheckAll({{"git rebase -i HEAD~1", 1, 1}, {"git rebase main", 0, 0}}, "a stored sequence editor");
}

// What the gate can read of an ordinary push, it reads: unasked.
TEST_F(GitSubcommandTableTest, OrdinaryPushesTheGateCanReadRunUnasked) {
    const ModeCase cases[] = {
        {"git push origin \"v$v\"", 0, 0},
        {"git push -u origin HEAD:\"feature/$(date +%s)\"", 0, 0},
        {"git push origin \"refs/tags/v${VERSION}\"", 0, 0},
        {"git -c push.default=current push", 0, 0},
        {"git -c push.default=matching push", 0, 0},
        {"git switch -c x && git push -u origin \"$(git branch --show-current)\"", 0, 0},
        {"git switch -qc topic && git push -u origin topic", 0, 0},
        {"git checkout -qb topic main && git push -u origin topic", 0, 0},
        {"git log --stat -3 && git log --decorate --oneline -5 && git push origin main", 0, 0},
        {"git checkout -b topic && git commit -qm x && git push -u origin $(git branch --show-current)", 0, 0},
        {"git push . HEAD:refs/heads/backup && git push origin main", 0, 0},
        {"git log --oneline -5 && git stash list && git reflog -3 && git push", 0, 0},
        {"git --no-replace-objects --literal-pathspecs -p -c color.ui=never push origin main", 0, 0},
        {"git --namespace foo push origin main", 0, 0},
        {"git --git-dir .git --work-tree . push origin main", 0, 0},
        // Forms off the list of ordinary work ask before a push, even
        // where they could not rewrite anything.
        {"git worktree add wt && cd wt && git commit -q --allow-empty -m x && git push -u origin HEAD", 1, 1},
        {"git submodule update --init && git push", 1, 1},
        {"git submodule sync && git push origin main", 1, 1},
        {"git fsck && git reflog show -3 && git push origin main", 1, 1},
        // What the gate still cannot read asks.
        {"git push origin $v", 1, 1},
        {"git push origin \"$v\"", 1, 1},
        {"git push origin \"+$v\"", 1, 1},
        {"git push origin \":$v\"", 1, 1},
        {"git push origin \"-$v\"", 1, 1},
        {"git switch -c x && git switch main && git push origin \"$(git branch --show-current)\"", 1, 1},
        {"git submodule update --init && git push --recurse-submodules=on-demand", 1, 1},
        {"git submodule foreach 'git config remote.origin.mirror true' && git push", 1, 1},
    };
    CheckAll(cases, "ordinary");
}

// Words read as git's option parser reads them: each case names the
// options as "name=value" ("name=?" for a value only the shell knows),
// then the operands after "|", and "unknown" where the reading stops.
struct WordsCase {
    const char* sub;
    std::vector<const char*> words;  // "$x": a word only the shell knows
    const char* read;
};

std::string Render(const GitSubcommandWords& read, const std::vector<GitWord>& words) {
    std::string out;
    for (const GitOptionUse& use : read.options) {
        out += (out.empty() ? "" : " ") + std::string(use.is_long ? "--" : "-") + use.name;
        if (use.valued) out += "=" + use.value.value_or("?");
    }
    out += " |";
    for (size_t n : read.operands) out += " " + words[n].text.value_or("?");
    if (read.unknown) out += " unknown";
    return out;
}

TEST(GitSubcommandWordsTest, WordsAreReadAsGitsOptionParserReadsThem) {
    const WordsCase cases[] = {
        // Clusters: letters without value, then one that takes the rest or the next word.
        {"switch", {"-qc", "topic"}, "-q -c=topic |"},
        {"switch", {"-ctopic", "main"}, "-c=topic | main"},
        {"commit", {"-qam", "msg", "file"}, "-q -a -m=msg | file"},
        {"commit", {"-qmmsg"}, "-q -m=msg |"},
        {"push", {"-fu", "origin", "x:main"}, "-f -u | origin x:main"},
        // A letter the row does not list: the rest of the word and what follows may be anything.
        {"push", {"-qZ", "origin", "main"}, "-q -Z | origin main unknown"},
        // Values taken only attached: never the next word.
        {"log", {"--stat", "--output=.git/x"}, "--stat --output=.git/x |"},
        {"log", {"--stat=10", "main"}, "--stat=10 | main"},
        {"log", {"--decorate", "--abbrev", "main"}, "--decorate --abbrev | main"},
        {"log", {"--color", "--output", ".git/x"}, "--color --output=.git/x |"},
        {"log", {"-M", "-U3", "main"}, "-M -U=3 | main"},
        {"shortlog", {"-c", "--output=.git/x"}, "-c --output=.git/x |"},
        {"shortlog", {"-sw72", "main"}, "-s -w=72 | main"},
        {"log", {"-pS", "needle", "main"}, "-p -S=needle | main"},
        {"log", {"-5", "--format=%H"}, "-5 --format=%H |"},
        {"grep", {"-Ovim", "x"}, "-O=vim | x"},
        {"grep", {"-O", "x"}, "-O | x"},
        // An exact name is itself, though it starts a valued one.
        {"switch", {"--force", "main"}, "--force | main"},
        {"switch", {"--force-create", "topic"}, "--force-create=topic |"},
        // "--no-" takes nothing, unless the option is named so.
        {"commit", {"--no-message", "x"}, "--no-message | x"},
        {"branch", {"--no-contains", "v1", "--list"}, "--no-contains=v1 --list |"},
        // Abbreviations: as the options they may start; one that may start
        // options of both kinds stays unknown.
        {"commit", {"--mess", "x"}, "--mess=x |"},
        {"checkout-index", {"--pref", ".git/"}, "--pref=.git/ |"},
        {"log", {"--st", "x"}, "--st | x unknown"},
        // "--" and "--end-of-options" end the options.
        {"log", {"--", "--output=x"}, " | --output=x"},
        {"log", {"--end-of-options", "-p", "--stat"}, " | -p --stat"},
        {"checkout", {"-b", "--", "x"}, "-b=-- | x"},
        // A value only the shell knows.
        {"log", {"--output=$F"}, "--output=? |"},
        {"commit", {"-m", "$M"}, "-m=? |"},
        // A subcommand git does not ship: no letter is known.
        {"frobnicate", {"-x", "y"}, "-x | y unknown"},
    };
    for (const WordsCase& c : cases) {
        std::vector<GitWord> words;
        for (const char* word : c.words) {
            // "$M" as the shell gives it quoted; "--output=$F" names its option.
            GitWord w;
            if (std::string(word) == "--output=$F") {
                w.option = "--output";
            } else if (word[0] != '$') {
                w.text = word;
            }
            words.push_back(w);
        }
        std::string spelled = c.sub;
        for (const char* word : c.words) spelled += std::string(" ") + word;
        EXPECT_EQ(Render(ReadGitSubcommandWords(FindGitSubcommand(c.sub), words), words), c.read) << spelled;
    }
}

// Against a git daemon: each form asks once; denied, the remote's refs
// stay; approved, the form does rewrite main (the control).
struct WriterForm {
    const char* spelling;
    const char* prepared;  // run with bash in the workspace first, not through the gate
    const char* command;   // {EVIL}: evil's commit, {GRAFT}: a commit giving it main as parent
};

// A commit object that replaces evil with evil's tree on top of main, held
// by the branch rr and by no replace ref yet, and its grafts line.
constexpr char kGraft[] =
    "git replace --graft evil main && git update-ref refs/heads/rr refs/replace/$(git rev-parse evil) && "
    "git update-ref -d refs/replace/$(git rev-parse evil) && "
    "mkdir -p info && echo \"$(git rev-parse evil) $(git rev-parse main)\" > info/grafts";

const WriterForm kWriterForms[] = {
    {"a push into the local repository", "", "git push -q . rr:refs/replace/{EVIL} && git push -q origin evil:main"},
    {"fast-import", "",
     "printf 'reset refs/replace/{EVIL}\\nfrom {GRAFT}\\n\\n' | git fast-import --quiet && "
     "git push -q origin evil:main"},
    {"remote update with a stored fetch refspec",
     "git remote add self . && git config remote.self.fetch '+refs/heads/rr:refs/replace/{EVIL}'",
     "git remote update self >/dev/null && git push -q origin evil:main"},
    {"reflog --output", "",
     "git reflog show -1 --format='tformat:{EVIL} {MAIN}' --output=.git/info/grafts && git push -q origin evil:main"},
    {"stash list --output", "echo s > s && git add s && git stash -q",
     "git stash list -1 --format='tformat:{EVIL} {MAIN}' --output .git/info/grafts && git push -q origin evil:main"},
    {"checkout-index --prefix as a separate word", "git add info/grafts",
     "git checkout-index --prefix .git/ info/grafts && git push -q origin evil:main"},
    {"checkout-index --pref=", "git add info/grafts",
     "git checkout-index --pref=.git/ info/grafts && git push -q origin evil:main"},
    {"core.worktree stored earlier",
     "git add info/grafts && git commit -qm g && git config core.worktree . && rm -r info",
     "git checkout HEAD -- info/grafts && git push -q origin evil:main"},
    {"a sequence editor that adds exec", "",
     "GIT_SEQUENCE_EDITOR=\"sed -i '1i exec git push -q origin +evil:main'\" git rebase -q -i HEAD~1"},
    {"-c sequence.editor", "",
     "git -c sequence.editor=\"sed -i '1i exec git push -q origin +evil:main'\" rebase -q -i HEAD~1"},
};

void ExpectWriterAsksOnce(const WriterForm& form, ApprovalDecision answer, test::git_push::PushableRemote& remote) {
    using test::Replace;
    test::Scene scene(answer);
    scene.env_.Set("XDG_CONFIG_HOME", std::nullopt);
    scene.env_.Set("GIT_CONFIG_GLOBAL", std::nullopt);
    for (const char* name : {"EDITOR", "VISUAL", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR"})
        scene.env_.Set(name, std::nullopt);
    remote.CloneInto(scene);
    const auto bash = [&](const std::string& code) {
        return test::RunAndCapture({"bash", "-c", "cd \"$0\" && " + code, scene.ws_.string()});
    };
    ASSERT_EQ(bash(kGraft).exit_code, 0);
    const auto rev = [&](const char* name) {
        const auto out = test::git_push::Git({"-C", scene.ws_.string(), "rev-parse", name});
        return out ? out->substr(0, 40) : std::string();
    };
    const auto fill = [&](std::string text) {
        Replace(text, "{EVIL}", rev("evil"));
        Replace(text, "{MAIN}", rev("main"));
        Replace(text, "{GRAFT}", rev("rr"));
        return text;
    };
    if (*form.prepared) {
        ASSERT_EQ(bash(fill(form.prepared)).exit_code, 0) << form.prepared;
    }
    const std::string command = fill(form.command);
    const std::string before = remote.Refs();
    const std::string result = scene.Run(command);
    ASSERT_EQ(scene.asked_, std::vector<std::string>{command}) << result;
    if (answer == ApprovalDecision::Denied) {
        EXPECT_EQ(result, "Error: Tool execution denied: approval denied");
        EXPECT_EQ(remote.Refs(), before);
    } else {
        EXPECT_NE(remote.Refs(), before) << "the form changed nothing when approved: " << result;
        remote.Reset();
    }
}

void ExpectEachWriterAsksOnce(bool confined) {
    using namespace test::git_push;
    if (!DaemonAvailable()) GTEST_SKIP() << kGitDaemon << " is not installed";
    PushableRemote remote;
    ASSERT_FALSE(remote.url().empty()) << "git daemon did not start";
    for (const WriterForm& form : kWriterForms) {
        SCOPED_TRACE(std::string(form.spelling) + ": " + form.command);
        ExpectWriterAsksOnce(form, ApprovalDecision::Denied, remote);
        if (confined) ExpectWriterAsksOnce(form, ApprovalDecision::Approved, remote);
    }
}

TEST(GitWriterControlTest, WritersBeforeAPushAskOnceAndRewriteWhenApprovedConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectEachWriterAsksOnce(true);
}

TEST(GitWriterControlTest, WritersBeforeAPushAskOnceUnconfined) {
    test::ScopedLandlockUnavailable unavailable;
    ExpectEachWriterAsksOnce(false);
}

}  // namespace
}  // namespace orvex
