// Grep tool.
#include <set>
#include <sstream>

#include "file_tools_fixture.h"
#include "support/fifo_release.h"
#include "support/non_utf8_texts.h"
#include "tools/file_access.h"
#include "tools/file_tools.h"
#include "core/tool_regex.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_of;
using Hits = std::set<std::pair<std::string, int64_t>>;

// Fixture for searching the temporary tree. grep() runs the tool once, all_hits() gathers every
// page of a content search, and outside_hits() runs the same literal search through an external
// program so that both can be compared as sets of (path, line).
class GrepTest : public test::FileToolsTest {
protected:
    // Fills in the tree's root as the default path, runs the tool with the fixture's context, and
    // parses the string it returns as JSON.
    json grep(json params) {
        if (!params.contains("path")) params["path"] = at(".");
        return parse(RunGrepTool(context, params));
    }
    // Every (path, line) of a content search, page by page.
    Hits all_hits(json params) {
        // A set, so a (path, line) reported on two pages counts once; the size check against total
        // below then fails if any line is repeated or missing.
        Hits hits;
        // 200 is the largest limit the tool keeps (see PagingAndClamps), so the fewest pages are
        // fetched; 250 hits take a page at offset 1 and a page at offset 201.
        params["limit"] = 200;
        int offset = 1;
        while (true) {
            params["offset"] = offset;
            const json page = grep(params);
            for (const auto& r : page["results"]) hits.insert({r["path"].get<std::string>(), r["line"].get<int64_t>()});
            // The last page has no next_offset. Every page before it hands over the offset to
            // continue from.
            if (!page.contains("next_offset")) {
                EXPECT_EQ(hits.size(), page["total"].get<size_t>());
                return hits;
            }
            offset = page["next_offset"].get<int>();
        }
    }
    // The same search by ripgrep (or GNU grep): case-insensitive literal text.
    Hits outside_hits(const std::string& literal, const std::string& glob = "") {
        // Running from the root makes the external tools print paths relative to it, each starting
        // with "./".
        std::string command = "cd '" + root().string() + "' && ";
        if (test::have_program("rg")) {
            // Case-insensitive fixed-string search with line numbers and a NUL after each path.
            // -uu also searches hidden and ignored files, and -E none turns off transcoding, so
            // the file set and byte matching follow the tool's.
            command += "rg -i -F -n --null --no-heading -uu -E none --no-messages";
            if (!glob.empty()) command += " --iglob '" + glob + "'";
        } else {
            // The GNU grep fallback: -I skips binary files, -Z ends each file name with a NUL, and
            // the C locale makes -i compare bytes.
            command += "LC_ALL=C grep -rniFI -Z";
            if (!glob.empty()) command += " --include='" + glob + "'";
        }
        // The "--" keeps a literal that starts with "-" from being read as an option.
        command += " -- '" + literal + "' . 2>/dev/null";
        Hits hits;
        std::istringstream lines(test::run_command(command));
        for (std::string line; std::getline(lines, line);) {
            // Each line reads path, NUL, "line:text". For "./a/b.txt", NUL, "12:needle" the entry
            // becomes {"a/b.txt", 12}, because stoll stops at the colon.
            const size_t nul = line.find('\0');
            std::string path = line.substr(0, nul);
            if (path.rfind("./", 0) == 0) path.erase(0, 2);
            hits.insert({path, std::stoll(line.substr(nul + 1))});
        }
        return hits;
    }
};

