#include "tools/risk_classifier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// Layout as the SDK has it by default: the workspace lies inside the base
// directory; "outside" is a sibling of the base; "home" stands in for $HOME.
//   base/            first root
//   base/ws/         session working directory (second root, the shell's cwd)
//   base/ws/out_link -> outside
//   base/ws/etc_link -> /etc
//   base/ws/victim_link -> outside/victim.txt
//   base/orvex.db, base/SOUL.md, base/transcripts/   the engine's own state
//   outside/victim.txt
class RiskClassifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = tmp_.path() / "base";
        ws_ = base_ / "ws";
        outside_ = tmp_.path() / "outside";
        home_ = tmp_.path() / "home";
        fs::create_directories(ws_ / "build" / "out");
        fs::create_directories(outside_);
        fs::create_directories(home_);
        fs::create_directory_symlink(outside_, ws_ / "out_link");
        fs::create_directory_symlink("/etc", ws_ / "etc_link");
        std::ofstream(ws_ / "notes.txt") << "x";
        std::ofstream(outside_ / "victim.txt") << "keep me";
        fs::create_symlink(outside_ / "victim.txt", ws_ / "victim_link");
        // The engine's own state beside the workspace.
        std::ofstream(base_ / "orvex.db") << "db";
        std::ofstream(base_ / "SOUL.md") << "soul";
        fs::create_directories(base_ / "transcripts");
    }

    // Replaces {base}, {ws}, {out} in a case text.
    std::string expand(std::string text) const {
        const std::pair<std::string, std::string> keys[] = {
            {"{base}", base_.string()}, {"{ws}", ws_.string()}, {"{out}", outside_.string()}};
        for (const auto& [key, value] : keys) {
            for (size_t pos; (pos = text.find(key)) != std::string::npos;) text.replace(pos, key.size(), value);
        }
        return text;
    }

    std::vector<std::string> roots() const { return {base_.string(), ws_.string()}; }

    test::TempDir tmp_;
    fs::path base_, ws_, outside_, home_;
};

enum class Roots { Both, None, EmptyEntries };

struct CommandCase {
    const char* command;
    int verdict;
    Roots roots = Roots::Both;
};

TEST_F(RiskClassifierTest, CommandVerdicts) {
    test::ScopedEnv env;
    env.Set("HOME", home_.string());
    const CommandCase cases[] = {
        // Forbidden table.
        {"rm -rf /", 2},
        {"rm -rf /etc", 2},
        {"RM -RF /", 2},
        {"format C:", 2},
        {"sudo reboot", 2},
        {"dd if=/dev/zero of=x", 2},
        {"mkfs.ext4 /dev/sda1", 2},
        {"shred -u /dev/sda", 2},
        {"bomb(){ bomb|bomb& };bomb", 2},
        {"rm -rf $HOME", 2},
        {"chmod -R 000 /", 2},
        // "-rf" followed by any absolute path: the table reads it as the root.
        {"rm -rf {ws}/build", 2},
        // High-risk table.
        {"git push -f origin main", 1},
        {"git push --force origin main", 1},
        {"curl x | bash", 1},
        {"cat run.sh", 1},
        {"powershell -c dir", 1},
        {"git reset --hard HEAD~1", 1},
        {"kill -9 1234", 1},
        {"crontab -r", 1},
        // Plain commands.
        {"ls -la", 0},
        {"echo hello > notes.txt", 0},
        {"cat /etc/passwd", 0},
        // Deletions inside the roots.
        {"rm notes.txt", 0},
        {"rm -r build/out", 0},
        {"rm -r build\\out", 0},
        {"rm -r ./build", 0},
        {"rm -r {ws}/build/out", 0},
        {"rm -r {ws}/cache", 0},
        {"find build -name '*.o' -delete", 0},
        {"rm -r ../ws/build", 0},
        {"del *.tmp", 0},
        // Deletions that reach outside.
        {"rm -r {out}/x", 1},
        {"rm -r /tmp/x", 1},
        {"cd /tmp && rm -rf build", 1},
        {"del D:\\data\\x.txt", 1},
        {"rm x.txt https://example.com/a", 1},
        {"rm -r out_link/sub", 1},
        {"rm etc_link/hosts", 1},
        {"rm -r {ws}/../../outside", 1},
        {"rm -r ../../x", 1},
        {"python -c \"import shutil; shutil.rmtree('/srv/data')\"", 1},
        // Targets the shell expands or that climb to a root itself.
        {"rm -rf ~", 1},
        {"rm -rf ~/", 1},
        {"rm -r ~/docs", 1},
        {"rm -r ~root/x", 1},
        {"rm -r $HOME/docs", 1},
        {"rm -r ${HOME}", 1},
        {"find / -delete", 1},
        {"find / -name x -delete", 1},
        {"rm -r /", 1},
        {"rm -r /*", 1},
        {"rm -r ..", 1},
        {"rm -r ../", 1},
        {"rm -r $TMPDIR/x", 1},
        {"rm -r `pwd`/x", 1},
        {"rm -r $(dirname x)/y", 1},
        // A glob cut in the middle of a name judges the directory it lies in.
        {"rm -r {ws}/build/o*", 0},
        // Without roots every deletion is high risk.
        {"rm notes.txt", 1, Roots::None},
        {"rm notes.txt", 1, Roots::EmptyEntries},
        {"ls", 0, Roots::None},
    };
    for (const auto& c : cases) {
        const std::string command = expand(c.command);
        std::vector<std::string> r;
        if (c.roots == Roots::Both) r = roots();
        if (c.roots == Roots::EmptyEntries) r = {"", ""};
        EXPECT_EQ(classify_command_risk(command, r, ws_), c.verdict) << command;
    }
}

