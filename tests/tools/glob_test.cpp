// Glob tool and glob patterns.
#include <sstream>

#include "file_tools_fixture.h"
#include "tools/file_tools.h"
#include "tools/glob_pattern.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_of;

TEST(GlobToRegexTest, Translation) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "^$"},
        {"*.cpp", "^.*\\.cpp$"},
        {"**/*.cpp", "^(.*/)?.*\\.cpp$"},
        {"src/**", "^src/(.*)?$"},
        {"a**b", "^a.*.*b$"},
        {"src/**/x", "^src/(.*/)?x$"},
        {"?.h", "^.\\.h$"},
        {"[abc].txt", "^[abc]\\.txt$"},
        {"[!a-z]", "^[^a-z]$"},
        {"[^\\[]", "^[^\\\\\\[]$"},
        {"[]", "^[]$"},
        {"a[b", "^a\\[b$"},
        {"*.{cpp, h}", "^.*\\.(cpp|h)$"},
        {"{*,a.b}", "^(\\*|a\\.b)$"},
        {"{a,{b,c}}", "^(a|\\{b|c\\})$"},
        {"x{y", "^x\\{y$"},
        {"$()+.\\]^|}", "^\\$\\(\\)\\+\\.\\\\\\]\\^\\|\\}$"},
        {"dir/na-me#", "^dir/na-me#$"},
    };
    for (const auto& [glob, regex] : cases) EXPECT_EQ(glob_to_regex(glob), regex) << glob;
}

class GlobTest : public test::FileToolsTest {
protected:
    // Runs the tool with the fixture's context and parses its text result as JSON, so tests
    // compare fields rather than strings.
    json glob(json params) { return parse(RunGlobTool(context, params)); }
    // Every result of a pattern under the root, collected page by page.
    std::vector<std::string> all_results(const std::string& pattern) {
        std::vector<std::string> out;
        // Offsets count from 1, so the first page starts at 1, not 0.
        int offset = 1;
        while (true) {
            const json page = glob({{"pattern", pattern}, {"path", at(".")}, {"limit", 200}, {"offset", offset}});
            for (const auto& r : page["results"]) out.push_back(r.get<std::string>());
            // Only the last page lacks next_offset. There the collected count must equal the
            // reported total, so pages that drop or repeat a result fail.
            if (!page.contains("next_offset")) {
                EXPECT_EQ(out.size(), page["total"].get<size_t>());
                return out;
            }
            offset = page["next_offset"].get<int>();
        }
    }
    // find's regular files as sorted relative paths.
    std::vector<std::string> find_files(const std::string& args) {
        // find prints each path as "./name", so substr(2) strips that prefix. The sort makes the
        // list comparable with glob's own order.
        std::istringstream lines(test::run_command("cd '" + root().string() + "' && find . " + args));
        std::vector<std::string> out;
        for (std::string line; std::getline(lines, line);) out.push_back(line.substr(2));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(GlobTest, MatchesFindOnAGeneratedTree) {
    // find with -iname is the reference because matching ignores case, so "*.TXT" pairs with
    // "-iname '*.txt'". Only the ".dot*" case uses a case-sensitive -name.
    test::generate_tree(root(), 7);
    const std::pair<const char*, const char*> cases[] = {
        {"**", "-type f"},
        {"**/*.cpp", "-type f -iname '*.cpp'"},
        {"*.TXT", "-maxdepth 1 -type f -iname '*.txt'"},
        {"src/**/*.h", "-type f -ipath './src/*.h'"},
        {"**/.dot*", "-type f -name '.dot*'"},
        {"**/main?.*", "-type f -iname 'main?.*'"},
    };
    for (const auto& [pattern, find_args] : cases) {
        SCOPED_TRACE(pattern);
        const auto expected = find_files(find_args);
        // Guards against both sides being empty, which would let the comparison pass without
        // matching anything.
        EXPECT_GT(expected.size(), 0u);
        EXPECT_EQ(all_results(pattern), expected);
    }
}

TEST_F(GlobTest, PatternSemantics) {
    for (const char* name : {"a.cpp", "B.CPP", "x.h", "d/c.cpp", "d/e/f.cpp", "d/e/g.h", "star*.txt", "Q.txt"}) {
        make_file(name, "");
    }
    // No "link/..." path appears in any expected list below, so the walk does not descend into a
    // symlinked directory.
    fs::create_directory_symlink(root() / "d", root() / "link");
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"*.cpp", {"B.CPP", "a.cpp"}},
        {"**/*.cpp", {"B.CPP", "a.cpp", "d/c.cpp", "d/e/f.cpp"}},
        {"d/*.cpp", {"d/c.cpp", "d/e/f.cpp"}},  // "*" crosses slashes
        {"*.{cpp, h}", {"B.CPP", "a.cpp", "x.h"}},
        {"star{*}.txt", {"star*.txt"}},
        {"{*}.txt", {}},
        {"d\\*.cpp", {}},
        // "(.*/)?" may match nothing, so "d" itself passes the class.
        {"**/[!a-c]*.cpp", {"d/c.cpp", "d/e/f.cpp"}},
        {"Q.TXT", {"Q.txt"}},
    };
    for (const auto& [pattern, expected] : cases) EXPECT_EQ(all_results(pattern), expected) << pattern;

