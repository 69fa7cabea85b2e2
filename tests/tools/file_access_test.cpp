// The shared layer of the file tools: parameters, paths, lines, reading,
// atomic writing, regex escaping.
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <optional>

#include "file_tools_fixture.h"
#include "tools/file_access.h"
#include "tools/tool_params.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace file_access;
using test::error_of;
using test::FileToolsTest;

// The default (7) is used when the key is absent or params is not an object. Numbers are cut
// toward zero (2.9→2, -2.9→-2), and anything outside int fails instead of wrapping, including the
// unsigned 2^64-1. Strings may carry surrounding whitespace and one sign but must otherwise be
// digits. Null, booleans and arrays fail.
TEST(ReadIntParamTest, AcceptsNumbersAndNumericStrings) {
    struct Case {
        nlohmann::json params;
        std::optional<int> expected;  // nullopt: fails with the parameter message
    };
    const Case cases[] = {
        {nlohmann::json::object(), 7},
        {nlohmann::json::array({1}), 7},  // not an object: the default
        {{{"n", 42}}, 42},
        {{{"n", -3}}, -3},
        {{{"n", 2.9}}, 2},
        {{{"n", -2.9}}, -2},
        {{{"n", 2147483647}}, INT_MAX},
        {{{"n", -2147483648LL}}, INT_MIN},
        {{{"n", 2147483648LL}}, std::nullopt},
        {{{"n", -2147483649LL}}, std::nullopt},
        {{{"n", 1e300}}, std::nullopt},
        {{{"n", 18446744073709551615ULL}}, std::nullopt},
        {{{"n", "12"}}, 12},
        {{{"n", "  -12  "}}, -12},
        {{{"n", "+5"}}, 5},
        {{{"n", "\t9\n"}}, 9},
        {{{"n", "2147483647"}}, INT_MAX},
        {{{"n", "-2147483648"}}, INT_MIN},
        {{{"n", "2147483648"}}, std::nullopt},
        {{{"n", "99999999999999999999"}}, std::nullopt},
        {{{"n", ""}}, std::nullopt},
        {{{"n", "-"}}, std::nullopt},
        {{{"n", "12abc"}}, std::nullopt},
        {{{"n", "1.5"}}, std::nullopt},
        {{{"n", "abc"}}, std::nullopt},
        {{{"n", nullptr}}, std::nullopt},
        {{{"n", true}}, std::nullopt},
        {{{"n", nlohmann::json::array()}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.dump());
        if (c.expected) {
            EXPECT_EQ(read_int_param(c.params, "n", 7), *c.expected);
        } else {
            EXPECT_EQ(error_of([&] { read_int_param(c.params, "n", 7); }),
                      "Parameter 'n' must be a number or numeric string");
        }
    }
}

TEST(LinesTest, SplitAndJoin) {
    using Lines = std::vector<std::string>;
    // The empty string has no lines. A final line feed leaves a last empty element, so
    // join_lines(split_lines(x)) gives x back.
    EXPECT_EQ(split_lines(""), Lines{});
    EXPECT_EQ(split_lines("\n"), (Lines{"", ""}));
    EXPECT_EQ(split_lines("a\r\nb\r\n"), (Lines{"a", "b", ""}));
    EXPECT_EQ(split_lines("a\nb"), (Lines{"a", "b"}));
    // Only the one CR just before an LF is dropped; other CRs stay in the line text.
    EXPECT_EQ(split_lines("a\r\r\nb\rc"), (Lines{"a\r", "b\rc"}));  // one CR per line end only
    EXPECT_EQ(join_lines({"a", "b", ""}), "a\nb\n");
    EXPECT_EQ(join_lines({}), "");
    EXPECT_EQ(join_lines(split_lines("x\ny")), "x\ny");
}

TEST(TextTest, BomCarriageReturnsEscapingAndCuts) {
    // Only one leading BOM is removed, and an incomplete BOM is left as it is.
    EXPECT_EQ(strip_utf8_bom("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
    EXPECT_EQ(strip_utf8_bom("\xEF\xBB\xBF"), "");
    EXPECT_EQ(strip_utf8_bom("\xEF\xBB"), "\xEF\xBB");
    // Unlike split_lines, every CR goes, even a lone one ("b\rc" becomes "bc").
    EXPECT_EQ(remove_carriage_returns("a\r\nb\rc"), "a\nbc");

    // Only regex metacharacters get a backslash; other ASCII punctuation, whitespace and non-ASCII
    // bytes pass through unchanged.
    EXPECT_EQ(escape_regex("a.b*(c)"), "a\\.b\\*\\(c\\)");
    EXPECT_EQ(escape_regex("- / # \t"), "- / # \t");
    EXPECT_EQ(escape_regex(".^$|()[]{}*+?\\"), "\\.\\^\\$\\|\\(\\)\\[\\]\\{\\}\\*\\+\\?\\\\");
    EXPECT_EQ(escape_regex("é"), "é");

    // "aé€😀": 1 + 2 + 3 + 4 bytes; a cut never ends inside a character.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // For each max, the longest prefix of at most max bytes that ends on a character boundary. For
    // example, max 2 gives 1 because é takes bytes 1 and 2, and max 9 gives 6 because the emoji
    // ends at byte 10.
    const size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
    for (size_t max = 0; max < std::size(expected); ++max) {
        EXPECT_EQ(utf8_prefix_length(text, max), expected[max]) << max;
    }
    // With no lead byte to back up to, the cut falls at max.
    EXPECT_EQ(utf8_prefix_length("\x80\x80\x80\x80\x80", 2), 2u);  // stray continuation bytes: a plain cut
}

// Relative paths are resolved against the process's current directory, not workspace_dir, which is
// set to a path that does not exist. "." and ".." are folded, a missing leaf still resolves, and
// an empty path gives an empty path.
TEST_F(FileToolsTest, ResolvesRelativePathsAgainstTheCurrentDirectory) {
    make_file("sub/f.txt", "x");
    context.workspace_dir = "/nonexistent-workspace";
    {
        test::ScopedCwd cwd(root() / "sub");
        EXPECT_EQ(resolve_tool_path("f.txt"), root() / "sub" / "f.txt");
        EXPECT_EQ(resolve_tool_path("./../sub/./f.txt"), root() / "sub" / "f.txt");
        EXPECT_EQ(resolve_tool_path("new/x.txt"), root() / "sub" / "new" / "x.txt");
    }
    EXPECT_EQ(resolve_tool_path(""), fs::path());
    EXPECT_EQ(resolve_tool_path(at("sub/../sub/f.txt")), root() / "sub" / "f.txt");

    // A link resolves to its target: the path the gate judged is the one written.
    fs::create_directory_symlink(root() / "sub", root() / "link");
    // The link's target is returned, so a check on this path covers the file that is really
    // written.
    EXPECT_EQ(resolve_tool_path(at("link/f.txt")), root() / "sub" / "f.txt");
}

// One BOM is dropped and every CR is removed. Errors name the display string passed in, not the
// real path. A missing file, a directory and a FIFO all give the same "Failed to open" message.
TEST_F(FileToolsTest, ReadTextFileDropsOneBomAndAllCarriageReturns) {
    EXPECT_EQ(read_text_file(make_file("a", "\xEF\xBB\xBF\xEF\xBB\xBFx\r\ny\r"), "a", context), "\xEF\xBB\xBFx\ny");
    EXPECT_EQ(read_text_file(make_file("b", "\xEF\xBB"), "b", context), "\xEF\xBB");
    EXPECT_EQ(error_of([&] { read_text_file(root() / "missing", "shown", context); }), "Failed to open: shown");
    EXPECT_EQ(error_of([&] { read_text_file(root(), "dir", context); }), "Failed to open: dir");
    // A FIFO is refused at once instead of waiting for a writer.
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    EXPECT_EQ(error_of([&] { read_text_file(root() / "fifo", "fifo", context); }), "Failed to open: fifo");
}

TEST_F(FileToolsTest, ReadingObservesAStopAfterEachChunk) {
    const auto path = make_file("big", std::string(3 * kChunkSize, 'x'));
    // is_cancelled answers true from the third check on; the three-chunk read reaches that check,
    // so it must stop there.
    stop_after(2);
    EXPECT_EQ(error_of([&] { read_text_file(path, "big", context); }), kCancelledMessage);
}

// Missing parents are created with mode 0700 and a new file gets 0600. A given BOM is kept, and
// the content is written byte for byte even across chunk borders.
TEST_F(FileToolsTest, WriterWritesExactlyTheContent) {
    write_file_atomic(root() / "empty", "", context);
    EXPECT_EQ(bytes_of(root() / "empty"), "");
    // A mark the caller gives is kept; none is added.
    write_file_atomic(root() / "bom", "\xEF\xBB\xBFx", context);
    EXPECT_EQ(bytes_of(root() / "bom"), "\xEF\xBB\xBFx");
    const std::string large(2 * kChunkSize + 17, 'q');
    write_file_atomic(root() / "a" / "b" / "large", large, context);
    EXPECT_EQ(bytes_of(root() / "a" / "b" / "large"), large);
    EXPECT_EQ(fs::status(root() / "a").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(root() / "empty").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Only the three names the test created may remain: no temporary file is left behind.
    EXPECT_EQ(entries(root()), (std::vector<std::string>{"a", "bom", "empty"}));  // no temporary files left
}

// When an existing file is replaced, it keeps its mode (here 0750) instead of the 0600 given to
// new files.
TEST_F(FileToolsTest, WriterKeepsPermissionBitsOfTheTarget) {
    const auto script = make_file("run.sh", "#!/bin/sh\necho old\n");
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    write_file_atomic(script, "#!/bin/sh\necho new\n", context);
    EXPECT_EQ(fs::status(script).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(FileToolsTest, StoppedWriteLeavesTargetAndNoTemporaryFile) {
    const auto target = make_file("keep.txt", "old content");
    // Stops at the first and at the second check both leave the old content and remove the
    // temporary file.
    for (int checks : {0, 1}) {
        stop_after(checks);
        EXPECT_EQ(error_of([&] { write_file_atomic(target, std::string(3 * kChunkSize, 'n'), context); }),
                  kCancelledMessage);
        EXPECT_EQ(bytes_of(target), "old content");
        EXPECT_EQ(entries(root()), std::vector<std::string>{"keep.txt"});
    }
    // Nothing to write: no chunk, so no check.
    write_file_atomic(target, "", context);
    EXPECT_EQ(bytes_of(target), "");
}

// Each failure is named by its step: the parent is a file, the target is a directory, or the
// directory is read-only. Messages name the parent for the first and the target for the others.
// The existing file and the directory are left unchanged.
TEST_F(FileToolsTest, WriterFailuresLeaveTheTarget) {
    make_file("file", "f");
    EXPECT_EQ(error_of([&] { write_file_atomic(root() / "file" / "x", "y", context); }),
              "Failed to create parent directories: " + at("file"));
    fs::create_directory(root() / "dir");
    EXPECT_EQ(error_of([&] { write_file_atomic(root() / "dir", "y", context); }),
              "Failed to replace existing file: " + at("dir"));
    if (::geteuid() != 0) {  // root ignores directory permissions
        fs::create_directory(root() / "ro");
        fs::permissions(root() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(error_of([&] { write_file_atomic(root() / "ro" / "x", "y", context); }),
                  "Failed to write temp file: " + at("ro/x"));
    }
    EXPECT_EQ(bytes_of(root() / "file"), "f");
    EXPECT_TRUE(fs::is_empty(root() / "dir"));
}

}  // namespace
}  // namespace orvex
