// The turns of a context on host threads: closing refuses new ones and asks
// the running ones (by session) to stop until the last has left, also one
// that a first request to stop missed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/host_turns.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

ORVEX_THREADED_SUITE(HostTurns);
TEST(HostTurns, CloseStopsUntilTheLastTurnHasLeft) {
    HostTurns turns;
    std::atomic<int> stops{0};
    std::atomic<int> entered{0};
    std::vector<std::vector<std::string>> asked;
    std::vector<std::thread> threads;
    for (const char* session : {"a", "b"}) {
        threads.emplace_back([&, session] {
            HostTurnScope scope(turns, session);
            ASSERT_TRUE(scope.entered());
            ++entered;
            // "a" heeds the first request to stop, "b" only the third.
            const int heeds = std::string(session) == "a" ? 1 : 3;
            while (stops.load() < heeds) std::this_thread::sleep_for(1ms);
        });
    }
    while (entered < 2) std::this_thread::sleep_for(1ms);
    turns.CloseAndWait(
        [&](const std::vector<std::string>& sessions) {
            asked.push_back(sessions);
            ++stops;
        },
        1ms);
    for (auto& thread : threads) thread.join();
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(asked.front(), (std::vector<std::string>{"a", "b"}));
    // Each request names turns still running: "b" stays to the third. ("a"
    // may linger a while after the first, on a busy machine.)
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(std::find(asked[i].begin(), asked[i].end(), "b"), asked[i].end()) << "request " << i;
    }
    for (const auto& sessions : asked) {
        for (const std::string& session : sessions) EXPECT_TRUE(session == "a" || session == "b") << session;
    }

    HostTurnScope late(turns, "c");
    EXPECT_FALSE(late.entered());
    // Closing again finds nothing to stop.
    turns.CloseAndWait([&](const std::vector<std::string>&) { ++stops; });
    EXPECT_EQ(asked.size(), static_cast<size_t>(stops.load()));
}

}  // namespace
}  // namespace orvex
