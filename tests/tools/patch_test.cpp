// Patch tool: replace mode, V4A patches, matching.
#include <map>

#include "file_tools_fixture.h"
#include "tools/file_tools.h"
#include "tools/patch_tool.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_of;


// Spans are {offset, length} pairs. Exact matching is tried first, and the fuzzy search runs only
// when no exact occurrence exists.
TEST(FindMatchesTest, ExactThenFuzzy) {
    using Spans = std::vector<MatchSpan>;
    EXPECT_EQ(find_matches("aXaaYa", "a"), (Spans{{0, 1}, {2, 1}, {3, 1}, {5, 1}}));
    // Scanning resumes after each match: "aaaa" gives 0 and 2, never 1.
    EXPECT_EQ(find_matches("aaaa", "aa"), (Spans{{0, 2}, {2, 2}}));  // no overlaps
    // An empty needle matches at every position including the end: 2 bytes give 3 spans.
    EXPECT_EQ(find_matches("ab", ""), (Spans{{0, 0}, {1, 0}, {2, 0}}));
    EXPECT_EQ(find_matches("", ""), (Spans{{0, 0}}));
    EXPECT_EQ(find_matches("ab", "abc"), Spans{});
    // No exact occurrence: white space is flexible, and the file's own bytes are the span.
    EXPECT_EQ(find_matches("x foo\n\tbar y foo bar", "foo  bar"), (Spans{{2, 8}, {13, 7}}));
    // Each space in the needle becomes \s+, which needs at least one whitespace character.
    // "foo.bar" has none around the dot, so nothing matches.
    EXPECT_EQ(find_matches("foo.bar", "foo . bar"), Spans{});
    // The brackets, '+' and '*' are matched literally, and the match covers all 9 bytes of "(a+b)
    // * 2".
    EXPECT_EQ(find_matches("(a+b) * 2", "(a+b)  *  2"), (Spans{{0, 9}}));
    // Each whitespace run, including leading and trailing ones and a mix of tab and newline,
    // becomes one \s+. The '.' is escaped.
    EXPECT_EQ(build_fuzzy_pattern(" a.b\t\n c "), "\\s+a\\.b\\s+c\\s+");
}

// A text of about 1 MB and a needle of over 200 bytes that almost matches everywhere. The test
// passes only if the fuzzy search returns, and returns empty.
TEST(FindMatchesTest, FuzzySearchOfAMissingNeedleInALargeTextEnds) {
    std::string text;
    while (text.size() < 1'000'000) text += "word other  words\tand\nmore ";
    std::string needle;
    while (needle.size() < 200) needle += "word other words and more ";
    needle += "absent";
    EXPECT_TRUE(find_matches(text, needle).empty());
}

class PatchTest : public test::FileToolsTest {
protected:
    std::string patch(json params) { return RunPatchTool(context, params); }
    // The tree's text files as relative path -> bytes (temporary files would show up here).
    std::map<std::string, std::string> tree() const {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(root())) {
            if (e.is_regular_file()) files[fs::relative(e.path(), root()).string()] = bytes_of(e.path());
        }
        return files;
    }
};