ORVEX_THREADED_TEST(GrepTest, MatchesRipgrepOnAGeneratedTree);
TEST_F(GrepTest, MatchesRipgrepOnAGeneratedTree) {
    test::generate_tree(root(), 11);
    // Literals full of regex metacharacters, spaces and mixed case check that isRegex false takes
    // them verbatim and case-insensitively.
    for (const char* literal : {"needle", "NEEDLE", "a.b(c)[d]", "x*y+z?", "need le", "end.", "beta gamma"}) {
        SCOPED_TRACE(literal);
        const Hits expected = outside_hits(literal);
        // Keeps the comparison from passing with both sides empty.
        EXPECT_GT(expected.size(), 0u);
        EXPECT_EQ(all_hits({{"pattern", literal}, {"isRegex", false}}), expected);
        // Count mode counts distinct matching lines, so it must equal the number of (path, line)
        // pairs.
        EXPECT_EQ(grep({{"pattern", literal}, {"isRegex", false}, {"output_mode", "count"}})["count"], expected.size());
        std::set<std::string> files;
        for (const auto& hit : expected) files.insert(hit.first);
        // The expected list comes from a std::set, so files_only must list paths in byte order. It
        // is compared only when it fits in one 200-entry page.
        const json page = grep({{"pattern", literal}, {"isRegex", false}, {"output_mode", "files_only"}, {"limit", 200}});
        EXPECT_EQ(page["total"], files.size());
        if (files.size() <= 200) {
            EXPECT_EQ(page["results"], json(std::vector<std::string>(files.begin(), files.end())));
        }
    }
    // The glob must pick the same files as ripgrep's --iglob or grep's --include.
    EXPECT_EQ(all_hits({{"pattern", "needle"}, {"isRegex", false}, {"glob", "*.cpp"}}), outside_hits("needle", "*.cpp"));
}

// Candidates found across many lines at once must give exactly the lines
// that match one by one, also in files read in several chunks.
ORVEX_THREADED_TEST(GrepTest, RegionSearchAgreesWithLineByLineSearch);
TEST_F(GrepTest, RegionSearchAgreesWithLineByLineSearch) {
    test::generate_tree(root(), 3, 100);
    // A fixed seed keeps the generated files the same on every run.
    std::mt19937 rng(5);
    for (int f = 0; f < 3; ++f) {
        std::string text = f == 0 ? "\xEF\xBB\xBF" : "";
        while (text.size() < 200'000) {
            const int kind = static_cast<int>(rng() % 6);
            // About half the lines are empty. The others hold "needle", "a b" or a run of up to
            // 4999 'q's.
            text += kind == 0 ? "needle" : kind == 1 ? std::string(rng() % 5000, 'q') : kind == 2 ? "a b" : "";
            // A third of the line ends are CRLF, some of the rest are a lone CR, and the others
            // are LF, so regions cross every kind of break.
            text += (rng() % 3 == 0) ? "\r\n" : (rng() % 5 == 0) ? "\r" : "\n";
        }
        make_file("big/file" + std::to_string(f) + ".txt", text);
    }
    // Anchors, lookarounds, word boundaries, long repeats and explicit \n or \r probe how matches
    // found across a many-line region are mapped back to single lines.
    const char* const patterns[] = {"needle$", "^needle", "^$", "e\\s+n", "[^a]needle", "le\\b", "\\bneed",
                                    "le.?$", "(?<=a )b", "a(?! b)", "needle|gamma", "\\w+\\s*$", "a.b",
                                    "q{4000}", "\\n", "^\\s*$", "\\r"};
    for (const char* pattern : patterns) {
        SCOPED_TRACE(pattern);
        // Caseless, as the tool's default search is (LinesAndModes matches "Hello" with "hello").
        const ToolRegex regex(pattern, ToolRegex::kCaseless);
        ToolRegex::Matcher matcher(regex);
        Hits expected;
        // Reference result: each regular, NUL-free file is BOM-stripped, split into lines, and
        // matched line by line, with numbers starting at 1.
        for (const auto& e : fs::recursive_directory_iterator(root())) {
            if (e.symlink_status().type() != fs::file_type::regular) continue;
            const std::string bytes = bytes_of(e.path());
            if (bytes.find('\0') != std::string::npos) continue;
            const auto lines = file_access::split_lines(file_access::strip_utf8_bom(bytes));
            for (size_t i = 0; i < lines.size(); ++i) {
                if (matcher.Find(lines[i])) expected.insert({fs::relative(e.path(), root()).string(), i + 1});
            }
        }
        EXPECT_EQ(all_hits({{"pattern", pattern}}), expected);
        EXPECT_EQ(grep({{"pattern", pattern}, {"output_mode", "count"}})["count"], expected.size());
    }
}

