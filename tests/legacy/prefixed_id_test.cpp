/*
 * Draws 2000 ids with the prefix "cron" and requires each to be that prefix, an underscore, then 1
 * to 8 lowercase hex digits with no leading zero, with nearly all of them distinct.
 */
#include "legacy/prefixed_id.h"

#include <gtest/gtest.h>

#include <set>

namespace orvex::legacy {
namespace {

TEST(PrefixedIdTest, PrefixThenOneToEightLowerHexDigitsWithoutLeadingZeros) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = GeneratePrefixedId("cron");
        ASSERT_EQ(id.rfind("cron_", 0), 0u) << id;
        // Offset 5 skips the four-letter prefix plus its underscore.
        const std::string hex = id.substr(5);
        ASSERT_GE(hex.size(), 1u);
        ASSERT_LE(hex.size(), 8u);
        ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ASSERT_TRUE(hex == "0" || hex[0] != '0') << id;
        seen.insert(id);
    }
    // 2000 draws from 2^32 values: a repeat is possible but very unlikely.
    EXPECT_GE(seen.size(), 1999u);
}

}  // namespace
}  // namespace orvex::legacy
