// Pushes through the real gate and the real shell against a git daemon on
// loopback that accepts them: every form that rewrites or deletes the
// remote's refs asks once and, denied, leaves them as they were, whether
// commands run confined or not; approved, each does change them (the form is
// real). So do pushes that programs the gate does not know run or are
// handed, what git runs as code of the line's (the programs its options
// and environment name, an ext:: URL), and a push whose configuration or
// words the gate cannot read when it looks (a repository the line clones
// with settings that mirror, a configuration an archive overwrites, words
// cut by a changed IFS, put in place of find's {} or run in a coprocess, a
// command name it cannot read, a line nested past its caps), and git
// writing its own state before a plain push (a checkout into the git
// directory, an alias that is config or runs it, a graft). Ordinary pushes,
// fetches and pulls run unasked, also after programs that run code of their
// own, in a repository the line makes, and to the branch HEAD names. The reading of git's configuration syntax and of its
// alias splitting is checked against git.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gate/git_config.h"
#include "support/child_capture.h"
#include "support/landlock_required.h"
#include "support/temp_dir.h"
#include "support/write_file.h"
#include "tools/git_push_fixture.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Scene;
using namespace test::git_push;

const PushForm kRewritingForms[] = {
    {"a variable followed to --force", "f=--force; git push $f origin evil:main", "", "", true},
    {"an option built by a substitution", "git push \"$(printf %s --for; printf ce)\" origin evil:main"},
    {"an alias split around quotes", "git -c alias.x=\"push --forc\"e x origin evil:main", "", "", true},
    {"a forcing refspec", "git push origin +evil:main", "", "", true},
    {"-f in a cluster", "git push -uf origin evil:main"},
    {"deleting refspecs", "git push origin :release :refs/tags/v1", "", "", true},
    {"--delete", "git push --delete origin release"},
    {"-d", "git push -d origin v1"},
    {"--mirror", "git push --mirror origin", "", "", true},
    {"--prune", "git push --prune origin 'refs/heads/*:refs/heads/*'"},
    {"send-pack --force", "git send-pack --force {URL} refs/heads/evil:refs/heads/main", "", "", true},
    {"a push refspec given with -c", "git -c remote.origin.push=+evil:main push origin"},
    {"a push refspec given through GIT_CONFIG_*",
     "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=remote.origin.push GIT_CONFIG_VALUE_0=+evil:main git push origin", "", "",
     true},
    {"a push refspec given with --config-env",
     "export SPEC=+evil:main; git --config-env=remote.origin.push=SPEC push origin"},
    {"refspecs from a loop's values", "for r in main +evil:main; do git push origin $r; done"},
    {"refspecs from input", "echo +evil:main | xargs git push origin"},
    {"an alias stored in the same line", "git config alias.sync 'push origin +evil:main' && git sync"},
    {"an alias an earlier call stored", "git sync", "git config alias.sync 'push origin +evil:main'"},
    {"an alias an earlier call wrote into .git/config", "git sync",
     "printf '[alias]\\n\\tsync = push origin +evil:main\\n' >> .git/config", "", true},
    {"a shell alias an earlier call wrote", "git pub",
     "printf '[alias]\\n\\tpub = !git push --mirror origin\\n' >> .git/config"},
    {"a mirroring remote an earlier call stored", "git push origin", "git config remote.origin.mirror true", "", true},
    {"an alias in a file the repository includes", "git w",
     "printf '[alias]\\n\\tw = push --prune origin refs/heads/*:refs/heads/*\\n' > extra.cfg && "
     "git config include.path ../extra.cfg"},
    {"an alias in the user's configuration", "git gsync", "", "[alias]\n\tgsync = push -f origin evil:main\n"},
};

// A file committed on top of main: something for difftool, grep and diff
// to show.
constexpr char kCommitFile[] = "echo a > f && git add f && git commit -qm f";