ORVEX_THREADED_TEST(GrepTest, LinesAndModes);
TEST_F(GrepTest, LinesAndModes) {
    make_file("a.cpp", "Hello World\nhello hello\nnothing\n");
    make_file("sub/b.cpp", "x HELLO\n(a.b)[c]\n");
    make_file("sub/deep/c.txt", "hello\n");
    const json page = grep({{"pattern", "hello"}});
    EXPECT_EQ(page, (json{{"limit", 50},
                          {"offset", 1},
                          {"output_mode", "content"},
                          {"path", at(".")},
                          {"pattern", "hello"},
                          {"results",
                           {{{"line", 1}, {"path", "a.cpp"}, {"text", "Hello World"}, {"text_truncated", false}},
                            {{"line", 2}, {"path", "a.cpp"}, {"text", "hello hello"}, {"text_truncated", false}},
                            {{"line", 1}, {"path", "sub/b.cpp"}, {"text", "x HELLO"}, {"text_truncated", false}},
                            {{"line", 1}, {"path", "sub/deep/c.txt"}, {"text", "hello"}, {"text_truncated", false}}}},
                          {"target", "content"},
                          {"total", 4},
                          {"truncated", false}}));
    // Lines count once however often they match.
    EXPECT_EQ(grep({{"pattern", "HELLO"}, {"output_mode", "count"}}),
              (json{{"count", 4}, {"path", at(".")}, {"pattern", "HELLO"}, {"target", "content"}}));
    EXPECT_EQ(grep({{"pattern", "hello"}, {"output_mode", "files_only"}})["results"],
              json({"a.cpp", "sub/b.cpp", "sub/deep/c.txt"}));
    EXPECT_EQ(grep({{"pattern", "hello"}, {"glob", "*.cpp"}, {"output_mode", "files_only"}})["results"],
              json({"a.cpp", "sub/b.cpp"}));
    // As a literal the text is found. As the default regex it is a group and a class needing "c"
    // right after "a.b", which no line has.
    EXPECT_EQ(grep({{"pattern", "(a.b)[c]"}, {"isRegex", false}})["results"][0]["path"], "sub/b.cpp");
    EXPECT_EQ(grep({{"pattern", "(a.b)[c]"}})["total"], 0);
    // A file as the root is searched alone and reported by its name.
    EXPECT_EQ(grep({{"pattern", "hello"}, {"path", at("sub/b.cpp")}, {"output_mode", "files_only"}})["results"],
              json({"b.cpp"}));
    {
        // A relative path resolves against the current directory, and results are relative to it.
        test::ScopedCwd cwd(root() / "sub");
        EXPECT_EQ(grep({{"pattern", "hello"}, {"path", "."}, {"output_mode", "files_only"}})["results"],
                  json({"b.cpp", "deep/c.txt"}));
    }
    // Paths: matched by name, never opened.
    EXPECT_EQ(grep({{"pattern", "B\\.CPP$"}, {"target", "path"}, {"output_mode", "count"}})["count"], 1);
    EXPECT_EQ(grep({{"pattern", "sub/"}, {"target", "path"}, {"output_mode", "files_only"}})["results"],
              json({"sub/b.cpp", "sub/deep/c.txt"}));
    // With target path, content mode also lists plain path strings.
    EXPECT_EQ(grep({{"pattern", "deep"}, {"target", "path"}})["results"], json({"sub/deep/c.txt"}));
}

