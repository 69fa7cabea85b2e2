// The older event envelope and the chat turn's sink that forwards enveloped
// events and keeps the answer.
#include "legacy/event_envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::legacy {
namespace {

using json = nlohmann::json;

// Members of object data are copied into the envelope, and other data goes under "data". The
// envelope's source, agentId, sessionKey and sequence replace members of the same name, as with 99
// and "other" here.
TEST(EventEnvelopeTest, DataMembersKeepTheirPlaceAndTheEnvelopeWins) {
    std::atomic<int64_t> sequence{0};
    const struct {
        json data;
        json expected;
    } cases[] = {
        {{{"delta", "hi"}}, {{"delta", "hi"}, {"source", "chat"}, {"agentId", "main"}, {"sessionKey", "agent:main:x"}}},
        {"text", {{"data", "text"}, {"source", "chat"}, {"agentId", "main"}, {"sessionKey", "agent:main:x"}}},
        {nullptr, {{"data", nullptr}, {"source", "chat"}, {"agentId", "main"}, {"sessionKey", "agent:main:x"}}},
        {json::array({1, 2}),
         {{"data", {1, 2}}, {"source", "chat"}, {"agentId", "main"}, {"sessionKey", "agent:main:x"}}},
        {{{"source", "model"}, {"sequence", 99}, {"agentId", "other"}, {"k", 1}},
         {{"k", 1}, {"source", "chat"}, {"agentId", "main"}, {"sessionKey", "agent:main:x"}}},
    };
    int64_t expected_sequence = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.dump());
        // The last three empty strings leave out trigger, runId and jobId.
        json envelope = build_event_envelope(&sequence, c.data, "chat", "main", "agent:main:x", "", "", "");
        // The counter is incremented before its value is used, so the first envelope gets 1.
        EXPECT_EQ(envelope["sequence"], ++expected_sequence);
        // The number is checked and removed, so the rest can be compared with a fixed expectation.
        envelope.erase("sequence");
        EXPECT_EQ(envelope, c.expected);
    }
}

TEST(EventEnvelopeTest, CronMembersOnlyWhenGivenAndNoSequenceWithoutACounter) {
    // A null counter gives no "sequence" member. agentId and sessionKey appear even when empty,
    // while trigger, runId and jobId appear only when not empty.
    const json cron = build_event_envelope(nullptr, {{"x", 1}}, "cron", "", "", "scheduled", "run_1f", "cron_a");
    EXPECT_EQ(cron, json({{"x", 1},
                          {"source", "cron"},
                          {"agentId", ""},
                          {"sessionKey", ""},
                          {"trigger", "scheduled"},
                          {"runId", "run_1f"},
                          {"jobId", "cron_a"}}));
    const json partial = build_event_envelope(nullptr, json::object(), "cron", "a", "k", "", "run_2", "");
    EXPECT_FALSE(partial.contains("trigger"));
    EXPECT_FALSE(partial.contains("jobId"));
    EXPECT_EQ(partial["runId"], "run_2");
}

ORVEX_THREADED_TEST(EventEnvelopeTest, NumbersNeverRepeatAcrossThreads);
// 4 threads take 500 numbers each from one counter. Sorted, the 2000 numbers must be exactly 1 to
// 2000, so none is lost or given twice.
TEST(EventEnvelopeTest, NumbersNeverRepeatAcrossThreads) {
    std::atomic<int64_t> sequence{0};
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::vector<int64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                seen[t].push_back(
                    build_event_envelope(&sequence, json::object(), "chat", "a", "k", "", "", "")["sequence"]);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<int64_t> all;
    for (const auto& list : seen) {
        // One thread's numbers rise.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(all.end(), list.begin(), list.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int64_t>(i) + 1);
}

// One call of the emit function, kept in order.
struct Emitted {
    std::string type;
    json envelope;
};

// Each event reaches emit with its type and an envelope numbered from the shared counter. An
// "agent.message_end" whose data is an object records content and stop_reason.
TEST(ChatEventForwarderTest, ForwardsEveryEventAndKeepsTheAnswer) {
    std::atomic<int64_t> sequence{0};
    std::vector<Emitted> emitted;
    ChatEventForwarder forwarder(
        [&](const std::string& type, const json& envelope) {
            emitted.push_back({type, envelope});
        },
        &sequence, "main", "agent:main:s1");
    AgentEventCallback sink = forwarder.sink();

    sink({"agent.text_delta", {{"delta", "Hel"}}});
    sink({"agent.message_end", {{"content", "Hello"}, {"stop_reason", "stop"}}});
    // A second end with only an error keeps what the first one set.
    sink({"agent.message_end", {{"error", "[Stopped]"}}});
    // Ends whose data is not an object keep nothing, but are forwarded.
    sink({"agent.message_end", "plain"});
    // Only the exact type counts.
    sink({"agent.message_end_x", {{"content", "other"}}});

    ASSERT_EQ(emitted.size(), 5u);
    EXPECT_EQ(emitted[0].type, "agent.text_delta");
    EXPECT_EQ(emitted[0].envelope, json({{"delta", "Hel"},
                                         {"source", "chat"},
                                         {"agentId", "main"},
                                         {"sessionKey", "agent:main:s1"},
                                         {"sequence", 1}}));
    EXPECT_EQ(emitted[2].envelope["error"], "[Stopped]");
    EXPECT_EQ(emitted[3].envelope["data"], "plain");
    // The fifth event gets 5: every forwarded event takes a number, whatever its type.
    EXPECT_EQ(emitted[4].envelope["sequence"], 5);
    EXPECT_EQ(forwarder.content(), "Hello");
    EXPECT_EQ(forwarder.stop_reason(), "stop");
}

// With a number as content, the exception comes after emit has run once, and the content stays
// empty.
TEST(ChatEventForwarderTest, ANonTextContentFailsAfterTheHandOver) {
    std::atomic<int64_t> sequence{0};
    int handed_over = 0;
    ChatEventForwarder forwarder([&](const std::string&, const json&) { ++handed_over; }, &sequence, "a", "k");
    EXPECT_THROW(forwarder.forward_chat_event({"agent.message_end", {{"content", 5}}}), json::type_error);
    EXPECT_EQ(handed_over, 1);
    EXPECT_EQ(forwarder.content(), "");
    // Without an emit function events still take their numbers.
    ChatEventForwarder silent(nullptr, &sequence, "a", "k");
    silent.forward_chat_event({"agent.message_end", {{"content", "kept"}}});
    EXPECT_EQ(silent.content(), "kept");
    // Both forwarders share the counter: the first took 1 before it threw, and the silent one took
    // 2.
    EXPECT_EQ(sequence.load(), 2);
}

}  // namespace
}  // namespace orvex::legacy
