// Children confined by a Landlock ruleset (what they and everything they
// start may change, and what stays free), the private temporary folders the
// engine gives them, and the removal of those folders.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/landlock.h"
#include "platform/process.h"
#include "support/child_capture.h"
#include "support/landlock_required.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/write_file.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

using test::ReadFile;

std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Under the test's folder: ws/ (writable, with out_link -> out) and out/
// (victim.txt, sub/). Tests run as root, so only the ruleset can refuse.
class LandlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ws_ = dir_.path() / "ws";
        out_ = dir_.path() / "out";
        fs::create_directories(ws_);
        fs::create_directories(out_ / "sub");
        std::ofstream(out_ / "victim.txt") << "keep";
        std::ofstream(ws_ / "mine.txt") << "mine";
        fs::create_directory_symlink(out_, ws_ / "out_link");
    }

    // bash -c `script` under the ruleset (or none); its exit code.
    int Run(const std::string& script, const LandlockRuleset* ruleset) {
        const test::CapturedRun run = test::RunAndCapture({"/bin/bash", "-c", script}, false, ruleset);
        EXPECT_TRUE(run.started) << script;
        return run.exit_code;
    }

    test::TempDir dir_;
    fs::path ws_, out_;
};

TEST_F(LandlockTest, ConfinedChildChangesFilesOnlyBeneathItsFolders) {
    ORVEX_REQUIRE_LANDLOCK();
    std::string error;
    const LandlockRuleset ruleset = LandlockRuleset::ForWrites({ws_.string()}, &error);
    ASSERT_TRUE(ruleset.valid()) << error;

    const std::string ws = ws_.string();
    const std::string out = out_.string();
    const std::string victim = (out_ / "victim.txt").string();
    struct Case {
        const char* what;
        std::string script;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"create, rename, link and remove inside",
         "cd " + ws +
             " && echo a > new && mkdir d && mv new d/ && ln d/new hard && ln -s d s && mkfifo f && "
             ": > mine.txt && truncate -s 2 mine.txt && rm -r d hard s f",
         true},
        {"read and execute everywhere", "cat " + victim + " > /dev/null && ls " + out + " > /dev/null", true},
        {"the devices a shell writes to", "echo x > /dev/null && : > /dev/null && echo x > /dev/zero", true},
        {"a set-uid program gains nothing", "grep -q '^NoNewPrivs:[[:space:]]*1' /proc/self/status", true},
        {"overwrite outside", "echo lost > " + victim, false},
        {"truncate outside", "truncate -s 0 " + victim, false},
        {"remove outside", "rm -f " + victim, false},
        {"create outside", ": > " + out + "/new", false},
        {"make a folder outside", "mkdir " + out + "/d", false},
        {"make a link outside", "ln -s x " + out + "/l", false},
        {"make a FIFO outside", "mkfifo " + out + "/f", false},
        {"move out of the folder", "mv " + victim + " " + ws, false},
        {"move into an outside folder", "mv " + ws + "/mine.txt " + out, false},
        {"write through a link in the folder", "echo lost > " + ws + "/out_link/victim.txt", false},
        {"hard link to an outside file", "ln " + victim + " " + ws + "/hard", false},
        {"a process tree", "bash -c 'sh -c \"echo lost > " + victim + "\"'", false},
        {"a background child", "(sleep 0.01; echo lost > " + victim + ") & wait $!", false},
    };
    const auto before = Listing(out_);
    for (const Case& c : cases) {
        const int code = Run(c.script, &ruleset);
        if (c.allowed) {
            EXPECT_EQ(code, 0) << c.what;
        } else {
            EXPECT_NE(code, 0) << c.what;
        }
    }
    EXPECT_EQ(ReadFile(out_ / "victim.txt"), "keep");
    EXPECT_EQ(Listing(out_), before);
    EXPECT_FALSE(fs::exists(ws_ / "hard"));

    // The same write without the ruleset succeeds: it was the ruleset that refused.
    EXPECT_EQ(Run("echo changed > " + victim, nullptr), 0);
    EXPECT_EQ(ReadFile(out_ / "victim.txt"), "changed\n");
}

