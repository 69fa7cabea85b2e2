// The front-matter block: finding it in a file's text, and reading its small
// YAML subset in the skill and app forms.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "extensions/front_matter.h"

namespace orvex {
namespace {

using json = nlohmann::json;

// One row of the reader table: a front-matter block and the JSON each form must return for it. The
// expected strings go through json::parse, so only their values count, not their key order or
// spacing.
struct ReaderCase {
    const char* label;
    const char* block;
    const char* skill;  // expected JSON in the skill form
    const char* app;    // expected JSON in the app form
};

// Each row is run in both forms, which differ mostly in typing. In the worked example the skill
// form turns "[qpdf, pdftk]" into a list and "false" into a boolean, and makes the item "- kind:
// brew" and its deeper "formula: qpdf" line into one object. The app form keeps the inline list
// and "false" as text, stores the item as the string "kind: brew", and lets "formula: qpdf" land
// as a top-level key. Values never become numbers, and a "#" line is read as an ordinary key.
const ReaderCase kReaderCases[] = {
    {"worked example",
     "name: pdf-tools\nrequires:\n  env:\n    - PDF_TOKEN\n  bins: [qpdf, pdftk]\ninstall:\n  - kind: brew\n"
     "    formula: qpdf\nalways: false\n",
     R"({"always":false,"install":[{"formula":"qpdf","kind":"brew"}],"name":"pdf-tools",
         "requires":{"bins":["qpdf","pdftk"],"env":["PDF_TOKEN"]}})",
     R"({"always":"false","formula":"qpdf","install":["kind: brew"],"name":"pdf-tools",
         "requires":{"bins":"[qpdf, pdftk]","env":["PDF_TOKEN"]}})"},
    {"empty value on the last line", "name: x\ntags:", R"({"name":"x","tags":""})", R"({"name":"x"})"},
    {"empty value then a line not deeper", "a:\nb: 1\n", R"({"a":"","b":"1"})", R"({"a":"","b":"1"})"},
    {"items in the key's own column", "install:\n- kind: brew\n- jq\n", R"({"install":""})", R"({"install":""})"},
    {"two keys with their own lists", "requires:\n  env:\n    - A\n    - B\n  bins:\n    - c\n    - d\n",
     R"({"requires":{"bins":["c","d"],"env":["A","B"]}})", R"({"requires":{"bins":["c","d"],"env":["A","B"]}})"},
    {"inline list", "os: [win32, darwin]", R"({"os":["win32","darwin"]})", R"({"os":"[win32, darwin]"})"},
    {"inline list pieces trimmed, empty ones dropped", "x: [ \"a\" , , b ]\ne: []",
     R"({"e":[],"x":["a","b"]})", R"({"e":"[]","x":"[ \"a\" , , b ]"})"},
    {"double quotes removed, single kept", "a: \"hello world\"\nb: 'x'\nc: \"\"",
     R"({"a":"hello world","b":"'x'","c":""})", R"({"a":"hello world","b":"'x'","c":""})"},
    {"no numbers, only exact lower-case booleans", "t: True\nn: 3\nx: true\ny: false\nz: \"true\"",
     R"({"n":"3","t":"True","x":true,"y":false,"z":"true"})",
     R"({"n":"3","t":"True","x":"true","y":"false","z":"true"})"},
    {"hash sign is no comment", "# note: remember\n# note without colon\n", R"({"# note":"remember"})",
     R"({"# note":"remember"})"},
    {"over-indented line without a pending key", "a: 1\n      b: 2\n", R"({"a":"1","b":"2"})",
     R"({"a":"1","b":"2"})"},
    {"a tab counts two columns", "m:\n  outer:\n\tinner: x\n", R"({"m":{"inner":"x","outer":""}})",
     R"({"m":{"inner":"x","outer":""}})"},
    {"quoted item loses quotes before the mapping test", "l:\n  - \"a: b\"\n", R"({"l":[{"a":"b"}]})",
     R"({"l":["a: b"]})"},
    {"item key with a blank stays text", "l:\n  - my key: x\n  - http://host\n",
     R"({"l":["my key: x","http://host"]})", R"({"l":["my key: x","http://host"]})"},
    {"item mapping takes deeper lines, its own key cannot nest", "l:\n  - cmd:\n    sub: v\n  - name: \"q\"\n",
     R"({"l":[{"sub":"v"},{"name":"q"}]})", R"({"l":["cmd:","name: \"q\""],"sub":"v"})"},
    {"blank lines keep the pending key", "a:\n\n   \n  - x\n", R"({"a":["x"]})", R"({"a":["x"]})"},
    {"repeated key keeps the last value", "a: 1\na: 2\n", R"({"a":"2"})", R"({"a":"2"})"},
    {"open list ends when its key is replaced", "l: [a]\nl: text\n- b\n", R"({"l":"text"})", R"({"l":"text"})"},
    {"pending key opens nested mappings", "metadata:\n  tessivar:\n    emoji: \"x\"\n    always: true\n",
     R"({"metadata":{"tessivar":{"always":true,"emoji":"x"}}})",
     R"({"metadata":{"tessivar":{"always":"true","emoji":"x"}}})"},
    {"carriage returns at line ends", "a: 1\r\nb:\r\n  - x\r\n", R"({"a":"1","b":["x"]})", R"({"a":"1","b":["x"]})"},
    {"empty items and stray items skipped", "- stray\nl:\n  -\n  - y\nno colon here\n", R"({"l":["y"]})",
     R"({"l":["y"]})"},
    {"key before the first colon, value keeps later colons", "url: http://x:80/a\n k :  v  \n",
     R"({"k":"v","url":"http://x:80/a"})", R"({"k":"v","url":"http://x:80/a"})"},
    {"item mapping value is text, not boolean", "l:\n  - extract: true\n", R"({"l":[{"extract":"true"}]})",
     R"({"l":["extract: true"]})"},
    {"empty block", "", "{}", "{}"},
};