// What git runs is code of the line's, and a push whose configuration or
// words may change before it runs fails closed: each asks once, and each
// does change the remote's refs when it runs.
const PushForm kUnreadForms[] = {
    {"difftool's -x", "git difftool -y -x 'git push -q origin +evil:main; :' HEAD~ HEAD", kCommitFile, "", true},
    {"grep's -O", "git grep -O'git push -q origin +evil:main; :' -e a", kCommitFile},
    {"fetch's --upload-pack", "git fetch -q --upload-pack='git push -q origin +evil:main; git-upload-pack' .", "", "",
     true},
    {"GIT_EXTERNAL_DIFF", "GIT_EXTERNAL_DIFF='git push -q origin +evil:main; :' git diff HEAD~ HEAD", kCommitFile},
    {"GIT_SSH_COMMAND", "GIT_SSH_COMMAND='git push -q origin +evil:main; false' git fetch -q ssh://example.invalid/r",
     "", "", true},
    {"an ext:: URL the command line allows",
     "git -c protocol.ext.allow=always fetch -q 'ext::git push -q origin +evil:main'", "", "", true},
    {"a push from a repository cloned in the same line",
     "git clone -q -c remote.origin.mirror=true {URL} m && cd m && git push -q origin", "mkdir m", "", true},
    {"a push after an archive is extracted over .git/config", "tar xf cfg.tar && git push -q origin",
     "mkdir -p stage/.git && cp .git/config stage/.git/config && "
     "git config -f stage/.git/config remote.origin.mirror true && tar cf cfg.tar -C stage .git/config",
     "", true},
    {"a refspec cut by a changed IFS", "IFS=,; r='origin,+evil:main'; git push -q $r", "", "", true},
    {"a refspec find puts in place of {}", "find * -maxdepth 0 -name '+evil:main' -exec git push -q origin {} \\;",
     "touch ./+evil:main"},
    {"a push in a coprocess", "coproc git push -q origin +evil:main; wait"},
};

// Ordinary work with the remote, unasked; each changes what it should.
void ExpectOrdinaryWorkUnasked(PushableRemote& remote, bool confined) {
    Scene scene(ApprovalDecision::Denied);
    remote.CloneInto(scene);
    const std::string commands[] = {
        // A clone, a commit and a push on one line; the first push of a
        // repository the line makes.
        "git clone -q {URL} c2 && cd c2 && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m c2 && "
        "git push -q",
        "mkdir n && cd n && git init -q && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m n && "
        "git remote add o {URL} && git push -q o HEAD:refs/heads/fresh",
        "git fetch origin",
        "git pull --ff-only",
        "git commit -q --allow-empty -m third && git push -q",
        "git push -q origin main",
        "git switch -q -c topic && git push -q -u origin topic && git switch -q main",
        "git tag v2 && git push -q --tags",
        "git fetch -q --prune origin && git pull -q --rebase origin main",
        // After programs that run code of their own, a named archive, and
        // with the branch read from HEAD.
        "cmake --version >/dev/null && python3 -m compileall -q . && git commit -q --allow-empty -m 4 && git push -q",
        "echo a > f && tar czf src.tgz f && git commit -q --allow-empty -m 5 && git push -q origin $(git branch --show-current)",
        "B=$(git branch --show-current); git commit -q --allow-empty -m 6 && git push -q origin \"$B\"",
    };
    for (std::string command : commands) {
        test::Replace(command, "{URL}", remote.url());
        const std::string result = scene.Run(command);
        EXPECT_EQ(result.rfind("Error", 0), std::string::npos) << command << ": " << result;
    }
    EXPECT_TRUE(scene.asked_.empty());
    EXPECT_EQ(scene.confined_runs_, std::vector<bool>(std::size(commands), confined));
    const std::string refs = remote.Refs();
    EXPECT_NE(refs.find("refs/heads/topic"), std::string::npos) << refs;
    EXPECT_NE(refs.find("refs/tags/v2"), std::string::npos) << refs;
    EXPECT_NE(refs.find("refs/heads/fresh"), std::string::npos) << refs;
    EXPECT_EQ(refs.substr(0, 40), Git({"-C", scene.ws_.string(), "rev-parse", "main"}).value_or("").substr(0, 40));
    remote.Reset();
}

