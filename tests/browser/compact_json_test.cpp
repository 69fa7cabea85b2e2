// Compact re-serialisation without a value tree, against what the JSON
// library reads and writes for the same text.
#include "browser/compact_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_util.h"

namespace orvex {
namespace {

std::string Nested(int depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string NestedObjects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"a":)";
    text += "1";
    return text + std::string(depth, '}');
}

// The text the JSON library writes for what it reads, or nothing.
std::optional<std::string> LibraryCompact(const std::string& text) {
    const json value = ParseJsonOrDiscarded(text);
    if (value.is_discarded()) return std::nullopt;
    return DumpJson(value);
}

TEST(CompactJson, WritesWhatTheJsonLibraryWritesForHostileAndOrdinaryTexts) {
    const std::vector<std::string> texts = {
        // Nesting just under, at and over the limit, and far over it.
        Nested(kMaxJsonDepth - 1, "1"),
        Nested(kMaxJsonDepth),
        Nested(kMaxJsonDepth, "1"),
        Nested(kMaxJsonDepth + 1),
        Nested(200000),
        NestedObjects(kMaxJsonDepth - 1),
        NestedObjects(kMaxJsonDepth),
        // Any top-level value is relayed.
        "null",
        "true",
        "-0",
        "\"text\"",
        "[]",
        "{}",
        "[1, 2]",
        // Truncated, or with something after the value.
        "{\"a\":",
        "[1,",
        "\"open",
        "tru",
        "[1]x",
        "[1] [2]",
        std::string("[1]\0tail", 8),
        std::string("\0", 1),
        // Invalid UTF-8 and control characters in strings.
        "\"\xC3\"",
        "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "\"a\tb\"",
        // Escapes: written back the library's way.
        R"("\/\u00e9\u001F\u001f\b\u0041\"\\")",
        R"("\ud83d\ude00")",
        R"("\ud83d")",
        R"("\ude00x")",
        R"("\x")",
        // Members sorted by name, the last of repeated names kept, also nested
        // and with names spelt through escapes.
        R"({"type":"tool_response","id":"1","result":{"role":"main","name":"n","children":[{"z":1,"a":2}]}})",
        R"({"a":1,"b":2,"a":3})",
        R"({"b":{"d":1,"c":2,"d":3},"\u0062":[{"y":1,"x":2}],"a\u0000":0,"a":1})",
        R"({"":0,"":1})",
        // Numbers as the library keeps them.
        "[0,-0,-0.0,1.0,1e2,1E-7,0.1,12345678901234567890,18446744073709551616,-9223372036854775809]",
        "1e400",
        "[01]",
        "[1.]",
        "[-]",
        "[1e+]",
        // White space and a byte-order mark.
        " \t\r\n{ \"b\" : [ 1 , 2 ] , \"a\" : null } \n",
        "\xEF\xBB\xBF[1]",
        "\xEF\xBB[1]",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(CompactJsonText(text), LibraryCompact(text)) << text.substr(0, 200);
    }
}

TEST(CompactJson, AnAlreadyCompactTextIsKeptWithoutACopy) {
    std::string text = R"({"a":[1,{"b":"caf)"
                       "\xC3\xA9"
                       R"(\n"}],"z":null})" +
                       std::string(1 << 20, ' ');
    text.resize(text.size() - (1 << 20));  // a buffer too large for the small-string form
    const char* buffer = text.data();
    std::optional<std::string> compact = CompactJsonText(std::move(text));
    ASSERT_TRUE(compact);
    EXPECT_EQ(compact->data(), buffer);
    EXPECT_EQ(*compact, LibraryCompact(*compact));
}

}  // namespace
}  // namespace orvex
