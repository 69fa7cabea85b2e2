// Removing a tree whatever its depth and width, with few descriptors, and
// stopping at a deadline. The trees are made through descriptors: no path
// could name the deepest folders of a chain 100,000 folders deep. The large
// ones lie on a tmpfs, as the system's temporary folder often does: on a
// disk, freeing a hundred thousand folders costs the disk more time than
// the walk takes.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/file.h"
#include "support/as_nobody.h"
#include "support/folder_swapper.h"
#include "support/scoped_tmpfs.h"
#include "support/temp_dir.h"
#include "support/write_file.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Failed(const std::string& what, int level) {
    return what + " at level " + std::to_string(level) + ": " + std::strerror(errno);
}

// Makes a chain of `depth` folders "d" below the folder `top_fd`, each with
// a file "f" beside its subfolder. Every `lock_every`-th folder then has
// every right taken away, as a command may do to its own folders. Empty, or
// what failed.
std::string MakeChain(int top_fd, int depth, int lock_every) {
    UniqueFd current(::dup(top_fd));
    for (int level = 1; level <= depth; ++level) {
        if (::mkdirat(current.get(), "d", 0700) != 0) return Failed("mkdirat", level);
        UniqueFd next(::openat(current.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!next.valid()) return Failed("openat", level);
        if (::mknodat(next.get(), "f", S_IFREG | 0600, 0) != 0) return Failed("mknodat", level);
        // A folder is locked once its subfolder is made in it.
        if (level > 1 && (level - 1) % lock_every == 0 && ::fchmod(current.get(), 0) != 0) {
            return Failed("fchmod", level);
        }
        current = std::move(next);
    }
    return {};
}

// Makes `width` folders below `top_fd`, each holding `width` folders in
// turn, `depth` levels down; the folders of the last level hold `files`
// files each.
void MakeTree(int top_fd, int width, int depth, int files) {
    if (depth == 0) {
        for (int i = 0; i < files; ++i) {
            const std::string name = "file" + std::to_string(i);
            ASSERT_EQ(::mknodat(top_fd, name.c_str(), S_IFREG | 0600, 0), 0) << std::strerror(errno);
        }
        return;
    }
    for (int i = 0; i < width; ++i) {
        const std::string name = "dir" + std::to_string(i);
        ASSERT_EQ(::mkdirat(top_fd, name.c_str(), 0700), 0) << std::strerror(errno);
        const UniqueFd folder(::openat(top_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder.valid());
        MakeTree(folder.get(), width, depth - 1, files);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

UniqueFd OpenFolder(const fs::path& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool Gone(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Lowers this process's limit of open descriptors for as long as it lives.
class ScopedDescriptorLimit {
public:
    explicit ScopedDescriptorLimit(rlim_t limit) {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        struct rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~ScopedDescriptorLimit() {
        if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool ok() const { return ok_; }

private:
    struct rlimit saved_ {};
    bool ok_ = false;
};

// A command may nest folders far deeper than a process has descriptors or
// its thread has stack, and lock some of them. The removal (as an ordinary
// user: root needs no rights given back) takes the whole chain with 64
// descriptors, and the process it runs in lives.
TEST(RemoveTreeTest, RemovesAChainFarDeeperThanTheDescriptorsAtHand) {
    constexpr int kDepth = 100000;
    test::TempDir dir;
    test::ScopedTmpfs tmpfs(dir.path() / "fs", size_t{256} << 20);
    ORVEX_REQUIRE_TMPFS(tmpfs);
    const fs::path own = tmpfs.path() / "own";
    const fs::path tree = own / "tree";
    fs::create_directories(own);
    if (::geteuid() == 0) {
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(tmpfs.path().c_str(), 0755);
        ASSERT_EQ(::chown(own.c_str(), test::kNobodyId, test::kNobodyId), 0);
    }
    const std::optional<std::string> outcome = test::RunAsNobody([&]() -> std::string {
        {
            if (::mkdir(tree.c_str(), 0700) != 0) return Failed("mkdir", 0);
            const UniqueFd top = OpenFolder(tree);
            if (const std::string failed = MakeChain(top.get(), kDepth, 7); !failed.empty()) return failed;
        }
        const ScopedDescriptorLimit limit(64);
        if (!limit.ok()) return "could not lower the limit of descriptors";
        if (!RemoveTree(tree)) return "not removed";
        return Gone(tree) ? "removed" : "reported removed, but left";
    });
    EXPECT_EQ(outcome.value_or("the removal did not end normally"), "removed");
}

// A million entries: a hundred folders of a hundred folders of 99 files.
TEST(RemoveTreeTest, RemovesAMillionEntries) {
    test::TempDir dir;
    test::ScopedTmpfs tmpfs(dir.path() / "fs", size_t{256} << 20);
    ORVEX_REQUIRE_TMPFS(tmpfs);
    const fs::path tree = tmpfs.path() / "tree";
    fs::create_directory(tree);
    {
        const UniqueFd top = OpenFolder(tree);
        ASSERT_TRUE(top.valid());
        MakeTree(top.get(), 100, 2, 99);
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_TRUE(RemoveTree(tree));
    EXPECT_TRUE(Gone(tree));
}

// A deadline already passed removes nothing: a tree stays as it was, and a
// missing one counts as removed.
TEST(RemoveTreeTest, ADeadlineAlreadyPassedLeavesEverything) {
    test::TempDir dir;
    const fs::path tree = dir.path() / "tree";
    test::WriteFile(tree / "a" / "b" / "file", "x");
    test::WriteFile(tree / "c", "x");
    const auto before = test::TreeState(tree);
    const auto passed = Clock::now() - std::chrono::milliseconds(1);
    EXPECT_FALSE(RemoveTree(tree, passed));
    EXPECT_EQ(test::TreeState(tree), before);
    EXPECT_TRUE(RemoveTree(dir.path() / "missing", passed));
    EXPECT_TRUE(RemoveTree(tree, Clock::now() + std::chrono::hours(1)));
    EXPECT_TRUE(Gone(tree));
}

// The removal runs in a child, which is stopped once it has removed a
// folder and let go on only after its deadline has passed: it stops there,
// with the top folder and the rest of the tree left in place.
TEST(RemoveTreeTest, ADeadlinePassingMidwayStopsTheRemoval) {
    constexpr int kFolders = 200;
    test::TempDir dir;
    const fs::path tree = dir.path() / "tree";
    fs::create_directory(tree);
    {
        const UniqueFd top = OpenFolder(tree);
        ASSERT_TRUE(top.valid());
        MakeTree(top.get(), kFolders, 1, 500);
        ASSERT_FALSE(HasFatalFailure());
    }
    const auto links = [&] {
        struct stat st {};
        return ::lstat(tree.c_str(), &st) == 0 ? static_cast<int>(st.st_nlink) : -1;
    };
    ASSERT_EQ(links(), kFolders + 2);

    const auto deadline = Clock::now() + std::chrono::seconds(3);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(RemoveTree(tree, deadline) ? 0 : 1);
    int status = 0;
    bool ended = false;
    const auto patience = Clock::now() + std::chrono::minutes(1);
    while (links() == kFolders + 2 && Clock::now() < patience) {
        const pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid) {
            ended = true;
            break;
        }
    }
    if (!ended) {
        ::kill(pid, SIGSTOP);
        ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
        if (WIFSTOPPED(status)) {
            std::this_thread::sleep_until(deadline + std::chrono::milliseconds(10));
            ::kill(pid, SIGCONT);
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        }
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the removal did not stop at its deadline";
    EXPECT_GT(links(), 2) << "nothing was left";
    EXPECT_LT(links(), kFolders + 2) << "nothing was removed";
}

}  // namespace
}  // namespace orvex
