#include <gtest/gtest.h>

#include <string>

#include "automation/session_automation_index.h"

namespace orvex {
namespace {

TEST(SessionAutomationIndexTest, MapsReplacesAndForgetsAcrossGrowth) {
    SessionAutomationIndex index;
    constexpr int kSessions = 5000;  // several rehashes from the empty table
    for (int i = 0; i < kSessions; ++i) {
        index.Set("session-" + std::to_string(i), "automation-" + std::to_string(i % 3));
    }
    EXPECT_EQ(index.size(), static_cast<size_t>(kSessions));
    EXPECT_EQ(index.Find("session-4"), "automation-1");
    EXPECT_EQ(index.Find("session-"), "");
    EXPECT_EQ(index.Find("nobody"), "");

    index.Set("session-4", "automation-2");  // a later run row wins
    EXPECT_EQ(index.Find("session-4"), "automation-2");
    EXPECT_EQ(index.size(), static_cast<size_t>(kSessions));

    const size_t of_zero = (kSessions + 2) / 3;
    EXPECT_EQ(index.RemoveAutomation("automation-0"), of_zero);
    EXPECT_EQ(index.RemoveAutomation("automation-0"), 0u);
    EXPECT_EQ(index.RemoveAutomation("unknown"), 0u);
    EXPECT_EQ(index.size(), kSessions - of_zero);
    EXPECT_EQ(index.Find("session-0"), "");
    EXPECT_EQ(index.Find("session-1"), "automation-1");

    index.Set("session-0", "automation-9");  // a removed session can be recorded again
    EXPECT_EQ(index.Find("session-0"), "automation-9");
    EXPECT_EQ(index.size(), kSessions - of_zero + 1);
}

}  // namespace
}  // namespace orvex
