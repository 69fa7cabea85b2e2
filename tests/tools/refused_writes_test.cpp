// Telling the writes a command's confinement refused from its other
// failures: which standard-error lines report a refused write and where,
// which of those places the confinement alone kept from the command, and
// the note the model gets.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/as_nobody.h"
#include "support/scoped_tmpfs.h"
#include "support/temp_dir.h"
#include "support/write_file.h"
#include "tools/process_runner.h"
#include "gate/refused_writes.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using Places = std::vector<std::string>;

struct LineCase {
    const char* what;
    const char* standard_error;
    Places places;
};

const LineCase kLineCases[] = {
    // Writes, in the words of the programs that report them.
    {"bash redirection", "bash: /x/a: Permission denied", {"/x/a"}},
    {"bash -c with a line number and a space", "bash: line 1: /x/b c: Read-only file system", {"/x/b c"}},
    {"a bash script", "./build.sh: line 3: /tmp/report.txt: Permission denied", {"/tmp/report.txt"}},
    {"dash", "sh: 1: cannot create /tmp/report.txt: Permission denied", {"/tmp/report.txt"}},
    {"zsh", "zsh:1: permission denied: /x/z", {"/x/z"}},
    {"mkdir in the C locale", "mkdir: cannot create directory '/x/y': Permission denied", {"/x/y"}},
    {"mkdir in a UTF-8 locale",
     "mkdir: cannot create directory \xE2\x80\x98/x/y\xE2\x80\x99: Permission denied",
     {"/x/y"}},
    {"touch", "touch: cannot touch '/x': Operation not permitted", {"/x"}},
    {"cp", "cp: cannot create regular file '/x/f': Permission denied", {"/x/f"}},
    {"mv names both ends", "mv: cannot move 'a' to '/x/a': Permission denied", {"a", "/x/a"}},
    {"find -delete", "find: cannot delete './l/v': Permission denied", {"./l/v"}},
    {"tee", "tee: /x/t: Permission denied", {"/x/t"}},
    {"sed -i", "sed: couldn't open temporary file /x/sedAbc1: Permission denied", {"/x/sedAbc1"}},
    {"sed w", "sed: couldn't open file /x/w: Permission denied", {"/x/w"}},
    {"sort -o", "sort: open failed: /x/s: Permission denied", {"/x/s"}},
    {"tar -x", "tar: out/x: Cannot open: Permission denied", {"out/x"}},
    {"mawk", "awk: cannot open \"/x/m\" for output (Permission denied)", {"/x/m"}},
    {"gawk", "awk: cmd. line:1: fatal: can't redirect to `/x/g' (Permission denied)", {"/x/g"}},
    {"ed", "/x/e: Permission denied", {"/x/e"}},
    {"ln", "ln: failed to create hard link 'hard' => '/x/v': Invalid cross-device link", {"hard", "/x/v"}},
    {"git fetch, new wording",
     "fatal: could not open '.git/FETCH_HEAD' for writing: Permission denied",
     {".git/FETCH_HEAD"}},
    {"git fetch, old wording", "error: cannot open '.git/FETCH_HEAD': Permission denied", {".git/FETCH_HEAD"}},
    {"git branch",
     "fatal: cannot lock ref 'refs/heads/h': Unable to create '/r/.git/refs/heads/h.lock': Permission denied",
     {"refs/heads/h", "/r/.git/refs/heads/h.lock"}},
    {"git config", "error: could not lock config file /home/u/.gitconfig: Permission denied", {"/home/u/.gitconfig"}},
    {"git objects",
     "error: insufficient permission for adding an object to repository database .git/objects",
     {".git/objects"}},
    {"git worktree",
     "fatal: could not create leading directories of '../hotfix/.git': Permission denied",
     {"../hotfix/.git"}},
    {"ccache", "ccache: error: Failed to create directory /h/.ccache/tmp: Permission denied", {"/h/.ccache/tmp"}},
    {"python", "PermissionError: [Errno 13] Permission denied: '/x/p'", {"/x/p"}},
    {"python, read-only", "OSError: [Errno 30] Read-only file system: '/x/r'", {"/x/r"}},
    {"pip",
     "ERROR: Could not install packages due to an OSError: [Errno 13] Permission denied: '/usr/lib/x'",
     {"/usr/lib/x"}},
    {"node", "Error: EACCES: permission denied, mkdir '/h/.npm/_cacache'", {"/h/.npm/_cacache"}},
    {"node rename", "Error: EXDEV: cross-device link not permitted, rename '/a' -> '/b'", {"/a", "/b"}},
    {"npm's block",
     "npm error code EACCES\nnpm error syscall mkdir\nnpm error path /h/.npm\nnpm error errno -13\n"
     "npm error   sudo chown -R 0:0 \"/h/.npm\"\n",
     {"/h/.npm"}},
    {"older npm's block", "npm ERR! code EPERM\nnpm ERR! path /h/.npm/x\n", {"/h/.npm/x"}},
    {"each place once, in order, CR LF lines",
     "touch: cannot touch '/b': Permission denied\r\ntouch: cannot touch '/a': Permission denied\r\n"
     "touch: cannot touch '/b': Permission denied\r\n",
     {"/b", "/a"}},
    // Reads, and failures that are no refused write.
    {"find", "find: '/root': Permission denied", {}},
    {"ls", "ls: cannot open directory '/root': Permission denied", {}},
    {"cat", "cat: /root/x: Permission denied", {}},
    {"cp's source", "cp: cannot open '/root/x' for reading: Permission denied", {}},
    {"git reading", "fatal: could not open '/root/x' for reading: Permission denied", {}},
    {"cd", "bash: line 1: cd: /root: Permission denied", {}},
    {"du", "du: cannot read directory '/root': Permission denied", {}},
    {"chmod (not a write the kernel confines)", "chmod: changing permissions of '/x': Operation not permitted", {}},
    {"another error", "mkdir: cannot create directory '/x': File exists", {}},
    {"npm reading", "npm error code EACCES\nnpm error syscall scandir\nnpm error path /root/x\n", {}},
    {"npm, another error", "npm error code ENOENT\nnpm error path /x\n", {}},
    {"the error named in passing", "note: EPERM means 'operation not permitted' on '/x'", {}},
};

