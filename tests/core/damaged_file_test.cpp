/*
 * Tests SetAsideDamagedFile on real files in a temporary directory. It copies a file's bytes to a
 * new sibling whose name starts with the original name plus ".bad-", and leaves the original in
 * place. The copy is closed to group and others, and each copy logs one warning. Paths with no
 * regular file to copy still return true and leave the copy path empty.
 */
#include "core/damaged_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture_logger.h"
#include "support/temp_dir.h"
#include "support/write_file.h"

namespace fs = std::filesystem;

namespace orvex {
namespace {

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<fs::path> CopiesOf(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // rfind(prefix, 0) == 0 is a starts-with test, so "store.json.bad-…" counts while
        // "store.json" itself does not.
        if (entry.path().filename().string().rfind(name + ".bad-", 0) == 0) copies.push_back(entry.path());
    }
    return copies;
}

TEST(SetAsideDamagedFile, KeepsTheBytesOwnerOnlyUnderAFreshNameEachTime) {
    test::TempDir dir;
    test::CaptureLogger log;
    const fs::path store = dir.path() / "store.json";
    // The length is given as 16 so the newline and the last non-text byte are kept, which checks
    // that the copy matches byte for byte.
    const std::string bytes = std::string("{\"jobs\":[1,2]}\n\xff", 16);
    test::WriteFile(store, bytes);

    fs::path first;
    fs::path second;
    ASSERT_TRUE(SetAsideDamagedFile(store, log.logger(), &first));
    ASSERT_TRUE(SetAsideDamagedFile(store, log.logger(), &second));
    EXPECT_NE(first, second);
    EXPECT_EQ(CopiesOf(dir.path(), "store.json").size(), 2u);
    EXPECT_EQ(ReadAll(first), bytes);
    EXPECT_EQ(ReadAll(second), bytes);
    EXPECT_EQ(ReadAll(store), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    // 077 masks the group and other permission bits; zero means no one but the owner has any
    // access.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(log.Count("[warning] Kept "), 2u);
}

TEST(SetAsideDamagedFile, NothingToKeepIsNoFailure) {
    test::TempDir dir;
    const fs::path fifo = dir.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder.json");
    for (const fs::path& path : {dir.path() / "missing.json", fifo, dir.path() / "folder.json"}) {
        // The path starts non-empty so the later empty() check proves the call cleared it.
        fs::path copy = "unset";
        EXPECT_TRUE(SetAsideDamagedFile(path, nullptr, &copy)) << path;
        EXPECT_TRUE(copy.empty()) << path;
    }
    EXPECT_TRUE(CopiesOf(dir.path(), "fifo.json").empty());
}

}  // namespace
}  // namespace orvex