// SCOPED_TRACE adds the row label to every failure message, so a mismatch names its case.
// EXPECT_EQ does not stop the loop, so both forms are checked for each row even when the first
// fails.
TEST(FrontMatterReader, SkillAndAppFormsAgreeWithTheTable) {
    for (const auto& c : kReaderCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(parse_frontmatter_yaml(c.block, FrontMatterForm::kSkill), json::parse(c.skill));
        EXPECT_EQ(parse_frontmatter_yaml(c.block, FrontMatterForm::kApp), json::parse(c.app));
    }
}

TEST(FrontMatterReader, DeepNestingAndLongBlocksStayIterative) {
    // Each level one blank deeper: thousands of nested mappings.
    std::string block;
    const int depth = 2000;
    // Line i starts with i blanks, so each "k:" is one column deeper than the line above and
    // becomes its child. For depth 3 the block is "k:\n k:\n  k:\n   leaf: v\n", read as
    // {"k":{"k":{"k":{"leaf":"v"}}}}.
    for (int i = 0; i < depth; ++i) block += std::string(static_cast<size_t>(i), ' ') + "k:\n";
    block += std::string(depth, ' ') + "leaf: v\n";
    json result = parse_frontmatter_yaml(block, FrontMatterForm::kSkill);
    // Walks down one "k" per level; ASSERT_TRUE stops at the first missing level, and the streamed
    // i says which one.
    const json* node = &result;
    for (int i = 0; i < depth; ++i) {
        ASSERT_TRUE(node->contains("k")) << i;
        node = &(*node)["k"];
    }
    EXPECT_EQ((*node)["leaf"], "v");

    std::string items = "l:\n";
    // Twenty thousand "  - itemN" lines under one key must all end up in that key's list.
    for (int i = 0; i < 20000; ++i) items += "  - item" + std::to_string(i) + "\n";
    EXPECT_EQ(parse_frontmatter_yaml(items, FrontMatterForm::kSkill)["l"].size(), 20000u);
}

// The expected outcome of one split: whether a block was found, its text and the rest. When
// nothing is found, the rows expect an empty block and the whole text, unchanged, as the body.
struct SplitCase {
    const char* label;
    std::string text;
    bool found;
    std::string block;
    std::string body;
};

// The rows pin the matching rules. The opening "---" must be at offset 0, with only blanks or tabs
// before its line feed. Blank lines after the opening and after the closing are dropped. A closing
// needs a line feed after it. The first valid closing ends the block, so "---\na\n---\nb\n---\nc"
// gives block "a" and body "b\n---\nc". A carriage return before a line feed stays on the block's
// last line.
TEST(FrontMatterBlock, FoundLikeTheAnchoredLazyPattern) {
    const SplitCase cases[] = {
        {"plain", "---\nname: x\n---\nbody\n", true, "name: x", "body\n"},
        {"no opening", "name: x\n---\nbody", false, "", "name: x\n---\nbody"},
        {"opening not at the very start", "\n---\nname: x\n---\nb", false, "", "\n---\nname: x\n---\nb"},
        {"closing without a final line feed", "---\nname: x\n---", false, "", "---\nname: x\n---"},
        {"blank lines around the delimiters", "---\nname: pdf\n\n---\n\n\n# Heading\n", true, "name: pdf\n",
         "# Heading\n"},
        {"white space after the opening", "---  \t\n\n\nname: x\n---\n  indented body", true, "name: x",
         "  indented body"},
        {"CRLF", "--- \r\nname: x\r\n---\r\nbody\r\n", true, "name: x\r", "body\r\n"},
        {"empty block through backtracking", "---\n\n---\nbody", true, "", "body"},
        {"blank block through backtracking", "---\n \n---\nbody", true, " ", "body"},
        {"four hyphens", "----\nx\n---\nb", false, "", "----\nx\n---\nb"},
        {"text after the opening hyphens", "---x\na\n---\nb", false, "", "---x\na\n---\nb"},
        {"hyphen line with text is not a closing", "---\na: b\n--- not\n---\nbody", true, "a: b\n--- not", "body"},
        {"shortest block wins", "---\na\n---\nb\n---\nc", true, "a", "b\n---\nc"},
        {"closing with trailing blanks", "---\na\n---   \nbody", true, "a", "body"},
        {"empty text", "", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FrontMatterSplit split = SplitFrontMatter(c.text);
        EXPECT_EQ(split.found, c.found);
        EXPECT_EQ(split.block, c.block);
        EXPECT_EQ(split.body, c.body);
    }
}

// Each "--- x" line has text after its hyphens, so none of the 100000 counts as a closing. With no
// closing, the split must report nothing found and return the full text as the body; the size
// check confirms this without comparing a megabyte byte by byte.
TEST(FrontMatterBlock, LargeTextsWithoutAClosingAreLinear) {
    // Many near-miss closings and a megabyte of white space: no recursion, no
    // quadratic rescans.
    std::string text = "---\n";
    for (int i = 0; i < 100000; ++i) text += "\n--- x";
    text += std::string(1 << 20, ' ');
    FrontMatterSplit split = SplitFrontMatter(text);
    EXPECT_FALSE(split.found);
    EXPECT_EQ(split.body.size(), text.size());
}

}  // namespace
}  // namespace orvex
