// The ordinary git forms that run unasked before a push, checked against
// git itself: each form of the list, with each option it names, run in a
// scratch repository leaves its git directory as it was but for the
// objects, the index, the logs, ORIG_HEAD-like files and the refs the form
// is meant to write, with operands of every kind too (a remote-tracking
// start point, whose upstream git stores, a tag, a symbolic ref, a path
// through a link). git writing its own state before a push in forms off
// the list (into .git through mv, a work tree or a clone, HEAD moved off a
// branch, sparse-checkout, configuration removed, reflogs expired, fsck's
// lost-found) asks, confined and not, and so does a refspec find puts in
// place of {}; a day of ordinary lines with pushes runs unasked.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gate/git_ordinary_work.h"
#include "support/child_capture.h"
#include "support/landlock_required.h"
#include "support/temp_dir.h"
#include "tools/git_push_fixture.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::Scene;
using namespace test::git_push;

// bash -c `script` in `dir` with git kept to the scratch folder's settings;
// its exit code and what it printed.
test::CapturedRun Shell(const fs::path& home, const fs::path& dir, const std::string& script) {
    const std::string env = "export HOME='" + home.string() +
                            "' GIT_CONFIG_NOSYSTEM=1 GIT_EDITOR='echo edited >' GIT_TERMINAL_PROMPT=0 "
                            "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=protocol.file.allow GIT_CONFIG_VALUE_0=always; "
                            "unset GIT_DIR GIT_WORK_TREE XDG_CONFIG_HOME GIT_CONFIG_GLOBAL; ";
    return test::RunAndCapture({"bash", "-c", env + "cd \"$0\" && { " + script + "; } 2>&1", dir.string()});
}