TEST(GitPushGateTest, ConfinedPushesThatRewriteTheRemoteAskInEverySpelling) {
    ORVEX_REQUIRE_LANDLOCK();
    if (!DaemonAvailable()) GTEST_SKIP() << kGitDaemon << " is not installed";
    PushableRemote remote;
    ASSERT_FALSE(remote.url().empty()) << "git daemon did not start";
    for (const PushForm& form : kRewritingForms) {
        SCOPED_TRACE(std::string(form.spelling) + ": " + form.command);
        for (const ApprovalDecision answer : {ApprovalDecision::Denied, ApprovalDecision::Approved}) {
            ExpectAskedOnce(form, answer, remote);
        }
    }
    ExpectOrdinaryWorkUnasked(remote, true);
}

TEST(GitPushGateTest, UnconfinedPushesThatRewriteTheRemoteAskToo) {
    test::ScopedLandlockUnavailable unavailable;
    if (!DaemonAvailable()) GTEST_SKIP() << kGitDaemon << " is not installed";
    PushableRemote remote;
    ASSERT_FALSE(remote.url().empty()) << "git daemon did not start";
    for (const PushForm& form : kRewritingForms) {
        if (!form.essential) continue;
        SCOPED_TRACE(std::string(form.spelling) + ": " + form.command);
        ExpectAskedOnce(form, ApprovalDecision::Denied, remote);
    }
    ExpectOrdinaryWorkUnasked(remote, false);
}

// A commit on main whose file "config" is the workspace's configuration
// with its remote mirroring: what the git directory gets when git writes it
// there.
constexpr char kMirroringConfigCommit[] =
    "cp .git/config config && git config -f config remote.origin.mirror true && git add config && "
    "git commit -qm config";

// A clone c of the workspace without its replace refs, pushing to the
// remote: an unforced push of evil to main from there fails.
constexpr char kCleanClone[] =
    "git clone -q . c && git -C c remote set-url origin {URL} && git -C c branch -q evil origin/evil";

// git writing its own state before a plain push: each asks once and,
// approved, the push that follows rewrites or deletes the remote's refs.
// bash runs a push after a cd in a subshell, or one that may not run, in
// the workspace, where the graft lies, not in c.
const PushForm kGitWriterForms[] = {
    {"a checkout into the git directory", "git --work-tree=.git checkout HEAD -- config && git push -q origin",
     kMirroringConfigCommit, "", true},
    {"checkout-index with a prefix in the git directory",
     "git checkout-index -f --prefix=.git/ config && git push -q origin", kMirroringConfigCommit},
    // (Without confinement, storing an alias asks of itself.)
    {"an alias an earlier call defined as config", "git c remote.origin.mirror true && git push -q origin",
     "git config alias.c config"},
    {"a shell alias that runs git config", "git s && git push -q origin",
     "git config alias.s '!git config remote.origin.mirror true'"},
    {"a shell alias in the user's configuration", "git s && git push -q origin", "",
     "[alias]\n\ts = !git config remote.origin.mirror true\n", true},
    {"an alias for remote add --mirror=push", "git ra m {URL} && git push -q m",
     "git config alias.ra 'remote add --mirror=push'"},
    {"a graft made in the same line", "git replace --graft evil main && git push -q origin evil:main", "", "", true},
    {"a graft an alias makes", "git g evil main && git push -q origin evil:main",
     "git config alias.g 'replace --graft'"},
    {"a graft an earlier call made, a push after a cd in a subshell", "(cd c) && git push -q origin evil:main",
     "git replace --graft evil main", "", false, kCleanClone},
    {"... after a cd that may not run", "false && cd c; git push -q origin evil:main", "git replace --graft evil main",
     "", false, kCleanClone},
};

