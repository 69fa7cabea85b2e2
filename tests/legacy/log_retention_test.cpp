// Start-up's pruning of old log files, on real files with set write times.
#include "legacy/log_retention.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "support/temp_dir.h"
#include "support/write_file.h"

namespace orvex::legacy {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFile;

// Sets the write time to now minus age, on the file time clock that the pruning reads.
void Age(const fs::path& path, std::chrono::hours age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

constexpr std::chrono::hours Days(int days) {
    return std::chrono::hours(24 * days);
}

class LogRetentionTest : public ::testing::Test {
protected:
    // a.log 8 days old, b.log 6 days, c.txt 30 days, the folder old.log 30
    // days, and names that merely contain ".log".
    void SetUp() override {
        WriteFile(logs() / "a.log", "a");
        Age(logs() / "a.log", Days(8));
        WriteFile(logs() / "b.log", "b");
        Age(logs() / "b.log", Days(6));
        WriteFile(logs() / "c.txt", "c");
        Age(logs() / "c.txt", Days(30));
        fs::create_directories(logs() / "old.log");
        WriteFile(logs() / "old.log" / "inner.log", "i");
        Age(logs() / "old.log" / "inner.log", Days(30));
        Age(logs() / "old.log", Days(30));
        WriteFile(logs() / "app.log.1", "r");
        Age(logs() / "app.log.1", Days(9));
        WriteFile(logs() / "x.logs", "x");
        Age(logs() / "x.logs", Days(9));
    }
    fs::path logs() const { return dir_.path() / "logs"; }
    bool Has(const char* name) const { return fs::exists(logs() / name); }

    TempDir dir_;
};

// With 7 days, a.log at 8 days goes, and so do app.log.1 and x.logs at 9. b.log at 6 days stays,
// as do c.txt, which lacks ".log", and the old.log folder.
TEST_F(LogRetentionTest, OnlyLogFilesOlderThanTheRetentionGo) {
    prune_old_logs(logs(), 7);
    EXPECT_FALSE(Has("a.log"));
    EXPECT_FALSE(Has("app.log.1"));
    EXPECT_FALSE(Has("x.logs"));
    EXPECT_TRUE(Has("b.log"));
    EXPECT_TRUE(Has("c.txt"));
    EXPECT_TRUE(Has("old.log"));
    // Not recursive.
    EXPECT_TRUE(Has("old.log/inner.log"));
}

TEST_F(LogRetentionTest, ARetentionOfZeroOrLessOrAHugeOneDeletesNothing) {
    // Zero, negatives and the int32 extremes leave the 8- and 9-day files that a 7-day retention
    // removes.
    for (int32_t days : {0, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
        SCOPED_TRACE(days);
        prune_old_logs(logs(), days);
        EXPECT_TRUE(Has("a.log"));
        EXPECT_TRUE(Has("app.log.1"));
    }
}

TEST(LogRetentionMissingTest, AMissingFolderIsLeftMissing) {
    TempDir dir;
    // Pruning a missing folder neither fails nor creates it.
    prune_old_logs(dir.path() / "logs", 7);
    EXPECT_FALSE(fs::exists(dir.path() / "logs"));
    // A file where the folder should be lists as nothing.
    WriteFile(dir.path() / "logs", "not a folder");
    // The regular file named logs is neither removed nor treated as a folder.
    prune_old_logs(dir.path() / "logs", 7);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "logs"));
}

}  // namespace
}  // namespace orvex::legacy
