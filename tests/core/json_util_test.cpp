// Parsing outside input: nesting is bounded so writing the value back out
// cannot overflow the stack.
#include <gtest/gtest.h>

#include <string>

#include "core/json_util.h"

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

}  // namespace
}  // namespace orvex