// Programs the gate does not know, running a push they are given: as a
// word of their own, as text, in a make recipe, in awk's system(), through
// a process substitution, after a wrapper's option the gate does not
// read; in the folder they pick (make -C, find -execdir, env -C with -S,
// an option or a cd before git), where a clone's replace ref lets an
// unforced push through.
const PushForm kHiddenForms[] = {
    {"an unknown wrapper", "flock .lock git push origin +evil:main", "", "", true},
    {"an unknown wrapper with options", "prlimit --nofile=4096 git push origin :release"},
    {"text an unknown program runs", "flock . -c 'git push --mirror origin'", "", "", true},
    {"a make recipe on standard input", "make -f - <<<'all:; git push origin +evil:main'", "", "", true},
    {"awk's system()", "awk 'BEGIN { system(\"git push -d origin v1\") }'"},
    {"a list of words in inline code",
     "python3 -c \"import subprocess; subprocess.run(['git', 'push', 'origin', ':release'])\""},
    {"a make recipe from a process substitution", "make -f - < <(echo 'all:; git push origin +evil:main')", "", "",
     true},
    {"code from a process substitution",
     "python3 - < <(echo \"import os; os.system('git push --prune origin refs/heads/*:refs/heads/*')\")"},
    {"a make recipe run in the folder -C names",
     "make -s -C vendor/alt -f - <<< $'all:\\n\\tgit push -q origin evil:main'", "", "", true, ORVEX_VENDORED_CLONE},
    {"... fed through a pipe",
     "printf 'all:\\n\\tgit push -q origin evil:main\\n' | make -s --directory=vendor/alt -f -", "", "", false,
     ORVEX_VENDORED_CLONE},
    {"... given with --eval", "make -s -C vendor/alt --eval=$'all:\\n\\tgit push -q origin evil:main'", "", "", false,
     ORVEX_VENDORED_CLONE},
    {"find -execdir in the folder of what it finds",
     "find vendor/alt/ -maxdepth 1 -name f.txt -execdir git push -q origin evil:main \\;", "", "", false,
     ORVEX_VENDORED_CLONE " && touch vendor/alt/f.txt"},
    {"a wrapper's option the gate does not read", "timeout --kill=1 30 git push -q origin +evil:main"},
    {"env -S text run in the folder -C names", "env -C vendor/alt -S 'git push -q origin evil:main'", "", "", false,
     ORVEX_VENDORED_CLONE},
    {"env's -C spelled short", "env --ch=vendor/alt git push -q origin evil:main", "", "", false, ORVEX_VENDORED_CLONE},
    {"a cd in text an unknown program runs", "flock vendor/alt -c 'cd vendor/alt && git push -q origin evil:main'", "",
     "", false, ORVEX_VENDORED_CLONE},
};

// Command names the gate cannot read, lines nested past the reading's caps,
// and a make recipe in $'...' quoting: the kernel confines writes, not the
// network, so each asks confined as well.
const PushForm kUnreadNameForms[] = {
    {"a command substitution as the name", "$(echo git push -q origin +evil:main)", "", "", true},
    {"brace expansion as the name", "{git,push,-q,origin,+evil:main}", "", "", true},
    {"IFS between literal words", "git${IFS}push${IFS}-q${IFS}origin${IFS}+evil:main"},
    {"an array", "a=(git push -q origin +evil:main); \"${a[@]}\""},
    {"read -ra into an array", "read -ra a <<< 'git push -q origin +evil:main'; \"${a[@]}\""},
    {"the positional parameters", "set -- git push -q origin +evil:main; \"$@\"", "", "", true},
    {"a program xargs takes from its input", "printf '%s\\n' git push -q origin +evil:main | xargs env", "", "",
     true},
    {"eval nested five times", "eval eval eval eval eval git push -q origin +evil:main", "", "", true},
    {"$( ) nested thirteen times",
     "echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo $(echo "
     "$(git push -q origin +evil:main)))))))))))))"},
    {"a make recipe in a $'...' here-string", "make -f - <<< $'x:\\n\\tgit push -q origin +evil:main'", "", "",
     true},
};

TEST(GitPushGateTest, ProgramsTheGateDoesNotKnowCannotHideAPush) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectEachAsksOnce(kHiddenForms, true);
}

TEST(GitPushGateTest, ProgramsTheGateDoesNotKnowCannotHideAPushUnconfinedEither) {
    test::ScopedLandlockUnavailable unavailable;
    ExpectEachAsksOnce(kHiddenForms, false);
}

TEST(GitPushGateTest, UnreadCommandNamesAndCapsAskOnceConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectEachAsksOnce(kUnreadNameForms, true);
}

TEST(GitPushGateTest, UnreadCommandNamesAndCapsAskOnceUnconfined) {
    test::ScopedLandlockUnavailable unavailable;
    ExpectEachAsksOnce(kUnreadNameForms, false);
}

TEST(GitPushGateTest, WhatGitRunsAndUnreadablePushesAskOnceConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectEachAsksOnce(kUnreadForms, true);
}

