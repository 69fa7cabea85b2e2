#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A load appends runs unindexed and indexes them at once; a later run of a
// session still replaces an earlier one, and lookups in table order agree
// with plain lookups whatever order they come in.
TEST(SessionAutomationIndexTest, AppendedRunsAndLookupsInOrder) {
    SessionAutomationIndex index;
    index.Set("before", "automation-x");
    index.Reserve(3000);
    const uint32_t a = index.AutomationSlot("automation-a");
    const uint32_t b = index.AutomationSlot("automation-b");
    constexpr int kRuns = 3000;
    for (int i = 0; i < kRuns; ++i) index.Append("s-" + std::to_string(i), i % 2 ? b : a);
    index.Append("s-10", b);       // a later run of the same session
    index.Append("before", a);     // replaces the one recorded before the load
    index.FinishAppends();
    EXPECT_EQ(index.size(), static_cast<size_t>(kRuns + 1));
    EXPECT_EQ(index.Find("s-10"), "automation-b");
    EXPECT_EQ(index.Find("before"), "automation-a");
    EXPECT_EQ(index.Find("s-11"), "automation-b");

    const auto in_order = [&](const std::vector<std::string>& ids) {
        std::vector<std::string> found;
        uint32_t hint = 0;
        for (const auto& id : ids) found.emplace_back(index.FindInOrder(id, hint));
        return found;
    };
    // In table order, out of order, repeated, unknown, and the replaced
    // entry of s-10 passed on the way.
    const std::vector<std::string> ids = {"before", "s-0", "s-1", "s-10", "s-9", "nobody", "s-10", "s-11",
                                          "s-2999", "s-0"};
    std::vector<std::string> expected;
    for (const auto& id : ids) expected.emplace_back(index.Find(id));
    EXPECT_EQ(in_order(ids), expected);
    EXPECT_EQ(expected[3], "automation-b");

    EXPECT_EQ(index.RemoveAutomation("automation-b"), static_cast<size_t>(kRuns / 2 + 1));
    EXPECT_EQ(in_order({"s-9", "s-10", "s-8"}), (std::vector<std::string>{"", "", "automation-a"}));
    index.Set("s-10", "automation-c");  // grows the table past the replaced entry
    for (int i = 0; i < kRuns; ++i) index.Set("t-" + std::to_string(i), "automation-c");
    EXPECT_EQ(index.Find("s-10"), "automation-c");
    EXPECT_EQ(index.Find("s-9"), "");
    EXPECT_EQ(index.size(), static_cast<size_t>(kRuns / 2 + 1 + kRuns));
}

}  // namespace
}  // namespace orvex

namespace orvex {
namespace {

// Runs gathered by several threads, one range each, and appended in range
// order: a run of a later range replaces an earlier one of its session, as
// one pass over the table would.
TEST(SessionAutomationIndexTest, BatchesAppendInRangeOrder) {
    SessionAutomationIndex index;
    index.Set("before", "automation-x");
    const uint32_t a = index.AutomationSlot("automation-a");
    const uint32_t b = index.AutomationSlot("automation-b");
    std::vector<SessionAutomationIndex::Batch> batches(3);
    batches[0].Add("s-0", a);
    batches[0].Add("s-1", a);
    batches[0].Add("s-1", b);
    // batches[1] stays empty: a range without runs of live automations
    batches[2].Add("s-0", b);
    batches[2].Add("before", a);
    batches[2].Add("s-2", a);
    index.Append(batches);
    index.Append("s-3", b);  // one run appended alone among batches
    index.Append(std::vector<SessionAutomationIndex::Batch>{batches[0]});
    index.FinishAppends();

    EXPECT_EQ(index.size(), 5u);
    const std::vector<std::string> ids = {"before", "s-0", "s-1", "s-2", "s-3", "nobody"};
    const std::vector<std::string> expected = {"automation-a", "automation-a", "automation-b", "automation-a",
                                               "automation-b", ""};
    std::vector<std::string> found;
    std::vector<std::string> found_in_order;
    uint32_t hint = 0;
    for (const auto& id : ids) {
        found.emplace_back(index.Find(id));
        found_in_order.emplace_back(index.FindInOrder(id, hint));
    }
    EXPECT_EQ(found, expected);
    EXPECT_EQ(found_in_order, expected);
}

}  // namespace
}  // namespace orvex