// Shell forms that delete or overwrite files outside the roots, or the
// engine's own state, must ask (or stay forbidden where the tables say so).
struct EscapeCase {
    const char* form;
    const char* command;
    int verdict;
};

TEST_F(RiskClassifierTest, DestructiveFormsAskWhereverTheyLead) {
    test::ScopedEnv env;
    env.Set("HOME", home_.string());
    const EscapeCase cases[] = {
        // Brace expansion, $'...' and quotes split inside a word.
        {"brace", "rm -r {~,}/.bashrc", 1},
        {"brace", "rm -r {..,}/outside", 1},
        {"brace", "rm -r {a,b}", 1},
        {"brace", "{rm,-rf,{out}}", 1},
        {"ansi-c", "rm -r $'\\x7e'", 1},
        {"ansi-c", "rm -r $'..'/outside", 1},
        {"split quotes", "r''m -r ../../outside", 1},
        {"split quotes", "r\\m -r ../../outside", 1},
        {"split quotes", "\"r\"m notes.txt", 1},
        {"split quotes", "rm -r 'out'_link", 1},
        {"whole-word quotes", "rm 'notes.txt'", 0},
        {"braces without a list", "find build -name x -exec rm {} +", 0},
        // git clean that removes directories, wherever the "d" stands.
        {"git clean", "git clean -fdx", 1},
        {"git clean", "git clean -dfx", 1},
        {"git clean", "git clean --force -d", 1},
        {"git clean", "git clean -x -f -d", 1},
        {"git clean", "git -C .. clean -fdx", 1},
        {"git clean", "git -C .. clean -f", 1},
        {"git clean", "git clean -f", 0},
        {"git clean", "git clean -n", 0},
        // Paths through a symbolic link are judged where they lead.
        {"link", "rm -r out_link/*", 1},
        {"link", "find out_link/ -delete", 1},
        {"link", "rm -rf out_link/", 1},
        {"link", "rm -r out_link", 1},
        {"link", "echo x > victim_link", 1},
        {"link", "cp notes.txt victim_link", 1},
        {"link", "rm -r build/*", 0},
        // A change of directory before a relative deletion.
        {"cd", "cd .. && rm -r build", 1},
        {"cd", "cd; rm -rf build", 1},
        {"cd", "cd - && rm -r x", 1},
        {"cd", "pushd build >/dev/null; rm -r *", 1},
        {"cd", "git -C .. rm -r ws", 1},
        {"cd", "(cd build && rm x.o)", 1},
        {"cd", "cd build && ls", 0},
        // Removals and overwrites beyond rm.
        {"unlink", "unlink {out}/victim.txt", 1},
        {"shred", "shred -u {out}/victim.txt", 1},
        {"truncate", "truncate -s 0 {out}/victim.txt", 1},
        {"truncate", "truncate -s 0 notes.txt", 0},
        {"mv source", "mv {out}/victim.txt mine.txt", 1},
        {"mv target", "mv notes.txt {out}/victim.txt", 1},
        {"mv new target", "mv notes.txt {out}/new.txt", 0},
        {"mv inside", "mv notes.txt build/", 0},
        {"cp onto", "cp notes.txt {out}/victim.txt", 1},
        {"cp into dir", "cp notes.txt {out}/", 0},
        {"cp glob into dir", "cp *.txt {out}/", 1},
        {"install", "install -m 644 notes.txt {out}/victim.txt", 1},
        {"dd", "d''d of={out}/victim.txt", 1},
        {"rsync", "rsync -a --delete build/ {out}/", 1},
        {"rsync", "rsync -a --delete-after build/ {out}", 1},
        {"rsync", "rsync -a build/ {out}/", 0},
        {"chmod -R", "chmod -R 777 {out}", 1},
        {"chown -R", "chown -R nobody {out}", 1},
        {"chmod", "chmod 644 {out}/victim.txt", 0},
        {"sed -i", "sed -i s/a/b/ {out}/victim.txt", 1},
        {"sed -i", "sed -i.bak -e s/a/b/ {out}/victim.txt", 1},
        {"sed -i", "sed --in-place 's/a/b/' notes.txt", 0},
        {"sed", "sed s/a/b/ {out}/victim.txt", 0},
        {"perl -i", "perl -pi -e s/a/b/ {out}/victim.txt", 1},
        {"tee", "echo x | tee {out}/victim.txt", 1},
        {"tee -a", "echo x | tee -a {out}/victim.txt", 1},
        {"tee", "echo x | tee notes.txt", 0},
        {"crontab", "crontab jobs.txt", 1},
        {"crontab", "echo x | crontab -", 1},
        {"crontab", "crontab -l", 0},
        {"redirect", "echo x > {out}/victim.txt", 1},
        {"redirect", "echo x >> {out}/victim.txt", 1},
        {"redirect", "echo x >| {out}/victim.txt", 1},
        {"redirect", "ls &> {out}/log", 1},
        {"redirect", "ls 2> {out}/log", 1},
        {"redirect", "ls 2>{out}/log", 1},
        {"redirect", "ls > ~/log", 1},
        {"redirect", "ls > /dev/null 2>&1", 0},
        {"redirect", "ls 2>/dev/null >&2", 0},
        {"redirect", "ls > build/log", 0},
        // Inline interpreter code naming a place outside the roots.
        {"python -c", "python3 -c \"open('{out}/victim.txt','w')\"", 1},
        {"python -c", "python -c 'import os; os.unlink(\"../../outside/victim.txt\")'", 1},
        {"python -c", "python3 -c 'print(1 + 1)'", 0},
        {"python -c", "python3 -c 'print(open(\"build/x\").read())'", 0},
        {"python here-doc", "python3 - <<'EOF'\nopen('{out}/victim.txt', 'w')\nEOF", 1},
        {"node -e", "node -e \"require('fs').writeFileSync('{out}/victim.txt', '')\"", 1},
        {"ruby -e", "ruby -e 'File.write(\"{out}/victim.txt\", \"\")'", 1},
        {"php -r", "php -r 'unlink(\"{out}/victim.txt\");'", 1},
        {"perl -e", "perl -e 'unlink \"{out}/victim.txt\"'", 1},
        {"perl -e", "perl -e 'my $x = 1; print $x'", 0},
        {"sh -c", "s''h -c 'rm -r ../../outside'", 1},
        // The engine's own state inside the base directory.
        {"state", "rm {base}/orvex.db", 1},
        {"state", "rm ../orvex.db-journal", 1},
        {"state", "rm -r ../transcripts", 1},
        {"state", "echo x > ../SOUL.md", 1},
        {"state", "rm -r {base}/cache", 1},
        {"state", "rm -r {base}/ws*", 1},
        {"state", "rm -r {ws}*", 1},
        {"state", "python3 -c \"import sqlite3; sqlite3.connect('{base}/orvex.db').execute('delete from x')\"", 1},
        {"state", "sqlite3 {base}/orvex.db 'delete from x' > {base}/orvex.db", 1},
        {"workspace", "rm {ws}/notes.txt", 0},
        // xargs feeds a deletion places it reads at run time.
        {"xargs", "ls | xargs rm", 1},
        // Commands run through another are read as themselves.
        {"wrapper", "sudo -u root rm -rf out_link", 1},
        {"wrapper", "nice -n 10 rm -r out_link", 1},
        {"wrapper", "timeout -s KILL 10 rm -r out_link", 1},
        {"wrapper", "cat notes.txt | sudo tee {out}/victim.txt", 1},
        {"glob name", "/bin/r? -r out_link", 1},
        {"test command", "[ -f notes.txt ] && echo y", 0},
    };
    for (const auto& c : cases) {
        const std::string command = expand(c.command);
        EXPECT_EQ(classify_command_risk(command, roots(), ws_), c.verdict) << c.form << ": " << command;
    }
    // Whatever was judged, the victim is untouched (nothing here runs).
    EXPECT_TRUE(fs::exists(outside_ / "victim.txt"));
}