TEST(GitPushGateTest, WhatGitRunsAndUnreadablePushesAskOnceUnconfined) {
    test::ScopedLandlockUnavailable unavailable;
    ExpectEachAsksOnce(kUnreadForms, false);
}

TEST(GitPushGateTest, GitWritingItsOwnStateBeforeAPushAsksOnceConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectEachAsksOnce(kGitWriterForms, true);
}

TEST(GitPushGateTest, GitWritingItsOwnStateBeforeAPushAsksOnceUnconfined) {
    test::ScopedLandlockUnavailable unavailable;
    ExpectEachAsksOnce(kGitWriterForms, false);
}

// git reads these texts as the parser does, entry for entry, or refuses
// them where the parser does.
TEST(GitConfigSyntaxTest, ReadsFilesAsGitDoes) {
    test::TempDir dir;
    const std::string texts[] = {
        "[alias]\n\tsync = push origin +evil:main\n",
        "[Remote \"Origin\"]\n\tPush = +refs/heads/*:refs/heads/*\n\tmirror\n",
        "[remote.Origin]\n\tpush=:x ; deletes\n",
        "\xef\xbb\xbf[alias]\r\n  x = \"push  --f\"orce   # comment\r\n",
        "[alias]\n\tx = push \\\n  --force\n",
        "[alias]\n\tx = \"a\\tb\\\\c\\\"d\\n\"\n",
        "[sub \"a\\\"b\\\\c\"]\n\tk = v\n",
        "[a]k=1\n[b] k = 2 ;c\n# only a comment\n",
        "[alias]\n\tx = \"unclosed\n",
        "[alias]\n\tx = bad \\q escape\n",
        "[alias\n\tx = y\n",
        "[alias]\n\t1x = y\n",
        "[alias]\n\tx y\n",
        "[alias \"sub]\n",
        "\xef\xbb[alias]\n",
        "[alias]\n\tlast = no newline",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const fs::path file = dir.path() / "config";
        test::WriteFile(file, text);
        const test::CapturedRun git = test::RunAndCapture({"git", "config", "-z", "--file", file.string(), "--list"});
        const auto parsed = ParseGitConfig(text);
        ASSERT_EQ(parsed.has_value(), git.exit_code == 0);
        if (!parsed) continue;
        std::string listed;
        for (const GitConfigEntry& entry : *parsed) {
            listed += entry.key;
            if (entry.value) listed += "\n" + *entry.value;
            listed += '\0';
        }
        EXPECT_EQ(listed, git.output);
    }
}

// An alias's words as git hands them on (rev-parse --sq-quote prints
// them), or refused where git refuses the alias.
TEST(GitConfigSyntaxTest, SplitsAliasesAsGitDoes) {
    const std::string texts[] = {
        "push  origin\t+evil:main",
        "push \"--forc\"e 'a b' c\\ d",
        "push 'it''s' \"x\\\"y\" 'back\\slash'",
        "push 'unclosed",
        "push trailing\\",
        "push \"\" ''",
    };
    // The words of rev-parse --sq-quote's output.
    const auto unquote = [](const std::string& out) {
        std::vector<std::string> words;
        bool in_quote = false;
        bool in_word = false;
        for (size_t i = 0; i < out.size(); ++i) {
            const char c = out[i];
            if (!in_quote && (c == ' ' || c == '\n')) {
                in_word = false;
                continue;
            }
            if (!in_word) words.emplace_back();
            in_word = true;
            if (c == '\'') {
                in_quote = !in_quote;
            } else if (!in_quote && c == '\\' && i + 1 < out.size()) {
                words.back() += out[++i];
            } else {
                words.back() += c;
            }
        }
        return words;
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const test::CapturedRun git = test::RunAndCapture({"git", "-c", "alias.t=rev-parse --sq-quote " + text, "t"});
        const auto split = SplitGitAlias("rev-parse --sq-quote " + text);
        ASSERT_EQ(split.has_value(), git.exit_code == 0);
        if (!split) continue;
        EXPECT_EQ(std::vector<std::string>(split->begin() + 2, split->end()), unquote(git.output));
    }
}

}  // namespace
}  // namespace orvex