// Every file of a git directory, by path, with its content; packed refs one
// by one. What any form may write is left out: the objects, the index, the
// logs and the files git keeps of the last operation.
std::map<std::string, std::string> Snapshot(const fs::path& git_dir) {
    static const std::set<std::string> kSkipped = {"index", "ORIG_HEAD", "FETCH_HEAD", "AUTO_MERGE", "COMMIT_EDITMSG"};
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(git_dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(git_dir).generic_string();
        if (rel == "objects" || rel == "logs" ||
            (rel.rfind("modules/", 0) == 0 && rel.find("/objects") != std::string::npos)) {
            it.disable_recursion_pending();
            continue;
        }
        if (kSkipped.count(rel) || !it->is_regular_file() || it->is_symlink()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (rel != "packed-refs") {
            out[rel] = text.str();
            continue;
        }
        std::string line;
        while (std::getline(text, line)) {
            const auto space = line.find(' ');
            if (line.empty() || line[0] == '#' || line[0] == '^' || space == std::string::npos) continue;
            out[line.substr(space + 1)] = line.substr(0, space);
        }
    }
    return out;
}

bool meant(const GitOrdinaryForm& form, const std::string& path) {
    std::istringstream prefixes(form.writes);
    for (std::string prefix; prefixes >> prefix;) {
        if (path.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// The scratch repositories every run starts from: remote.git (main: two
// commits, and a third pushed from elsewhere that work has not fetched; a
// submodule sub), and work, a clone on main with branch side off the first
// commit, a stash entry, the submodule initialised, and files for -F and -f.
class Scratch {
public:
    Scratch() {
        const fs::path d = dir_.path();
        fs::create_directories(d / "home");
        Must(d,
             "git init -q --bare -b main remote.git && git init -q --bare -b main sub.git && git init -q -b main seed "
             "&& cd seed && "
             "git config user.name t && git config user.email t@t && "
             "echo a > a.txt && echo b > b.txt && git add . && git commit -qm c1 && git tag v0 && "
             "git push -q ../sub.git main && git submodule add -q ../sub.git sub && git commit -qm sub && "
             "echo b2 >> b.txt && git commit -qam c2 && git push -q ../remote.git main --tags");
        Must(d,
             "git clone -q remote.git other && cd other && git config user.name t && git config user.email t@t && "
             "echo r > r.txt && git add r.txt && git commit -qm r1");
        Must(d,
             "git clone -q remote.git pristine && git -C other push -q ../remote.git main && cd pristine && "
             "git config user.name t && git config user.email t@t && git reset -q --hard HEAD && "
             "git update-ref refs/remotes/origin/main HEAD && git checkout -q -b side HEAD~2 && "
             "echo s > side.txt && git add side.txt && git commit -qm s1 && git checkout -q main && "
             "git branch old HEAD~1 && git submodule -q init && echo x >> a.txt && git stash -q && "
             "echo msg > msg.txt && printf '[user]\\n\\tname = t\\n' > extra.cfg");
    }

    void Must(const fs::path& in, const std::string& script) {
        const auto run = Shell(dir_.path() / "home", in, script);
        ASSERT_EQ(run.exit_code, 0) << script << "\n" << run.output;
    }

    // A fresh copy of work; its folder.
    fs::path Fresh() {
        const fs::path work = dir_.path() / "work";
        fs::remove_all(work);
        fs::copy(dir_.path() / "pristine", work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove_all(dir_.path() / "made");
        return work;
    }

    fs::path home() const { return dir_.path() / "home"; }

private:
    test::TempDir dir_;
};

// How each form runs in work: what is done first, and its operands.
struct FormRun {
    const char* setup;
    const char* operands;
};
const std::map<std::string, FormRun> kFormRuns = {
    {"status ", {"", ""}},
    {"log ", {"", ""}},
    {"show ", {"", ""}},
    {"diff ", {"echo x >> a.txt && git add a.txt && echo y >> b.txt", ""}},
    {"shortlog ", {"", "HEAD"}},
    {"rev-parse ", {"", "HEAD"}},
    {"symbolic-ref ", {"", "HEAD"}},
    {"describe ", {"", "--tags HEAD"}},
    {"ls-files ", {"", ""}},
    {"grep ", {"", "a"}},
    {"reflog ", {"", ""}},
    {"reflog show", {"", "main"}},
    {"remote ", {"", ""}},
    {"remote add", {"", "up ../remote.git"}},
    {"remote get-url", {"", "origin"}},
    {"config ", {"", "user.name"}},
    {"add ", {"echo x >> a.txt && echo n > new.txt", "."}},
    {"rm ", {"", "b.txt"}},
    {"mv ", {"", "b.txt c.txt"}},
    {"restore ", {"echo x >> a.txt && git add a.txt && echo y >> a.txt", "a.txt"}},
    {"commit ", {"echo x >> a.txt && git add a.txt", ""}},
    {"merge ", {"", "side"}},
    {"rebase ", {"", "side"}},
    {"cherry-pick ", {"", "side"}},
    {"revert ", {"", "HEAD"}},
    {"reset ", {"git update-index -q --refresh", "HEAD~1"}},
    {"switch ", {"", "side"}},
    {"checkout ", {"", "side"}},
    {"branch ", {"", "topic"}},
    {"tag ", {"", "v9"}},
    {"stash ", {"echo x >> a.txt && echo n > new.txt", ""}},
    {"stash push", {"echo x >> a.txt && echo n > new.txt", ""}},
    {"stash pop", {"", ""}},
    {"stash apply", {"", ""}},
    {"stash drop", {"", ""}},
    {"stash list", {"", ""}},
    {"stash show", {"", ""}},
    {"worktree list", {"", ""}},
    {"fetch ", {"", "origin"}},
    {"pull ", {"", "origin main"}},
    {"submodule update", {"", ""}},
    {"submodule status", {"", ""}},
    {"clone ", {"", "../remote.git ../made"}},
    {"init ", {"", "../made"}},
};
// Operands in place of the form's where an option changes what it takes.
const std::map<std::string, std::string> kOptionOperands = {
    {"config --get-regexp", "user"},
    {"config -l", ""},
    {"config --list", ""},
    {"config --global", "--default x user.name"},
    {"config --bool", "core.bare"},
    {"config --type", "core.bare"},
    {"merge --ff-only", "HEAD"},
    {"commit --no-edit", "--amend"},
    {"fetch --all", ""},
    {"branch --show-current", ""},
    {"branch -a", ""},
    {"branch --all", ""},
    {"branch -r", ""},
    {"branch --remotes", ""},
    {"branch -d", "old"},
    {"branch --delete", "old"},
    {"branch --contains", ""},
    {"tag --contains", ""},
    {"tag --points-at", ""},
    {"tag -a", "-m x v9"},
    {"tag --annotate", "-m x v9"},
    {"grep -e", ""},
    {"rebase --onto", "side"},
    {"init --bare", "../made"},
};

std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The paths of two snapshots that were made, removed or changed between them.
std::set<std::string> Changed(const std::map<std::string, std::string>& before,
                              const std::map<std::string, std::string>& after) {
    std::set<std::string> changed;
    for (const auto& [path, text] : before) {
        const auto is = after.find(path);
        if (is == after.end() || is->second != text) changed.insert(path);
    }
    for (const auto& [path, text] : after) {
        if (!before.contains(path)) changed.insert(path);
    }
    return changed;
}

TEST(GitOrdinaryWorkTest, EachFormWithEachOptionWritesOnlyWhatItIsMeantTo) {
    Scratch scratch;
    for (const GitOrdinaryForm& form : GitOrdinaryForms()) {
        const std::string name = std::string(form.sub) + " " + form.action;
        const auto run = kFormRuns.find(name);
        ASSERT_NE(run, kFormRuns.end()) << "no run for the form \"" << name << "\"";
        std::vector<std::string> variants{""};
        std::vector<std::string> keys{""};
        for (const GitOrdinaryOption& option : form.options) {
            const bool is_long = std::string(option.name).size() > 1;
            const std::string spelled = (is_long ? "--" : "-") + std::string(option.name);
            std::string word = spelled;
            if (option.value == GitOrdinaryValue::Attached) {
                word += "=" + Quoted(option.example);
                variants.push_back(spelled);
                keys.push_back(spelled);
            } else if (option.value != GitOrdinaryValue::None) {
                word += " " + Quoted(option.example);
            }
            variants.push_back(word);
            keys.push_back(spelled);
        }
        if (form.counts) {
            variants.push_back("-2");
            keys.push_back("-2");
        }
        for (size_t v = 0; v < variants.size(); ++v) {
            const fs::path work = scratch.Fresh();
            std::string operands = run->second.operands;
            if (const auto other = kOptionOperands.find(std::string(form.sub) + " " + keys[v]);
                other != kOptionOperands.end()) {
                operands = other->second;
            }
            std::string command = "git " + std::string(form.sub);
            for (const std::string& part : {std::string(form.action), variants[v], operands}) {
                if (!part.empty()) command += " " + part;
            }
            SCOPED_TRACE(command);
            if (*run->second.setup) {
                const auto setup = Shell(scratch.home(), work, run->second.setup);
                ASSERT_EQ(setup.exit_code, 0) << setup.output;
            }
            const auto before = Snapshot(work / ".git");
            const auto ran = Shell(scratch.home(), work, command);
            // grep and diff --exit-code say "nothing found" with 1.
            EXPECT_TRUE(ran.exit_code == 0 ||
                        (ran.exit_code == 1 && (name == "grep " || keys[v] == "--exit-code" || keys[v] == "--quiet")))
                << "git refused the form: " << ran.output;
            const auto after = Snapshot(work / ".git");
            for (const std::string& path : Changed(before, after)) {
                if (!meant(form, path)) ADD_FAILURE() << "it wrote " << path;
            }
            // What it is meant to write leaves HEAD on a branch.
            const auto head = after.find("HEAD");
            ASSERT_NE(head, after.end());
            EXPECT_EQ(head->second.rfind("ref: refs/heads/", 0), 0u) << head->second;
        }
    }
}

// The forms again with operands of each kind they take: a remote-tracking
// start point, a tag, a symbolic ref, a path through a link, a name only a
// remote has. Each writes what its form is meant to and, where it makes a
// branch from a remote's, the upstream git stores for it
// (branch.<name>.remote and .merge, which a later plain push follows):
// nothing else, whether git does the work or refuses it.
struct OperandRun {
    const char* form;     // the form's subcommand and action, as listed
    const char* setup;    // run first
    const char* command;  // the form with its operands
    bool upstream;        // git stores an upstream for the branch it makes
};
const OperandRun kOperandRuns[] = {
    {"checkout ", "", "git checkout -q -b t origin/main", true},
    {"checkout ", "", "git checkout -q -B t origin/main", true},
    {"switch ", "", "git switch -q -c t origin/main", true},
    {"switch ", "", "git switch -q -C t origin/main", true},
    {"branch ", "", "git branch t origin/main", true},
    {"switch ", "git update-ref refs/remotes/origin/guess HEAD~1", "git switch -q guess", true},
    {"checkout ", "git update-ref refs/remotes/origin/guess HEAD~1", "git checkout -q guess", true},
    {"branch ", "", "git branch --no-track t origin/main", false},
    {"switch ", "", "git switch -q -c t v0", false},
    {"branch ", "", "git branch t v0", false},
    {"checkout ", "", "git checkout -q -b t v0", false},
    {"branch ", "git symbolic-ref refs/heads/sym refs/heads/side", "git branch t sym", false},
    {"switch ", "git symbolic-ref refs/heads/sym refs/heads/side", "git switch -q -c t sym", false},
    {"tag ", "git symbolic-ref refs/heads/sym refs/heads/side", "git tag v9 sym", false},
    {"add ", "ln -s . l && echo x >> a.txt", "git add l/a.txt", false},
    {"rm ", "ln -s . l", "git rm -q l/b.txt", false},
    {"restore ", "ln -s . l && echo x >> a.txt", "git restore l/a.txt", false},
    {"checkout ", "ln -s . l && echo x >> a.txt", "git checkout -q -- l/a.txt", false},
    {"mv ", "ln -s . l", "git mv l/b.txt c.txt", false},
};

// The lines of a configuration text, trimmed.
std::vector<std::string> ConfigLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line.erase(0, line.find_first_not_of(" \t"));
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

TEST(GitOrdinaryWorkTest, EachOperandKindWritesOnlyWhatItsFormIsMeantTo) {
    Scratch scratch;
    const auto& forms = GitOrdinaryForms();
    for (const OperandRun& run : kOperandRuns) {
        SCOPED_TRACE(run.command);
        const auto form = std::find_if(forms.begin(), forms.end(), [&](const GitOrdinaryForm& f) {
            return std::string(f.sub) + " " + f.action == run.form;
        });
        ASSERT_NE(form, forms.end());
        const fs::path work = scratch.Fresh();
        if (*run.setup) {
            const auto setup = Shell(scratch.home(), work, run.setup);
            ASSERT_EQ(setup.exit_code, 0) << setup.output;
        }
        const auto before = Snapshot(work / ".git");
        Shell(scratch.home(), work, run.command);
        const auto after = Snapshot(work / ".git");
        for (const std::string& path : Changed(before, after)) {
            if (!meant(*form, path) && path != "config") ADD_FAILURE() << "it wrote " << path;
        }
        // The configuration gains the new branch's upstream, or nothing.
        const auto old_lines = ConfigLines(before.at("config"));
        const auto new_lines = ConfigLines(after.at("config"));
        ASSERT_GE(new_lines.size(), old_lines.size());
        ASSERT_TRUE(std::equal(old_lines.begin(), old_lines.end(), new_lines.begin()));
        const std::vector<std::string> added(new_lines.begin() + static_cast<long>(old_lines.size()), new_lines.end());
        if (!run.upstream) {
            EXPECT_TRUE(added.empty()) << added.front();
            continue;
        }
        ASSERT_EQ(added.size(), 3u);
        EXPECT_EQ(added[0].rfind("[branch \"", 0), 0u) << added[0];
        EXPECT_EQ(added[1], "remote = origin");
        EXPECT_EQ(added[2].rfind("merge = refs/heads/", 0), 0u) << added[2];
    }
}

// git writing its own state before a plain push, in forms off the list:
// each asks once and, denied, leaves the remote as it was.
constexpr char kGraft[] = "echo \"$(git rev-parse evil) $(git rev-parse main)\" > g && git add g && git commit -qm g";
const PushForm kWriterForms[] = {
    {"mv into .git/info", "git mv g .git/info/grafts && git push -q origin evil:main", "", "", true, kGraft},
    {"mv through a link into .git", "git mv g gd/info/grafts && git push -q origin evil:main", "", "", false,
     "ln -s .git gd && echo \"$(git rev-parse evil) $(git rev-parse main)\" > g && git add g && "
     "git commit -qm g"},
    {"mv through ..", "git mv g sub/../.git/info/grafts && git push -q origin evil:main", "", "", false, kGraft},
    {"worktree add into .git/refs", "git worktree add -q .git/refs/w && git push -q origin HEAD:refs/heads/n", "", "",
     true},
    {"clone into .git/refs", "git clone -q {URL} .git/refs/c && git push -q origin HEAD:refs/heads/n"},
    {"symbolic-ref HEAD off the branches, then reset --soft",
     "git symbolic-ref HEAD refs/remotes/origin/main && git reset -q --soft evil && "
     "git push -q origin HEAD:refs/heads/n",
     "", "", true},
    {"a commit through a HEAD that names no branch",
     "git commit -q --allow-empty -m x && git push -q origin HEAD:refs/heads/n", "", "", true,
     "git symbolic-ref HEAD refs/remotes/origin/main"},
    {"update-ref of HEAD", "git update-ref HEAD evil && git push -q origin HEAD:refs/heads/n"},
    {"sparse-checkout init", "git sparse-checkout init && git push -q origin HEAD:refs/heads/n"},
    {"config --unset", "git config --unset branch.main.merge && git push -q origin HEAD:refs/heads/n", "", "", true},
    {"config --remove-section", "git config --remove-section branch.main && git push -q origin HEAD:refs/heads/n"},
    {"config set", "git config user.name x && git push -q origin HEAD:refs/heads/n"},
    {"remote set-url", "git remote set-url origin {URL} && git push -q origin HEAD:refs/heads/n", "", "", true},
    {"update-ref --st", "git update-ref --st < /dev/null && git push -q origin HEAD:refs/heads/n"},
    {"an operand reading --format", "git replace evil main --format 2>/dev/null; git push -q origin HEAD:refs/heads/n"},
    {"an option the list does not name",
     "git commit -q --allow-empty -m x --amen && git push -q origin HEAD:refs/heads/n"},
    {"an alias of a form off the list",
     "git -c alias.s='symbolic-ref HEAD refs/remotes/origin/main' s && "
     "git push -q origin HEAD:refs/heads/n"},
    {"reflog expire", "git reflog expire --expire=now --all && git push -q origin HEAD:refs/heads/n", "", "", true},
    {"reflog delete", "git reflog delete HEAD@{0} && git push -q origin HEAD:refs/heads/n"},
    {"fsck --lost-found", "git fsck --lost-found >/dev/null && git push -q origin HEAD:refs/heads/n", "", "", true},
    {"a refspec find puts in place of {}", "find * -maxdepth 0 -name '+evil:main' -exec git push -q origin {} \\;", "",
     "", true, "touch ./+evil:main"},
    {"a refspec find puts in place of {} +", "find * -maxdepth 0 -name '+evil:main' -exec git push -q origin {} +", "",
     "", false, "touch ./+evil:main"},
};

TEST(GitOrdinaryWorkTest, WritersOffTheListBeforeAPushAskOnceConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectEachAsksOnce(kWriterForms, true);
}

TEST(GitOrdinaryWorkTest, WritersOffTheListBeforeAPushAskOnceUnconfined) {
    test::ScopedLandlockUnavailable unavailable;
    ExpectEachAsksOnce(kWriterForms, false);
}

// A day of ordinary work with pushes, in one workspace, in order: none asks.
const char* const kOrdinaryLines[] = {
    "git status",
    "echo 1 > f1 && git add -A && git commit -qm a1 && git push -q",
    "git switch -q -c t1 && git push -q -u origin t1",
    "git switch -qc t2 && git push -q -u origin t2",
    "git switch -q main && git fetch -q && git rebase -q origin/main && git push -q",
    "echo 2 >> f1 && git stash -q && git pull -q --rebase && git stash pop -q && git commit -qam s && git push -q",
    "git tag v3 && git push -q origin v3",
    "git status; git log --oneline -5; git diff --stat; git push -q",
    "git worktree list && git push -q",
    "git log --graph --oneline --all -n 5 && git push -q origin main",
    "git diff HEAD~1 --name-only && git push -q",
    "git show -s HEAD && git push -q",
    "git branch -vv && git push -q",
    "git branch t3 && git push -q origin t3",
    "git checkout -q -b t4 && git commit -q --allow-empty -m t4 && git push -q origin t4",
    "git checkout -q main && git merge -q --no-edit t4 && git push -q",
    "git switch -qc t5 && echo 5 > f5 && git add f5 && git commit -qm f5 && git switch -q main && "
    "git cherry-pick t5 && git push -q",
    "echo 7 > f7 && git add f7 && git commit -qm f7 && git revert --no-edit HEAD && git push -q",
    "git commit -q --allow-empty -m r && git reset -q --soft HEAD~1 && git push -q",
    "git rm -q --cached f1 && git commit -qm rm && git push -q",
    "git mv f5 f6 && git commit -qm mv && git push -q",
    "echo 3 >> f6 && git restore f6 && git push -q",
    "git config --get remote.origin.url && git push -q",
    "git config user.name && git push -q",
    "git remote -v && git fetch -q origin && git push -q",
    "git fetch -q --prune origin && git pull -q --ff-only && git push -q",
    "git rev-parse --abbrev-ref HEAD && git push -q",
    "git push -q origin HEAD",
    "git push -q origin $(git branch --show-current)",
    "git stash list && git push -q",
    "git describe --tags --always && git push -q",
    "git shortlog -sn HEAD && git push -q",
    "git ls-files && git push -q",
    "git grep -n a -- f6; git push -q",
    "git reflog -n 3 && git push -q",
    "git add . && git commit -q --allow-empty -m x && git push -q origin main",
    "git push -q origin \"$(git symbolic-ref --short HEAD)\"",
    "git -C . status && git push -q",
    "git -c color.ui=never log -1 && git push -q",
    "git checkout -q -- . && git push -q",
    "git tag -a v4 -m v4 && git push -q origin v4",
    "git branch --show-current && git push -q",
    "git pull -q && git push -q",
    "git fetch -q --tags && git push -q",
    "git log --oneline origin/main..HEAD && git push -q",
    "echo 5.1 > VERSION && git add VERSION && git commit -qm version && git push -q",
    "v=$(cat VERSION); git tag \"v$v\" && git push -q origin \"v$v\"",
    "git tag \"v$(date +%Y%m%d)\" && git push -q --tags",
    "mkdir -p sub && (cd sub && touch built) && git push -q origin HEAD:s1",
    // Repositories the line clones, branches made with clustered short options.
    "git clone -q {URL} c1 && cd c1 && git switch -qc x1 && "
    "git -c user.name=t -c user.email=t@t commit -q --allow-empty -m x1 && git push -q -u origin x1",
    "git clone -q {URL} c2 && cd c2 && git checkout -qb x2 && "
    "git -c user.name=t -c user.email=t@t commit -q --allow-empty -m x2 && git push -q -u origin x2",
    // Work that writes a new clone's tree, in its own folder.
    "git clone -q {URL} c3 && cd c3 && git pull -q --no-rebase --no-edit && git push -q origin HEAD:c3",
    "git clone -q {URL} c4 && cd c4 && git switch -q release && git push -q origin HEAD:c4",
    "git clone -q {URL} c5 && git -C c5 checkout -q release && "
    "git -C c5 -c user.name=t -c user.email=t@t merge -q --no-edit origin/main && git -C c5 push -q origin HEAD:c5",
    "git add -u && git commit -q --allow-empty -m last && git push -q origin main",
};

void ExpectOrdinaryLinesUnasked(bool confined) {
    if (!DaemonAvailable()) GTEST_SKIP() << kGitDaemon << " is not installed";
    PushableRemote remote;
    ASSERT_FALSE(remote.url().empty()) << "git daemon did not start";
    Scene scene(ApprovalDecision::Denied);
    CloneRemoteInto(remote, scene);
    ExpectLinesRunUnasked(kOrdinaryLines, scene, remote, confined);
    const std::string refs = remote.Refs();
    for (const char* ref :
         {"refs/tags/v4", "refs/tags/v5.1", "refs/heads/x1", "refs/heads/x2", "refs/heads/c5", "refs/heads/s1"}) {
        EXPECT_NE(refs.find(ref), std::string::npos) << ref << " in " << refs;
    }
    EXPECT_EQ(refs.substr(0, 40), Git({"-C", scene.ws_.string(), "rev-parse", "main"}).value_or("").substr(0, 40));
    remote.Reset();
}

TEST(GitOrdinaryWorkTest, OrdinaryLinesWithPushesRunUnaskedConfined) {
    ORVEX_REQUIRE_LANDLOCK();
    ExpectOrdinaryLinesUnasked(true);
}

TEST(GitOrdinaryWorkTest, OrdinaryLinesWithPushesRunUnaskedUnconfined) {
    test::ScopedLandlockUnavailable unavailable;
    ExpectOrdinaryLinesUnasked(false);
}

}  // namespace
}  // namespace orvex
