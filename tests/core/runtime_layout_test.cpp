// Identity files written at start-up: whole or not at all, an empty one left
// by an earlier failure written again, and never through a link.
#include "core/runtime_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/identity_defaults.h"
#include "orvex_c.h"
#include "support/scoped_tmpfs.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// A missing file gives an empty string.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Names in the folder besides the identity files and the disk's own filler.
size_t OtherEntries(const fs::path& folder) {
    // Any name outside the four fixed ones counts, so a temporary file left by an interrupted
    // write shows up here.
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != "SOUL.md" && name != "IDENTITY.md" && name != "USER.md" && name != ".filler") ++count;
    }
    return count;
}

ORVEX_THREADED_TEST(RuntimeLayout, StartUpOnAFullDiskWritesTheDefaultsOnceThereIsRoom);
TEST(RuntimeLayout, StartUpOnAFullDiskWritesTheDefaultsOnceThereIsRoom) {
    test::TempDir dir;
    // A 1 MiB tmpfs (1 << 20 bytes) is small enough for Fill to leave no free space.
    test::ScopedTmpfs disk(dir.path() / "disk", 1 << 20);
    ORVEX_REQUIRE_TMPFS(disk);
    const fs::path base = disk.path() / "base";
    fs::create_directories(base);
    ASSERT_TRUE(disk.Fill());

    // With no space left, start-up fails and returns no context.
    EXPECT_EQ(orvex_init(base.c_str(), nullptr, nullptr), nullptr);
    // Nothing half-written stays: no empty identity file, no temporary file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "SOUL.md")));
    EXPECT_EQ(OtherEntries(base), 0u);

    disk.Free();
    // The same call succeeds once Free releases the space, so the failed start-up left nothing
    // that blocks a later one.
    orvex_context* ctx = orvex_init(base.c_str(), nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ReadText(base / "SOUL.md"), kDefaultSoul);
    EXPECT_EQ(ReadText(base / "USER.md"), kDefaultUser);
    EXPECT_EQ(orvex_free(ctx), ORVEX_OK);
}

TEST(RuntimeLayout, EmptyIdentityFilesAreWrittenAgainAndOthersKept) {
    test::TempDir dir;
    const fs::path base = dir.path() / "base";
    fs::create_directories(base);
    // A zero-length SOUL.md counts as unwritten and is replaced, a non-empty IDENTITY.md is kept,
    // and the missing USER.md gets its default.
    std::ofstream(base / "SOUL.md").close();            // left empty by an earlier failure
    std::ofstream(base / "IDENTITY.md") << "# Mine\n";  // the user's own
    // Each per-file decision is checked through the messages EnsureRuntimeLayout prints to stdout.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(EnsureRuntimeLayout(base));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[SDK] Empty identity file: SOUL.md\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[SDK] File already exists, skipping: IDENTITY.md\n"), std::string::npos) << out;
    EXPECT_EQ(ReadText(base / "SOUL.md"), kDefaultSoul);
    EXPECT_EQ(ReadText(base / "IDENTITY.md"), "# Mine\n");
    EXPECT_EQ(ReadText(base / "USER.md"), kDefaultUser);
    EXPECT_EQ(OtherEntries(base), 0u);
}

ORVEX_THREADED_TEST(RuntimeLayout, LinksAreLeftAloneAndNothingIsWrittenThroughThem);
TEST(RuntimeLayout, LinksAreLeftAloneAndNothingIsWrittenThroughThem) {
    test::TempDir dir;
    const fs::path base = dir.path() / "base";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(base);
    fs::create_directories(outside);
    // A dangling link still counts as an existing file, so SOUL.md is skipped and its target is
    // never created.
    fs::create_symlink(outside / "soul.md", base / "SOUL.md");  // dangling
    std::ofstream(outside / "user.md").close();                 // empty, but not ours
    // USER.md links to an empty file, yet the rewrite of empty files must not follow the link and
    // fill the target.
    fs::create_symlink(outside / "user.md", base / "USER.md");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(EnsureRuntimeLayout(base));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[SDK] File already exists, skipping: SOUL.md\n"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_symlink(base / "SOUL.md"));
    EXPECT_TRUE(fs::is_symlink(base / "USER.md"));
    EXPECT_FALSE(fs::exists(outside / "soul.md"));
    EXPECT_EQ(fs::file_size(outside / "user.md"), 0u);
    // IDENTITY.md is absent, so it alone gets its default.
    EXPECT_EQ(ReadText(base / "IDENTITY.md"), kDefaultIdentity);

    // The whole start-up leaves them as they are too.
    orvex_context* ctx = orvex_init(base.c_str(), nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(orvex_free(ctx), ORVEX_OK);
    // orvex_init runs the same layout step and must also leave both link targets untouched.
    EXPECT_FALSE(fs::exists(outside / "soul.md"));
    EXPECT_EQ(fs::file_size(outside / "user.md"), 0u);
}

}  // namespace
}  // namespace orvex