// Each row gives the file before, the parameters, the file after, and either the JSON result or an
// error text.
TEST_F(PatchTest, ReplaceMode) {
    struct Case {
        std::string initial;
        json params;  // "path" added
        std::string expected_file;  // after the mark
        json expected_result;       // without "path"; or {"error": text}
    };
    // The rows show these rules. CRLF files and CRLF strings come back with LF. An empty
    // old_string on an empty file is one match, but on "ab" it is three, as in find_matches.
    // Without replace_all, more than one match is an error.
    const Case cases[] = {
        {"one\r\ntwo\r\nthree\r\n", {{"old_string", "two"}, {"new_string", "2"}}, "one\n2\nthree\n",
         {{"mode", "replace"}, {"ok", true}, {"replace_all", false}, {"replacements", 1}}},
        {"call(a, b)\n", {{"old_string", "a,  b"}, {"new_string", "x"}}, "call(x)\n",
         {{"mode", "replace"}, {"ok", true}, {"replace_all", false}, {"replacements", 1}}},
        {"int  f(\n\tint a);\n", {{"old_string", "int f( int a);"}, {"new_string", "void g();"}, {"mode", "replace"}},
         "void g();\n", {{"mode", "replace"}, {"ok", true}, {"replace_all", false}, {"replacements", 1}}},
        {"xxyx", {{"old_string", "x"}, {"new_string", "z"}}, "xxyx",
         {{"error", "Found 3 matches. Provide more context or use replace_all=true"}}},
        {"xxyx", {{"old_string", "x"}, {"new_string", "z"}, {"replace_all", true}}, "zzyz",
         {{"mode", "replace"}, {"ok", true}, {"replace_all", true}, {"replacements", 3}}},
        {"", {{"old_string", ""}, {"new_string", "new"}}, "new",
         {{"mode", "replace"}, {"ok", true}, {"replace_all", false}, {"replacements", 1}}},
        {"ab", {{"old_string", ""}, {"new_string", "-"}}, "ab",
         {{"error", "Found 3 matches. Provide more context or use replace_all=true"}}},
        {"ab", {{"old_string", ""}, {"new_string", "-"}, {"replace_all", true}}, "-a-b-",
         {{"mode", "replace"}, {"ok", true}, {"replace_all", true}, {"replacements", 3}}},
        {"a\nb\n", {{"old_string", "a\r\nb"}, {"new_string", "c\r\nd"}}, "c\nd\n",
         {{"mode", "replace"}, {"ok", true}, {"replace_all", false}, {"replacements", 1}}},
        {"text", {{"old_string", "other"}, {"new_string", "x"}}, "text",
         {{"error", "Could not find match for old_string in f.txt"}}},
    };
    // Relative paths resolve against the root, and the not-found error names the path as it was
    // given.
    test::ScopedCwd cwd(root());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.dump());
        // The file is written again for each row, so each case starts from its own initial bytes.
        make_file("f.txt", c.initial);
        json params = c.params;
        params["path"] = "f.txt";
        if (c.expected_result.contains("error")) {
            EXPECT_EQ(error_of([&] { patch(params); }), c.expected_result["error"].get<std::string>());
            // A failed replace leaves the file byte for byte as it was.
            EXPECT_EQ(bytes_of(root() / "f.txt"), c.initial);
            continue;
        }
        json expected = c.expected_result;
        expected["path"] = "f.txt";
        EXPECT_EQ(parse(patch(params)), expected);
        EXPECT_EQ(bytes_of(root() / "f.txt"), c.expected_file);
    }
}

TEST_F(PatchTest, ParameterFailures) {
    make_file("f.txt", "x");
    // A non-object argument, or a mode that isn't a string, throws the library's type_error rather
    // than a tool error.
    EXPECT_THROW(patch(json::array()), json::type_error);
    EXPECT_THROW(patch({{"mode", 1}}), json::type_error);
    // The mode is case-sensitive.
    EXPECT_EQ(error_of([&] { patch({{"mode", "Replace"}}); }), "Unknown mode: Replace");
    // Any missing parameter gives one message naming all three required ones.
    EXPECT_EQ(error_of([&] { patch({{"path", at("f.txt")}, {"old_string", "x"}}); }),
              "Missing required parameters: path, old_string, new_string");
    EXPECT_THROW(patch({{"path", at("f.txt")}, {"old_string", "x"}, {"new_string", "y"}, {"replace_all", "yes"}}),
                 json::type_error);
    EXPECT_EQ(error_of([&] { patch({{"path", at("none.txt")}, {"old_string", "x"}, {"new_string", "y"}}); }),
              "Failed to open: " + at("none.txt"));
    EXPECT_EQ(error_of([&] { patch({{"mode", "patch"}, {"path", "."}}); }), "Missing required parameter: patch");
    // A patch that is absent and a patch that isn't a string give the same message.
    EXPECT_EQ(error_of([&] { patch({{"mode", "patch"}, {"patch", 3}}); }), "Missing required parameter: patch");
}