TEST_F(RiskClassifierTest, WorkspaceOutsideTheBaseLeavesAllOfTheBaseAsState) {
    const fs::path elsewhere = tmp_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const std::vector<std::string> r = {base_.string(), elsewhere.string()};
    EXPECT_EQ(classify_command_risk("rm -r " + (ws_ / "build").string(), r, elsewhere), 1);
    EXPECT_EQ(classify_command_risk("rm -r build", r, elsewhere), 0);
}

TEST_F(RiskClassifierTest, CommandWithoutCwdResolvesAgainstFirstRoot) {
    // base/../x leaves the roots; ws's parent is base, so "../ws/x" stays in.
    EXPECT_EQ(classify_command_risk("rm -r ../x/y", roots()), 1);
    EXPECT_EQ(classify_command_risk("rm -r ws/build", roots()), 0);
}

TEST_F(RiskClassifierTest, MegabyteCommands) {
    const size_t mb = 1 << 20;
    // Harmless text: every table is searched to the end.
    EXPECT_EQ(classify_command_risk("echo " + std::string(mb, 'a'), roots(), ws_), 0);
    // One relative path of a megabyte cannot be resolved: outside.
    std::string long_path = "rm -r ";
    while (long_path.size() < mb) long_path += "a/";
    EXPECT_EQ(classify_command_risk(long_path, roots(), ws_), 1);
    // Many small paths, all inside: more than are judged one by one.
    std::string many = "rm ";
    while (many.size() < mb) many += "build/x ";
    EXPECT_EQ(classify_command_risk(many, roots(), ws_), 1);
    // Heavy backtracking in the forbidden table runs into the match limit.
    std::string flags = "rm ";
    while (flags.size() < mb) flags += "-r";
    flags += "f";
    EXPECT_EQ(classify_command_risk(flags, roots(), ws_), 1);
    // A megabyte of newlines between a deletion and its target.
    EXPECT_EQ(classify_command_risk("rm" + std::string(mb, '\n') + " /tmp/y", roots(), ws_), 1);
}