ORVEX_THREADED_TEST(GrepTest, LineNumbersFollowLineFeeds);
TEST_F(GrepTest, LineNumbersFollowLineFeeds) {
    make_file("n.txt", "x\r\n\r\ny\n");
    Hits expected = {{"n.txt", 2}, {"n.txt", 4}};
    EXPECT_EQ(all_hits({{"pattern", "^$"}}), expected);
    EXPECT_EQ(all_hits({{"pattern", "^y$"}}), (Hits{{"n.txt", 3}}));
    make_file("empty.txt", "");
    // An empty file has no line at all, so even "^" finds nothing.
    EXPECT_EQ(all_hits({{"pattern", "^"}, {"glob", "empty.txt"}}), Hits{});
}

ORVEX_THREADED_TEST(GrepTest, LongLinesAreCutOnCharacterBoundaries);
TEST_F(GrepTest, LongLinesAreCutOnCharacterBoundaries) {
    make_file("long.txt", "needle" + std::string(594, 'x') + "\n" + std::string(30, 'y') + "\xE2\x82\xAC" + "needle\n");
    const json page = grep({{"pattern", "needle"}});
    // The default cut keeps 500 bytes (6 + 494) and appends "...".
    EXPECT_EQ(page["results"][0]["text"], "needle" + std::string(494, 'x') + "...");
    EXPECT_EQ(page["results"][0]["text_truncated"], true);
    // 32 bytes would end inside the euro sign: the cut backs off before it.
    const json small = grep({{"pattern", "needle"}, {"line_max_chars", 10}});
    EXPECT_EQ(small["results"][0]["text"], "needle" + std::string(26, 'x') + "...");
    EXPECT_EQ(small["results"][1]["text"], std::string(30, 'y') + "...");
    // A numeric string is accepted. 5000 covers the 600-byte line, so nothing is cut.
    const json wide = grep({{"pattern", "needle"}, {"line_max_chars", "5000"}});
    EXPECT_EQ(wide["results"][0]["text_truncated"], false);
}

// A matched line that is not UTF-8 is shown as Windows-1252, cut as any other.
TEST_F(GrepTest, MatchedLinesThatAreNotUtf8AreDecoded) {
    for (const test::NonUtf8Text& text : test::NonUtf8Texts()) {
        SCOPED_TRACE(text.name);
        make_file("odd.txt", "needle h\xC3\xA9\nneedle " + text.bytes + "\n");
        const json page = grep({{"pattern", "needle"}, {"path", at("odd.txt")}});
        ASSERT_EQ(page["total"], 2);
        EXPECT_EQ(page["results"][0]["text"], "needle h\xC3\xA9");
        EXPECT_EQ(page["results"][1]["text"], "needle " + text.decoded);
        EXPECT_EQ(page["results"][1]["text_truncated"], false);
    }
    // 40 bytes of the code page are 80 of UTF-8: cut at 32, between characters.
    make_file("long.txt", "needle" + std::string(40, '\xE9') + "\n");
    const json page = grep({{"pattern", "needle"}, {"path", at("long.txt")}, {"line_max_chars", 32}});
    std::string shown = "needle";
    // Each 0xE9 becomes the two-byte "é". 6 + 13 × 2 = 32 bytes fit the limit, and a 14th would
    // reach 34.
    for (int i = 0; i < 13; ++i) shown += "\xC3\xA9";
    EXPECT_EQ(page["results"][0]["text"], shown + "...");
    EXPECT_EQ(page["results"][0]["text_truncated"], true);
}