TEST_F(PatchTest, PatchMode) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> initial;
        std::string patch_text;
        std::map<std::string, std::string> expected;  // the whole tree afterwards
        std::vector<std::string> created, modified, deleted;
        std::string error;  // when set, the tree must be unchanged
    };
    // Add hunks join their '+' lines with '\n' and add no final newline, so a trailing "+" line is
    // needed for one. Result lists are in path order: old.txt is deleted first but listed after
    // from.txt. A failing row expects its initial tree, so nothing is written.
    const Case cases[] = {
        {"update with hint, two hunks",
         {{"a.py", "def main():\n    print('start')\n    run_old()\n    x = 1\n    y = 2\n"}},
         "*** Begin Patch\n*** Update File: a.py\n@@ def main():\n     print('start')\n-    run_old()\n+    run_new()\n"
         "@@ later\n-    y = 2\n+    y = 3\n*** End Patch\n",
         {{"a.py", "def main():\n    print('start')\n    run_new()\n    x = 1\n    y = 3\n"}},
         {}, {"a.py"}, {}, ""},
        {"add, delete and a move as delete + add",
         {{"old.txt", "gone\n"}, {"from.txt", "moved\n"}},
         "*** Begin Patch\n*** Add File: sub/new.txt\n+line 1\n+line 2\n*** Delete File: old.txt\n"
         "*** Delete File: from.txt\n*** Add File: to.txt\n+moved\n+\n*** End Patch",
         {{"sub/new.txt", "line 1\nline 2"}, {"to.txt", "moved\n"}},
         {"sub/new.txt", "to.txt"}, {}, {"from.txt", "old.txt"}, ""},
        {"second operation fails: nothing written",
         {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}},
         "*** Begin Patch\n*** Update File: a.txt\n-alpha\n+ALPHA\n*** Update File: b.txt\n-gamma\n+GAMMA\n*** End Patch",
         {{"a.txt", "alpha\n"}, {"b.txt", "beta\n"}}, {}, {}, {}, "Patch hunk not found in file: b.txt"},
        {"fuzzy hunk",
         {{"c.txt", "if (x)  {\n\treturn 1;\n}\n"}},
         "*** Begin Patch\n*** Update File: c.txt\n if (x) {\n-    return 1;\n+    return 2;\n*** End Patch",
         {{"c.txt", "if (x) {\n    return 2;\n}\n"}}, {}, {"c.txt"}, {}, ""},
        {"add then update lists the file once as created",
         {},
         "*** Begin Patch\n*** Add File: n.txt\n+a\n+b\n*** Update File: n.txt\n-b\n+c\n*** End Patch",
         {{"n.txt", "a\nc"}}, {"n.txt"}, {}, {}, ""},
        {"delete then add with other text is a modification",
         {{"d.txt", "old"}},
         "*** Begin Patch\n*** Delete File: d.txt\n*** Add File: d.txt\n+new\n*** End Patch",
         {{"d.txt", "new"}}, {}, {"d.txt"}, {}, ""},
        {"unchanged text touches nothing",
         {{"u.txt", "same\n"}},
         "*** Begin Patch\n*** Update File: u.txt\n-same\n+same\n*** End Patch",
         {{"u.txt", "same\n"}}, {}, {}, {}, ""},
        {"only added lines into an empty file",
         {{"e.txt", ""}},
         "*** Begin Patch\n*** Update File: e.txt\n+first\n*** End Patch",
         {{"e.txt", "first"}}, {}, {"e.txt"}, {}, ""},
        {"only added lines into a non-empty file are ambiguous",
         {{"e.txt", "x"}},
         "*** Begin Patch\n*** Update File: e.txt\n+first\n*** End Patch",
         {{"e.txt", "x"}}, {}, {}, {}, "Patch hunk is ambiguous in file: e.txt"},
        {"ambiguous hunk",
         {{"r.txt", "x\nx\n"}},
         "*** Begin Patch\n*** Update File: r.txt\n-x\n+y\n*** End Patch",
         {{"r.txt", "x\nx\n"}}, {}, {}, {}, "Patch hunk is ambiguous in file: r.txt"},
        {"indented markers after blank lines, header without blank, single-space context line",
         {{"s.txt", "a\n\nb\n"}},
         "\n\n   *** Begin Patch\n*** Update File:s.txt\n a\n \n-b\n+c\n  *** End Patch  \n\n",
         {{"s.txt", "a\n\nc\n"}}, {}, {"s.txt"}, {}, ""},
        {"two spellings of one file are one entry",
         {{"t.txt", "1\n2\n"}},
         "*** Begin Patch\n*** Update File: t.txt\n-1\n+one\n*** Update File: ./sub/../t.txt\n-2\n+two\n*** End Patch",
         {{"t.txt", "one\ntwo\n"}}, {}, {"t.txt"}, {}, ""},
        {"CRLF file comes back with LF",
         {{"w.txt", "a\r\nb\r\n"}},
         "*** Begin Patch\r\n*** Update File: w.txt\r\n-a\r\n+A\r\n*** End Patch\r\n",
         {{"w.txt", "A\nb\n"}}, {}, {"w.txt"}, {}, ""},
        {"delete of a missing file", {}, "*** Begin Patch\n*** Delete File: no.txt\n*** End Patch", {}, {}, {}, {},
         "Delete failed: file not found: no.txt"},
        {"add of an existing file", {{"x.txt", "x"}}, "*** Begin Patch\n*** Add File: x.txt\n+y\n*** End Patch",
         {{"x.txt", "x"}}, {}, {}, {}, "Add failed: file already exists: x.txt"},
        {"add with a removed line", {}, "*** Begin Patch\n*** Add File: y.txt\n+a\n-b\n*** End Patch", {}, {}, {}, {},
         "Add failed: invalid '-' line in add hunk for y.txt"},
        {"update of a missing file", {}, "*** Begin Patch\n*** Update File: z.txt\n-a\n+b\n*** End Patch", {}, {}, {},
         {}, "Update failed: file not found: z.txt"},
        {"blank line inside a hunk", {{"b.txt", "a\nb\n"}},
         "*** Begin Patch\n*** Update File: b.txt\n a\n\n-b\n*** End Patch", {{"b.txt", "a\nb\n"}}, {}, {}, {},
         "Invalid patch hunk line: expected prefix ' ', '+', or '-'"},
    };
    // Patch paths are relative and resolve against the root, while the result lists absolute
    // paths.
    test::ScopedCwd cwd(root());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the root so each row starts only with its own initial files.
        for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path());
        for (const auto& [name, bytes] : c.initial) make_file(name, bytes);
        const json params = {{"mode", "patch"}, {"path", "."}, {"patch", c.patch_text}};
        if (!c.error.empty()) {
            EXPECT_EQ(error_of([&] { patch(params); }), c.error);
        } else {
            const auto to_paths = [&](const std::vector<std::string>& names) {
                json out = json::array();
                for (const auto& n : names) out.push_back(at(n));
                return out;
            };
            // Every successful row here expects an empty "diff" and the three file lists,
            // converted to absolute paths.
            EXPECT_EQ(parse(patch(params)), (json{{"diff", ""},
                                                 {"files_created", to_paths(c.created)},
                                                 {"files_deleted", to_paths(c.deleted)},
                                                 {"files_modified", to_paths(c.modified)},
                                                 {"mode", "patch"},
                                                 {"ok", true}}));
        }
        // Checked for successful and failing rows alike. Any leftover temporary file would make
        // the comparison fail.
        EXPECT_EQ(tree(), c.expected);
    }
}