TEST(ReportedWritePlacesTest, WriteShapesNameTheirPlacesReadsNone) {
    for (const LineCase& c : kLineCases) {
        EXPECT_EQ(ReportedWritePlaces(c.standard_error), c.places) << c.what;
    }
    // Every line is read, also past a very long one, which names nothing.
    const std::string long_line = "touch: cannot touch '/" + std::string(20000, 'a') + "': Permission denied\n";
    EXPECT_EQ(ReportedWritePlaces(long_line + "tee: /x: Permission denied"), Places{"/x"});
}

// A confined command's layout: a workspace inside a repository, a temporary
// folder, a place outside with a link to it from the workspace.
class FindRefusedWritesTest : public ::testing::Test {
protected:
    void SetUp() override {
        repo_ = dir_.path() / "repo";
        ws_ = repo_ / "pkg";
        tmp_ = dir_.path() / "tmp";
        out_ = dir_.path() / "outside";
        fs::create_directories(repo_ / ".git" / "objects");
        fs::create_directories(repo_ / ".git" / "refs");
        test::WriteFile(repo_ / ".git" / "HEAD", "ref: refs/heads/main\n");
        fs::create_directories(ws_ / "state" / "inner");
        fs::create_directories(tmp_);
        fs::create_directories(out_);
        fs::create_directory_symlink(out_, ws_ / "link");
        confined_.writable_dirs = {ws_.string(), tmp_.string()};
    }

    Places Find(const std::string& standard_error) {
        return FindRefusedWrites(standard_error, confined_, ws_.string());
    }
    static std::string Touch(const fs::path& place) {
        return "touch: cannot touch '" + place.string() + "': Permission denied\n";
    }

    test::TempDir dir_;
    fs::path repo_, ws_, tmp_, out_;
    ConfinedCommand confined_;
};