    // A file as the root: its name when it matches, else nothing.
    EXPECT_EQ(glob({{"pattern", "*.h"}, {"path", at("d/e/g.h")}})["results"], json::array({"g.h"}));
    // With a file as the root, a non-matching name gives an empty list rather than an error.
    EXPECT_EQ(glob({{"pattern", "*.cpp"}, {"path", at("d/e/g.h")}})["results"], json::array());

    {
        // Without "path", the search runs in the current directory, and the reply echoes the
        // defaults: limit 50 and offset 1.
        test::ScopedCwd cwd(root() / "d");
        EXPECT_EQ(glob({{"pattern", "*.cpp"}}), (json{{"limit", 50}, {"offset", 1}, {"path", "."}, {"pattern", "*.cpp"},
                                                       {"results", {"c.cpp"}}, {"total", 1}, {"truncated", false}}));
    }
}

TEST_F(GlobTest, Paging) {
    // Names run from f1000 to f1249, so byte order matches numeric order, and the 249th result is
    // f1248.
    for (int i = 0; i < 250; ++i) make_file("f" + std::to_string(1000 + i) + ".txt", "");
    const json first = glob({{"pattern", "*.txt"}, {"path", at(".")}, {"limit", 500}});
    // A requested limit of 500 is capped at 200.
    EXPECT_EQ(first["limit"], 200);
    EXPECT_EQ(first["results"].size(), 200u);
    EXPECT_EQ(first["results"][0], "f1000.txt");
    EXPECT_EQ(first["next_offset"], 201);
    EXPECT_EQ(first["total"], 250);
    EXPECT_EQ(first["truncated"], true);

    // A limit of 0 is raised to 1, and the numeric string "-5" is read and raised to offset 1.
    const json one = glob({{"pattern", "*.txt"}, {"path", at(".")}, {"limit", 0}, {"offset", "-5"}});
    EXPECT_EQ(one["limit"], 1);
    EXPECT_EQ(one["offset"], 1);
    EXPECT_EQ(one["results"], json::array({"f1000.txt"}));
    EXPECT_EQ(one["next_offset"], 2);

    const json last = glob({{"pattern", "*.txt"}, {"path", at(".")}, {"offset", 249}});
    EXPECT_EQ(last["results"], json::array({"f1248.txt", "f1249.txt"}));
    EXPECT_FALSE(last.contains("next_offset"));
    EXPECT_EQ(last["truncated"], false);

    // An offset past the 250 results gives an empty page, not an error, and total is still
    // reported.
    const json beyond = glob({{"pattern", "*.txt"}, {"path", at(".")}, {"offset", 400}});
    EXPECT_EQ(beyond["results"], json::array());
    EXPECT_EQ(beyond["truncated"], false);
    EXPECT_FALSE(beyond.contains("next_offset"));
    EXPECT_EQ(beyond["total"], 250);
}

TEST_F(GlobTest, NamesThatAreNotUtf8AreReplaced) {
    make_file("ok.txt", "");
    // 0xFF is never valid UTF-8, so the tool replaces it with U+FFFD, encoded as EF BF BD.
    make_file(std::string("bad\xFF name.txt"), "");
    EXPECT_EQ(all_results("*.txt"), (std::vector<std::string>{"bad\xEF\xBF\xBD name.txt", "ok.txt"}));
}

TEST_F(GlobTest, Failures) {
    make_file("a.txt", "");
    EXPECT_EQ(error_of([&] { glob({{"path", at(".")}}); }), "Missing required parameter: pattern");
    // An empty pattern is rejected the same way as an absent one.
    EXPECT_EQ(error_of([&] { glob({{"pattern", ""}}); }), "Missing required parameter: pattern");
    EXPECT_EQ(error_of([&] { glob({{"pattern", "*"}, {"path", at("none")}}); }), "Search path not found: " + at("none"));
    // The reversed range "[z-a]" fails to compile as a regex class and is reported as an invalid
    // pattern.
    EXPECT_EQ(error_of([&] { glob({{"pattern", "[z-a]"}, {"path", at(".")}}); }), "Invalid glob pattern");
    EXPECT_EQ(error_of([&] { glob({{"pattern", "*"}, {"limit", true}}); }),
              "Parameter 'limit' must be a number or numeric string");
    // A pattern that is not a string escapes as a json type_error instead of a tool message.
    EXPECT_THROW(glob({{"pattern", 3}}), json::type_error);
    stop_after(0);
    EXPECT_EQ(error_of([&] { glob({{"pattern", "*"}, {"path", at(".")}}); }), "File operation cancelled by user");
}

TEST_F(GlobTest, PseudoFileSystemsAreNotListed) {
    // Pseudo file systems yield zero results even for "**".
    EXPECT_EQ(glob({{"pattern", "**"}, {"path", "/proc"}})["total"], 0);
    EXPECT_EQ(glob({{"pattern", "**"}, {"path", "/sys/kernel"}})["total"], 0);
}

}  // namespace
}  // namespace orvex