TEST(ParsePatchTest, Errors) {
    // Each row pairs an input with the exact message parse_patch throws for it. A blank line
    // inside a hunk is an error, not a context line.
    const std::pair<std::string, std::string> cases[] = {
        {"", "Invalid patch: empty input"},
        {"\n  \n", "Invalid patch: missing '*** Begin Patch'"},
        {"*** Update File: a\n", "Invalid patch: missing '*** Begin Patch'"},
        {"*** Begin Patch\n*** Delete File: a\n", "Invalid patch: missing '*** End Patch'"},
        {"*** Begin Patch\n*** Delete File: a\n*** End Patch\ntrailing", "Invalid patch: unexpected content after end marker"},
        {"*** Begin Patch\n\n*** End Patch", "Invalid patch: no file operations"},
        {"*** Begin Patch\n*** Add File:   \n*** End Patch", "Invalid patch: operation missing file path"},
        {"*** Begin Patch\n  junk here\n*** End Patch", "Invalid patch line:   junk here"},
        {"*** Begin Patch\n*** Update File: a\n@@ hint\n*** End Patch", "Invalid patch: missing hunks for file a"},
        {"*** Begin Patch\n*** Update File: a\nx\n*** End Patch", "Invalid patch hunk line: expected prefix ' ', '+', or '-'"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(error_of([&] { parse_patch(text); }), message) << text;
    }
    // An Add with no '+' lines still parses, as an operation with no hunks.
    const auto ops = parse_patch("*** Begin Patch\n*** Add File: e\n*** Delete File: d\n*** End Patch");
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].kind, PatchOperationKind::Add);
    EXPECT_TRUE(ops[0].hunks.empty());
    EXPECT_EQ(ops[1].kind, PatchOperationKind::Delete);
    EXPECT_EQ(ops[1].path, "d");
}

// Both updates would succeed on their own. The stop must cancel the whole patch before anything is
// committed.
TEST_F(PatchTest, StopBeforeTheCommitWritesNothing) {
    make_file("a.txt", "a\n");
    make_file("b.txt", "b\n");
    const json params = {{"mode", "patch"},
                         {"path", at(".")},
                         {"patch", "*** Begin Patch\n*** Update File: " + at("a.txt") + "\n-a\n+A\n*** Update File: " +
                                       at("b.txt") + "\n-b\n+B\n*** End Patch"}};
    stop_after(1);
    EXPECT_EQ(error_of([&] { patch(params); }), "File operation cancelled by user");
    // Neither file changes, so the first update is not written on its own.
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"a.txt", "a\n"}, {"b.txt", "b\n"}}));
}

}  // namespace
}  // namespace orvex