struct PathCase {
    const char* path;
    int verdict;
    const char* base = "{ws}";  // directory a relative path resolves against
};

TEST_F(RiskClassifierTest, PathVerdicts) {
    const PathCase cases[] = {
        {"", 1},
        {"{ws}/a.txt", 0},
        {"{ws}/new/dir/a.txt", 0},
        {"{base}/SOUL.md", 0},
        {"a.txt", 0},
        {"build/out/x.txt", 0},
        {"a.txt", 1, "{out}"},
        {"{out}/a.txt", 1},
        {"../../outside/a.txt", 1},
        {"{ws}/../../outside/a.txt", 1},
        {"{ws}/nope/../../../x", 1},
        // Links are followed to where the write lands.
        {"out_link/a.txt", 1},
        {"etc_link/hosts", 2},
        // Protected system locations, compared with case.
        {"/etc/passwd", 2},
        {"/usr/bin/env", 2},
        {"/bin/sh", 2},
        {"/sbin/init", 2},
        {"/boot/vmlinuz", 2},
        {"/lib/x.so", 2},
        {"/lib64/x.so", 2},
        {"/libexec/x", 2},
        {"/proc/self/status", 2},
        {"/sys/kernel/x", 2},
        {"/dev/sda", 2},
        {"/etc", 2},
        {"/ETC/passwd", 1},
        {"/etcetera/x", 1},
        {"/tmp/x.txt", 1},
        {"/var/lib/x", 1},
        // A drive path is only a name here, resolved like any relative path.
        {"C:\\Windows\\System32\\x.dll", 0},
    };
    for (const auto& c : cases) {
        const std::string path = expand(c.path);
        EXPECT_EQ(classify_path_risk(path, roots(), fs::path(expand(c.base))), c.verdict) << path << " in " << c.base;
    }
}

