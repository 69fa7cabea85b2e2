// The fast path for flat answers must agree with the JSON library on every
// line: same value when both accept, and never accept what it refuses.
#include "browser/message_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json_util.h"

namespace orvex {
namespace {

using json = nlohmann::json;

void ExpectAgreement(const std::string& line) {
    const json generic = ParseJsonOrDiscarded(line);
    const json fast = ParseMessageLine(line);
    EXPECT_EQ(fast.is_discarded(), generic.is_discarded()) << line;
    if (!generic.is_discarded()) {
        EXPECT_EQ(fast, generic) << line;
    }
    std::string copy = line;
    if (auto flat = ParseFlatObject(copy)) {
        EXPECT_EQ(*flat, generic) << "fast path accepted: " << line;
    }
}

TEST(MessageParser, AgreesWithTheJsonLibraryOnATableOfLines) {
    const std::vector<std::string> lines = {
        R"({"id":"7","result":"done","type":"tool_response"})",
        R"( { "id" : 7 , "result" : -1.5e3 , "type" : "tool_response" } )",
        R"({"result":"a\"b\\c\/d\b\f\n\r\t","id":"1"})",
        R"({"result":"\u00e9\ud83d\ude00","id":"1"})",  // \u escapes: the library decides
        R"({"result":"\ud800","id":"1"})",
        R"({"a":true,"b":false,"c":null,"d":0})",
        R"({"a":1,"a":2})",
        R"({})",
        R"({"a":{"nested":[1,2]}})",
        "{\"text\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}",
        "{\"bad\":\"\xC3\"}",
        "{\"bad\":\"\xC0\xAF\"}",          // overlong
        "{\"bad\":\"\xED\xA0\x80\"}",      // encoded surrogate
        "{\"bad\":\"\xF4\x90\x80\x80\"}",  // above U+10FFFF
        "{\"bad\":\"\xFF\"}",
        "{\"ctl\":\"a\tb\"}",  // raw tab inside a string
        R"({"a":"unterminated)",
        R"({"a":"x",})",
        R"({"a" "x"})",
        R"({"a":"x"} trailing)",
        R"({"a":01})",
        R"({"a":truex})",
        R"({"a":1 2})",
        R"({"a":"\x"})",
        R"(["not","an","object"])",
        R"("just text")",
        "",
        "{",
        R"({"id":"1","result":"1234567\"89abcdefghijklmnop","type":"tool_response"})",
        // A NUL byte ends the JSON library's reading of a lone number or
        // literal, but makes the line invalid JSON.
        std::string("{\"b\":1\0\0}", 9),
        std::string("{\"b\":true\0,\"c\":null\0}", 21),
        // Nesting at the limit (the line's object is one level), over it and
        // far over it.
        R"({"id":"1","result":)" + std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']') + "}",
        R"({"id":"1","result":)" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}",
        R"({"id":"1","result":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
    };
    for (const std::string& line : lines) ExpectAgreement(line);
}

TEST(MessageParser, AgreesOnRandomStringsAroundWordBoundaries) {
    std::mt19937 rng(12345);
    const std::string alphabet = std::string("abc \"\\/nrtu\x01\x1f\x7f") + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC0\xED\xA0";
    for (int i = 0; i < 3000; ++i) {
        std::string body;
        const int length = static_cast<int>(rng() % 24);
        for (int k = 0; k < length; ++k) body.push_back(alphabet[rng() % alphabet.size()]);
        ExpectAgreement("{\"id\":\"1\",\"result\":\"" + body + "\"}");
    }
}

TEST(MessageParser, TakesTheFastPathForALargeFlatAnswer) {
    const std::string big(3 << 20, 'x');
    const std::string line = R"({"id":"9","result":")" + big + R"(","type":"tool_response"})";
    std::string copy = line;
    auto flat = ParseFlatObject(copy);
    ASSERT_TRUE(flat);
    EXPECT_EQ((*flat)["result"].get_ref<const std::string&>(), big);
    EXPECT_EQ((*flat)["id"], "9");
    EXPECT_TRUE(copy.empty()) << "the line's buffer became the result";
    EXPECT_EQ(ParseMessageLine(line), json::parse(line));
    // Escapes after a long plain stretch, and a repeated key, still agree.
    ExpectAgreement(R"({"result":")" + big + R"(
"tail","id":"1"})");
    ExpectAgreement(R"({"result":")" + big + R"(","result":"short"})");
    ExpectAgreement(R"({"result":")" + big + R"(","other":")" + big + R"(x"})");
}

}  // namespace
}  // namespace orvex
