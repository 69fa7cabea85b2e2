// Opening, replacing and removing with no link followed: the walk from "/",
// the replacement through a folder's descriptor, and the removal of a tree
// while a folder in it is swapped for a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/fd_io.h"
#include "platform/file.h"
#include "support/folder_swapper.h"
#include "support/temp_dir.h"
#include "support/write_file.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

TEST(NoFollowWalkTest, ReachesFoldersOnlyWhereNoLinkLeads) {
    test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "a" / "b");
    test::WriteFile(root / "file", "f");
    fs::create_directory_symlink(root / "a", root / "link");
    struct Case {
        fs::path path;
        bool make_missing;
        int error;  // 0: opens
        fs::path at;
    };
    const Case cases[] = {
        {root / "a" / "b", false, 0, {}},
        {root / "link", false, ELOOP, root / "link"},
        {root / "link" / "b", true, ELOOP, root / "link"},
        {root / "file" / "x", false, ENOTDIR, root / "file"},
        {root / "file" / "x", true, EEXIST, root / "file"},  // as mkdir says
        {root / "none" / "x", false, ENOENT, root / "none"},
        {root / "new" / "deeper", true, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string() + (c.make_missing ? " making" : ""));
        PathWalkFailure failed;
        const UniqueFd fd = OpenDirectoryNoFollow(c.path, c.make_missing, &failed);
        EXPECT_EQ(fd.valid(), c.error == 0);
        EXPECT_EQ(failed.error, c.error);
        EXPECT_EQ(failed.at, c.at);
    }
    EXPECT_EQ(fs::status(root / "new").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(root / "new" / "deeper").permissions(), fs::perms::owner_all);
}

// The file is replaced in the folder the descriptor holds, whatever name
// that folder has by then; it keeps the mode of the file it replaces, and a
// link under its name is replaced, not written through.
TEST(NoFollowWalkTest, ReplacesThroughTheFolderItHolds) {
    test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "d");
    fs::create_directories(root / "outside");
    test::WriteFile(root / "d" / "run.sh", "old");
    fs::permissions(root / "d" / "run.sh", static_cast<fs::perms>(0751));
    test::WriteFile(root / "outside" / "victim", "keep");
    fs::create_symlink(root / "outside" / "victim", root / "d" / "planted");

    const UniqueFd folder = OpenDirectoryNoFollow(root / "d", false);
    ASSERT_TRUE(folder.valid());
    fs::rename(root / "d", root / "moved");
    fs::create_directory_symlink(root / "outside", root / "d");
    const auto write = [](const std::string& text) {
        return [text](int fd) {
            return WriteFully(fd, text.data(), text.size());
        };
    };
    const auto temp = [] {
        return std::string(".tmp-replace");
    };
    EXPECT_EQ(ReplaceFileAt(folder.get(), "run.sh", temp, write("new")), ReplaceResult::Ok);
    EXPECT_EQ(ReplaceFileAt(folder.get(), "planted", temp, write("mine")), ReplaceResult::Ok);
    EXPECT_EQ(test::ReadFile(root / "moved" / "run.sh"), "new");
    EXPECT_EQ(fs::status(root / "moved" / "run.sh").permissions(), static_cast<fs::perms>(0751));
    EXPECT_FALSE(fs::is_symlink(root / "moved" / "planted"));
    EXPECT_EQ(test::ReadFile(root / "moved" / "planted"), "mine");
    EXPECT_EQ(test::ReadFile(root / "outside" / "victim"), "keep");
    EXPECT_FALSE(fs::exists(root / "outside" / "run.sh"));

    fs::create_symlink(root / "outside" / "victim", root / "moved" / "again");
    int error = 0;
    EXPECT_FALSE(OpenRegularFileAt(folder.get(), "again", nullptr, &error).valid());
    EXPECT_EQ(error, ELOOP);
    EXPECT_EQ(RemoveFileAt(folder.get(), "again"), 0);
    EXPECT_EQ(test::ReadFile(root / "outside" / "victim"), "keep");
    uint64_t size = 0;
    EXPECT_TRUE(OpenRegularFileAt(folder.get(), "run.sh", &size, &error).valid());
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(error, 0);
}

// A command in the session's temporary folder swaps a folder there, whose
// rights it took away, with a link to a folder outside, again and again,
// while the folder is removed. The removal (as an ordinary user: root needs
// no rights given back) never changes the outside folder's mode or content.
// The swapped folder lies right below the top, and as deep as the removal
// holds folders open, where it moves the folder up into the top instead of
// opening it.
TEST(RemoveTreeTest, ASwapOfAFolderForALinkDuringTheRemovalNeverReachesOutside) {
    test::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const bool as_root = ::geteuid() == 0;
    const int user = as_root ? 65534 : -1;
    const auto own = [&](const fs::path& top) {
        if (!as_root) return;
        ASSERT_EQ(::lchown(top.c_str(), 65534, 65534), 0);
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
        }
    };
    ::chmod(root.c_str(), 0755);
    const fs::path outside = root / "outside";
    test::WriteFile(outside / "inner" / "file", "keep");
    ::chmod((outside / "inner").c_str(), 0750);
    ::chmod(outside.c_str(), 0750);
    own(outside);
    const auto before = test::TreeState(outside);

    fs::path deep;
    for (size_t level = 1; level < kRemoveTreeHeldLevels; ++level) deep /= "x";
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        const fs::path tree = root / ("tree-" + std::to_string(round));
        const fs::path at = round < 100 ? tree : tree / deep;
        test::WriteFile(at / "d" / "inner" / "file", "x");
        test::WriteFile(at / "d" / "top", "x");
        fs::create_directory_symlink(outside, at / "l");
        own(tree);
        ::chmod((at / "d" / "inner").c_str(), 0);
        ::chmod((at / "d").c_str(), 0);
        {
            test::FolderSwapper swapper(at / "d", at / "l", user);
            ASSERT_TRUE(test::FolderSwapper::SeenAsLink(at / "d"));
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                const bool dropped = !as_root || (::setgid(65534) == 0 && ::setuid(65534) == 0);
                ::_exit(dropped ? (RemoveTree(tree) ? 0 : 2) : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // Under the swaps the removal may give up (2); never anything else.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 1);
        }
        ASSERT_EQ(test::TreeState(outside), before);
        EXPECT_TRUE(RemoveTree(tree));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    }
}

}  // namespace
}  // namespace orvex
