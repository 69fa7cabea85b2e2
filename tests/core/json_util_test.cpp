// Parsing outside input: nesting is bounded so writing the value back out
// cannot overflow the stack; a peer's text that is not UTF-8, or that escapes
// half a character, is decoded rather than failing the whole document.
#include <gtest/gtest.h>

#include <string>

#include "core/json_util.h"
#include "support/non_utf8_texts.h"

namespace orvex {
namespace {

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJson, NestingIsBounded) {
    struct Case {
        int depth;
        bool accepted;
    };
    for (const Case& c : {Case{1, true}, Case{kMaxJsonDepth, true}, Case{kMaxJsonDepth + 1, false},
                          Case{200000, false}}) {
        const std::string text = Nested(c.depth);
        if (c.accepted) {
            EXPECT_EQ(DumpJson(ParseJson(text)), text) << c.depth;
            EXPECT_EQ(DumpJson(ParseFirstJsonValue(text)), text) << c.depth;
        } else {
            EXPECT_THROW(ParseFirstJsonValue(text), json::parse_error) << c.depth;
            EXPECT_THROW(ParseJson(text), json::parse_error) << c.depth;
            EXPECT_TRUE(ParseJsonOrDiscarded(text).is_discarded()) << c.depth;
        }
    }
    EXPECT_THROW(ParseJson(std::string("{\"a\":")), json::parse_error);
    EXPECT_TRUE(ParseJsonOrDiscarded(std::string("nope")).is_discarded());
    EXPECT_EQ(ParseJson(std::string(R"({"b":[1,{"c":null}]})"))["b"][1]["c"], nullptr);
}

TEST(ParseFirstJsonValue, ReadsOneValueAndLeavesTheRest) {
    EXPECT_EQ(ParseFirstJsonValue(R"({"id":"a"} trailing [[[)")["id"], "a");
    EXPECT_EQ(ParseFirstJsonValue("\xEF\xBB\xBF[1]"), json::array({1}));
    for (const char* bad : {"", "{\"id\":", "[1,]", "\"\xff\""}) {
        EXPECT_THROW(ParseFirstJsonValue(bad), json::parse_error) << bad;
    }
}

TEST(ParsePeerJson, TextAtFaultIsDecodedAndOnlyABrokenStructureFails) {
    for (const test::NonUtf8Text& text : test::NonUtf8Texts()) {
        SCOPED_TRACE(text.name);
        const std::string document = "{\"k\":\"" + text.bytes + "\",\"n\":[1]}";
        const json value = ParsePeerJson(document);
        EXPECT_EQ(value["k"], text.json_decoded);
        EXPECT_EQ(value["n"], json::array({1}));
        EXPECT_EQ(ParsePeerJsonOrDiscarded(document), value);
        EXPECT_NO_THROW(DumpJson(value));
    }
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string grin = "\xF0\x9F\x98\x80";
    struct Escape {
        std::string document;
        std::string want;
        bool strict_fails;  // ParseJson refuses it
    };
    const Escape escapes[] = {
        {R"("\ud800")", fffd, true},
        {R"("\uDBFFx")", fffd + "x", true},
        {R"("\udc00\ud800")", fffd + fffd, true},        // low before high: no pair
        {R"("\ud800\u0041")", fffd + "A", true},         // high before an ordinary escape
        {R"("\ud800\ud83d\ude00")", fffd + grin, true},  // a lone high before a pair
        {R"("\\\ud800")", "\\" + fffd, true},            // an escaped backslash, then a lone high
        {R"("\ud83d\ude00")", grin, false},              // a pair stays
        {R"("\\ud800")", "\\ud800", false},              // an escaped backslash, then plain text
        {R"("\n\u00e9\"")", "\n\xC3\xA9\"", false},
    };
    for (const Escape& e : escapes) {
        EXPECT_EQ(ParsePeerJson(e.document), e.want) << e.document;
        if (e.strict_fails) {
            EXPECT_THROW(ParseJson(e.document), json::parse_error) << e.document;
        }
    }
    // Nothing else is mended: structure and nesting fail as with ParseJson.
    for (const std::string& bad :
         {std::string("{\"a\":"), std::string("\"\\ud800"), std::string("[\"\\u12\"]"), Nested(kMaxJsonDepth + 1)}) {
        EXPECT_THROW(ParsePeerJson(bad), json::parse_error) << bad.substr(0, 20);
        EXPECT_TRUE(ParsePeerJsonOrDiscarded(bad).is_discarded());
    }
}

}  // namespace
}  // namespace orvex
