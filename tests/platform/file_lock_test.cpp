// Lock files shared by threads of one process: holders exclude each other,
// waiters take the lock in turn without one of them running out of time,
// and a wait that outlasts its time-out says so.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

// Eight threads take one lock a hundred times each, holding it a moment:
// no two hold it at once, and every turn arrives.
ORVEX_THREADED_TEST(FileLockTest, ThreadsTakeTheLockInTurnAndExcludeEachOther);
TEST(FileLockTest, ThreadsTakeTheLockInTurnAndExcludeEachOther) {
    test::TempDir dir;
    const auto path = dir.path() / "store.lock";
    constexpr int kThreads = 8;
    constexpr int kTurns = 100;
    int inside = 0;  // guarded by the file lock alone
    int total = 0;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTurns; ++i) {
                FileLock lock;
                // Generous: the point is that no waiter starves, not how fast.
                if (FileLock::Acquire(path, FileLockMode::Exclusive, 120s, &lock) != 0) {
                    ++failures[t];
                    continue;
                }
                if (++inside != 1) ++failures[t];
                ++total;
                std::this_thread::sleep_for(200us);
                --inside;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(total, kThreads * kTurns);
}

ORVEX_THREADED_TEST(FileLockTest, SharedHoldersCoexistAndAWriterWaitsThemOut);
TEST(FileLockTest, SharedHoldersCoexistAndAWriterWaitsThemOut) {
    test::TempDir dir;
    const auto path = dir.path() / "store.lock";
    FileLock first;
    FileLock second;
    ASSERT_EQ(FileLock::Acquire(path, FileLockMode::Shared, 0ms, &first), 0);
    ASSERT_EQ(FileLock::Acquire(path, FileLockMode::Shared, 0ms, &second), 0);
    FileLock writer;
    EXPECT_EQ(FileLock::Acquire(path, FileLockMode::Exclusive, 50ms, &writer), ETIMEDOUT);
    EXPECT_FALSE(writer.held());
    first = FileLock();

    // A holder that lets go while the writer waits hands the lock over.
    std::thread release([&] {
        std::this_thread::sleep_for(20ms);
        second = FileLock();
    });
    EXPECT_EQ(FileLock::Acquire(path, FileLockMode::Exclusive, 120s, &writer), 0);
    release.join();
    EXPECT_TRUE(writer.held());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileLockTest, RefusesALinkOrAFileThatIsNotRegular) {
    test::TempDir dir;
    std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "link.lock");
    std::filesystem::create_directory(dir.path() / "dir.lock");
    FileLock lock;
    EXPECT_EQ(FileLock::Acquire(dir.path() / "link.lock", FileLockMode::Exclusive, 0ms, &lock), ELOOP);
    EXPECT_NE(FileLock::Acquire(dir.path() / "dir.lock", FileLockMode::Exclusive, 0ms, &lock), 0);
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace orvex