TEST_F(FindRefusedWritesTest, PlacesOutsideWhatTheCommandMayWrite) {
    // Outside, also where the place and folders above it do not exist yet.
    EXPECT_EQ(Find(Touch(out_ / "new")), Places{(out_ / "new").string()});
    EXPECT_EQ(Find(Touch(out_ / "a" / "b" / "c")), Places{(out_ / "a" / "b" / "c").string()});
    // Through a link of the workspace, named relative to it.
    EXPECT_EQ(Find("bash: line 1: link/v: Permission denied"), Places{(out_ / "v").string()});
    // git's own files lie at the repository's top, above the workspace.
    EXPECT_EQ(Find("fatal: could not open '.git/FETCH_HEAD' for writing: Permission denied"),
              Places{(repo_ / ".git" / "FETCH_HEAD").string()});
    EXPECT_EQ(Find("mv: cannot move 'a' to '../elsewhere': Permission denied"), Places{(repo_ / "elsewhere").string()});
    // The workspace and the temporary folder are the command's own.
    EXPECT_EQ(Find(Touch(ws_ / "x") + Touch(tmp_ / "y") + "touch: cannot touch 'sub/z': Permission denied"), Places{});

    // A place the ruleset keeps out although it lies in the workspace, unless
    // a writable folder lies deeper still.
    confined_.kept_out_dirs = {(ws_ / "state").string()};
    EXPECT_EQ(Find(Touch(ws_ / "state" / "db")), Places{(ws_ / "state" / "db").string()});
    // The folders on the way down to it take no new entries: a file made
    // directly in them is refused, one inside a folder beside the way is not.
    EXPECT_EQ(Find(Touch(ws_ / "new") + Touch(ws_ / "x" / "y")), Places{(ws_ / "new").string()});
    confined_.writable_dirs.push_back((ws_ / "state" / "inner").string());
    EXPECT_EQ(Find(Touch(ws_ / "state" / "inner" / "f")), Places{});
}

TEST_F(FindRefusedWritesTest, PlacesTheEngineCannotWriteEitherAreNoRefusedWrites) {
    // A read-only mount stops root as well.
    test::ScopedTmpfs mount(dir_.path() / "ro", 1 << 20);
    ORVEX_REQUIRE_TMPFS(mount);
    fs::create_directories(mount.path() / "sub");
    ASSERT_TRUE(mount.SetReadOnly(true));
    EXPECT_EQ(Find(Touch(mount.path() / "sub" / "new") + Touch(out_ / "x")), Places{(out_ / "x").string()});

    // An ordinary user's engine counts only what that user could write.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const fs::path own = dir_.path() / "own";
    fs::create_directories(own);
    ASSERT_EQ(::chown(own.c_str(), test::kNobodyId, test::kNobodyId), 0);
    const std::optional<std::string> as_user = test::RunAsNobody([&] {
        std::string found;
        for (const auto& place : Find(Touch(out_ / "x") + Touch(own / "x") + Touch(own / "missing" / "x"))) {
            found += place + "\n";
        }
        return found;
    });
    ASSERT_TRUE(as_user.has_value());
    EXPECT_EQ(*as_user, (own / "x").string() + "\n" + (own / "missing" / "x").string() + "\n");
}

TEST(RefusedWritesNoteTest, NamesAFewPlacesAndTheWayOn) {
    EXPECT_EQ(RefusedWritesNote({}), "");
    const std::string one = RefusedWritesNote({"/h/.npm"});
    EXPECT_EQ(one.rfind(std::string(kRefusedWritesNoteHead) + "/h/.npm. ", 0), 0u) << one;
    EXPECT_NE(one.find("stays done"), std::string::npos);
    EXPECT_NE(one.find("`unconfined`"), std::string::npos);
    const std::string many = RefusedWritesNote({"/1", "/2", "/3", "/4", "/5", "/6", "/7"});
    EXPECT_EQ(many.rfind(std::string(kRefusedWritesNoteHead) + "/1, /2, /3, /4, /5 and 2 more. ", 0), 0u) << many;
}

}  // namespace
}  // namespace orvex