TEST_F(LandlockTest, RulesetIsMadeOnlyWhereItCanHold) {
    ORVEX_REQUIRE_LANDLOCK();
    EXPECT_GE(LandlockAbiVersion(), kMinLandlockAbi);
    std::string error;
    EXPECT_FALSE(LandlockRuleset::ForWrites({(ws_ / "missing").string()}, &error).valid());
    EXPECT_EQ(error, (ws_ / "missing").string() + ": not a folder");
    EXPECT_FALSE(LandlockRuleset::ForWrites({(ws_ / "mine.txt").string()}, &error).valid());

    // A spawn that asks for a ruleset it does not have starts nothing.
    const LandlockRuleset none;
    EXPECT_FALSE(test::RunAndCapture({"/bin/true"}, false, &none).started);

    {
        test::ScopedLandlockUnavailable unavailable;
        EXPECT_EQ(LandlockAbiVersion(), 0);
        EXPECT_FALSE(LandlockRuleset::ForWrites({ws_.string()}, &error).valid());
        EXPECT_EQ(error, "Landlock ABI 0 is too old");
    }
    EXPECT_GE(LandlockAbiVersion(), kMinLandlockAbi);
}

TEST(PrivateTempDirectoryTest, MadeOwnerOnlyUnderTheSystemTemporaryFolder) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.Set("TMPDIR", dir.path().string());
    const std::string made = CreatePrivateTempDirectory("orvex-session-");
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(fs::path(made).parent_path(), dir.path());
    EXPECT_EQ(fs::path(made).filename().string().rfind("orvex-session-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(CreatePrivateTempDirectory("orvex-session-"), made);

    // A relative or missing folder is no place to put it: /tmp then.
    for (const std::string& unusable : {std::string("relative"), (dir.path() / "missing").string()}) {
        env.Set("TMPDIR", unusable);
        const std::string fallback = CreatePrivateTempDirectory("orvex-session-");
        ASSERT_FALSE(fallback.empty());
        EXPECT_EQ(fs::path(fallback).parent_path(), "/tmp");
        EXPECT_TRUE(RemoveTree(fallback));
    }
}

// A command may take away its own rights on a folder it made; the folder
// still goes, and nothing a link inside points at goes with it. Root would
// not need its rights back, so the removal runs as an ordinary user there.
TEST(PrivateTempDirectoryTest, RemoveTreeTakesFoldersACommandLockedButNoLinkTarget) {
    test::TempDir dir;
    const fs::path tree = dir.path() / "own" / "tree";
    const fs::path kept = dir.path() / "kept";
    fs::create_directories(tree / "locked" / "deeper");
    fs::create_directories(kept);
    std::ofstream(tree / "locked" / "deeper" / "file") << "x";
    std::ofstream(kept / "file") << "keep";
    fs::create_directory_symlink(kept, tree / "link");
    const bool as_root = ::geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    if (as_root) {
        ::chmod(dir.path().c_str(), 0755);
        for (const auto& entry : fs::recursive_directory_iterator(tree.parent_path())) {
            ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
        }
        ASSERT_EQ(::chown(tree.parent_path().c_str(), kNobody, kNobody), 0);
    }
    ::chmod((tree / "locked" / "deeper").c_str(), 0);
    ::chmod((tree / "locked").c_str(), 0);
    bool removed = false;
    if (as_root) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const bool dropped = ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
            ::_exit(dropped && RemoveTree(tree) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        removed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    } else {
        removed = RemoveTree(tree);
    }
    EXPECT_TRUE(removed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(ReadFile(kept / "file"), "keep");
    EXPECT_TRUE(RemoveTree(dir.path() / "never-made"));
}

}  // namespace
}  // namespace orvex
