#include "core/c_string_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace orvex {
namespace {

// Texts appended at once land in order, whichever are copied on threads of
// their own (the large ones) and whichever here, past the buffer's room.
TEST(CStringBufferTest, AppendInParallelKeepsTheOrder) {
    const std::string large_a(3 << 20, 'a');
    const std::string large_b((1 << 20) + 7, 'b');
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"", "x", ""},
        {large_a, "", "small", large_b, large_a},
        {"small", large_b},
    };
    for (const auto& texts : cases) {
        CStringBuffer out(4);
        out.Append("head");
        std::string expected = "head";
        std::vector<std::string_view> views;
        for (const std::string& text : texts) {
            views.emplace_back(text);
            expected += text;
        }
        out.AppendInParallel(views);
        out.Append('.');
        char* text = out.Release();
        EXPECT_EQ(std::string(text), expected + ".");
        std::free(text);
    }
}

}  // namespace
}  // namespace orvex