ORVEX_THREADED_TEST(GrepTest, BinaryFilesAreSkipped);
TEST_F(GrepTest, BinaryFilesAreSkipped) {
    // UTF-16 text holds NUL bytes and is skipped as binary, even with its BOM.
    make_file("utf16.txt", std::string("\xFF\xFEn\0e\0e\0d\0l\0e\0", 14));
    make_file("early.txt", std::string("needle\n\0", 8));
    // The NUL sits past 300,000 bytes, after the matching line, and the file is still skipped.
    make_file("late.txt", "needle\n" + std::string(300'000, 'z') + std::string(1, '\0'));
    make_file("bom_only.txt", "\xEF\xBB\xBFneedle");
    EXPECT_EQ(grep({{"pattern", "needle"}, {"output_mode", "files_only"}})["results"], json({"bom_only.txt"}));
    EXPECT_EQ(all_hits({{"pattern", "^needle"}}), (Hits{{"bom_only.txt", 1}}));
}

// A FIFO named as the search root or met in the tree is passed over at once.
ORVEX_THREADED_TEST(GrepTest, FifosAreNotSearched);
TEST_F(GrepTest, FifosAreNotSearched) {
    make_file("plain.txt", "needle\n");
    const fs::path fifo = root() / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until a writer appears, so both calls must finish within
    // 20 seconds.
    EXPECT_TRUE(test::FinishesWithin(std::chrono::seconds(20), {fifo}, [&] {
        EXPECT_EQ(grep({{"pattern", "needle"}, {"output_mode", "files_only"}})["results"], json({"plain.txt"}));
        // A FIFO named as the root yields no hits, not an error.
        EXPECT_EQ(grep({{"pattern", "needle"}, {"path", fifo.string()}})["total"], 0);
    }));
}

ORVEX_THREADED_TEST(GrepTest, MegabyteSingleLine);
TEST_F(GrepTest, MegabyteSingleLine) {
    make_file("one.txt", std::string(1 << 20, 'a') + "needle");
    const json page = grep({{"pattern", "NEEDLE"}, {"isRegex", false}});
    EXPECT_EQ(page["total"], 1);
    // The match lies past 1 MiB, but the shown text is the line's first 500 bytes.
    EXPECT_EQ(page["results"][0]["text"], std::string(500, 'a') + "...");
    // Patterns that backtrack without end give up instead of hanging the call.
    for (const char* pattern : {"(a+)+$b", "(a|aa)+c", "(.*a){20}z", "^(a?){30}a{30}$"}) {
        SCOPED_TRACE(pattern);
        EXPECT_NO_THROW(grep({{"pattern", pattern}, {"output_mode", "count"}}));
    }
}

ORVEX_THREADED_TEST(GrepTest, ALineThatTripsTheMatchLimitHidesNoOtherMatch);
TEST_F(GrepTest, ALineThatTripsTheMatchLimitHidesNoOtherMatch) {
    // "(a|aa)+c" backtracks without end on a long run of "a" that is not
    // followed by "c" (a "c" must be on the line, or PCRE2 does not try).
    const std::string hostile = std::string(5000, 'a') + "xc";
    make_file("mixed.txt", "aac first\n" + hostile + "\nplain\naaac last\n");
    make_file("clean.txt", "aac only\n");
    const json page = grep({{"pattern", "(a|aa)+c"}});
    EXPECT_EQ(all_hits({{"pattern", "(a|aa)+c"}}),
              (Hits{{"clean.txt", 1}, {"mixed.txt", 1}, {"mixed.txt", 4}}));
    // The costly line is reported as skipped, while the matches around it are still found.
    EXPECT_EQ(page["skipped_lines"], 1);
    EXPECT_EQ(page["warning"], "1 line(s) skipped: the pattern is too costly to match on them");
    const json count = grep({{"pattern", "(a|aa)+c"}, {"output_mode", "count"}});
    // Count mode also reports the skipped line.
    EXPECT_EQ(count["count"], 3);
    EXPECT_EQ(count["skipped_lines"], 1);
    // A search the limit never stops says nothing about skipped lines.
    EXPECT_FALSE(grep({{"pattern", "plain"}}).contains("skipped_lines"));
}

ORVEX_THREADED_TEST(GrepTest, PagingAndClamps);
TEST_F(GrepTest, PagingAndClamps) {
    std::string text;
    // 250 matching lines, one per line number.
    for (int i = 0; i < 250; ++i) text += "hit " + std::to_string(i) + "\n";
    make_file("many.txt", text);
    const json first = grep({{"pattern", "hit"}, {"limit", 500}});
    // A limit of 500 is clamped to 200, and next_offset is 1 + 200.
    EXPECT_EQ(first["limit"], 200);
    EXPECT_EQ(first["results"].size(), 200u);
    EXPECT_EQ(first["next_offset"], 201);
    EXPECT_EQ(first["truncated"], true);
    // A limit of 0 and an offset of 0 are both raised to 1.
    const json one = grep({{"pattern", "hit"}, {"limit", 0}, {"offset", 0}});
    EXPECT_EQ(one["limit"], 1);
    EXPECT_EQ(one["offset"], 1);
    EXPECT_EQ(one["results"][0]["line"], 1);
    // Offset 250 leaves only the last hit, so no next page is offered.
    const json last = grep({{"pattern", "hit"}, {"offset", 250}});
    EXPECT_EQ(last["results"].size(), 1u);
    EXPECT_EQ(last["results"][0]["line"], 250);
    EXPECT_FALSE(last.contains("next_offset"));
    // An offset past the end gives an empty page, but total still counts every hit.
    const json beyond = grep({{"pattern", "hit"}, {"offset", 999}});
    EXPECT_EQ(beyond["results"], json::array());
    EXPECT_EQ(beyond["total"], 250);
    EXPECT_EQ(beyond["truncated"], false);
    EXPECT_FALSE(beyond.contains("next_offset"));
}

ORVEX_THREADED_TEST(GrepTest, NamesThatAreNotUtf8AreReplaced);
TEST_F(GrepTest, NamesThatAreNotUtf8AreReplaced) {
    make_file(std::string("bad\xFE.txt"), "needle\n");
    // The byte 0xFE is not UTF-8 and is replaced by U+FFFD.
    EXPECT_EQ(grep({{"pattern", "needle"}})["results"][0]["path"], "bad\xEF\xBF\xBD.txt");
}

TEST_F(GrepTest, Failures) {
    make_file("a.txt", "x\n");
    // An empty pattern is refused like a missing one. target is case-sensitive.
    const std::pair<json, std::string> cases[] = {
        {{{"path", at(".")}}, "Missing required parameter: pattern"},
        {{{"pattern", ""}}, "Missing required parameter: pattern"},
        {{{"pattern", "x"}, {"target", "Content"}}, "Invalid target: Content (expected content|path)"},
        {{{"pattern", "x"}, {"output_mode", "lines"}}, "Invalid output_mode: lines (expected content|files_only|count)"},
        {{{"pattern", "x"}, {"path", at("none")}}, "Search path not found: " + at("none")},
        {{{"pattern", "x"}, {"glob", "[z-a]"}}, "Invalid glob pattern"},
        {{{"pattern", "x"}, {"line_max_chars", "wide"}}, "Parameter 'line_max_chars' must be a number or numeric string"},
    };
    // The dump after each failure shows which case's message differed.
    for (const auto& [params, message] : cases) EXPECT_EQ(error_of([&] { grep(params); }), message) << params.dump();
    EXPECT_EQ(error_of([&] { grep({{"pattern", "(x"}}); }).rfind("Invalid regex pattern: ", 0), 0u);
    // isRegex must be a JSON boolean. The string "no" fails as a JSON type error, not a tool
    // message.
    EXPECT_THROW(grep({{"pattern", "x"}, {"isRegex", "no"}}), json::type_error);
}

ORVEX_THREADED_TEST(GrepTest, StopEndsTheSearch);
TEST_F(GrepTest, StopEndsTheSearch) {
    test::generate_tree(root(), 2);
    // For each of 0, 5 and 100 given to stop_after, the call must end with the cancellation
    // message.
    for (int checks : {0, 5, 100}) {
        stop_after(checks);
        EXPECT_EQ(error_of([&] { grep({{"pattern", "needle"}}); }), "File operation cancelled by user") << checks;
    }
    // A single file three chunks long must also be cancellable with stop_after(1).
    make_file("single.txt", std::string(3 * file_access::kChunkSize, 'x'));
    stop_after(1);
    EXPECT_EQ(error_of([&] { grep({{"pattern", "needle"}, {"path", at("single.txt")}}); }),
              "File operation cancelled by user");
}

}  // namespace
}  // namespace orvex