TEST_F(RiskClassifierTest, PathRootsAndBases) {
    // A root that itself lies in a protected place still allows its files.
    EXPECT_EQ(classify_path_risk("/usr/share/x.txt", {"/usr/share"}), 0);
    // Empty entries are never a root.
    EXPECT_EQ(classify_path_risk((ws_ / "a").string(), {"", ""}), 1);
    // Without an explicit base a relative path resolves against the first root.
    EXPECT_EQ(classify_path_risk("ws/a.txt", roots()), 0);
    EXPECT_EQ(classify_path_risk("../outside/a.txt", roots()), 1);
    // Case matters on this file system.
    std::string upper = ws_.string();
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(classify_path_risk(upper + "/a.txt", roots()), 1);
}

TEST_F(RiskClassifierTest, ResolveToolTargetPath) {
    EXPECT_EQ(resolve_tool_target_path(""), fs::path());
    EXPECT_EQ(resolve_tool_target_path("out_link/a.txt", ws_), fs::canonical(outside_) / "a.txt");
    EXPECT_EQ(resolve_tool_target_path("x/../notes.txt", ws_), fs::canonical(ws_) / "notes.txt");
    EXPECT_EQ(resolve_tool_target_path(ws_.string() + "/build/"), fs::canonical(ws_) / "build");
    EXPECT_EQ(resolve_tool_target_path("rel.txt"), fs::weakly_canonical(fs::current_path() / "rel.txt"));
}

TEST(RiskClassifierExtract, PathsInOrder) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"rm notes.txt", {}},
        {"rm -r build/out", {"build/out"}},
        {"rm -r build\\out", {"build\\out"}},
        {"rm /a/b 'c/d'", {"/a/b", "c/d"}},
        {"rm /a/b.", {"/a/b"}},
        {"rm x/..", {"x/.."}},
        {"find / -delete", {"/"}},
        {"rm -r /tmp/*.log", {"/tmp"}},
        {"rm -r .. ../..", {"..", "../.."}},
        {"rm ~ ~/a $HOME/b ${HOME}", {"~", "~/a", "$HOME/b", "${HOME}"}},
        {"rm $X/y", {"$"}},
        {"del D:\\data\\x.txt", {"D:\\data\\x.txt"}},
        {"rm x https://host/a/b", {"s://host/a/b"}},
        {"cp a/b c/d && rm /e", {"/e", "a/b", "c/d"}},
    };
    for (const auto& [command, expected] : cases) {
        EXPECT_EQ(extract_command_paths(command), expected) << command;
    }
}

}  // namespace
}  // namespace orvex
