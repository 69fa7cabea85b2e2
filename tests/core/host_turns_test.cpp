// The count of a context's turns on host threads: closing refuses new ones
// and asks the running ones to stop until the last has left, also one that
// a first request to stop missed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/host_turns.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;

TEST(HostTurns, CloseStopsUntilTheLastTurnHasLeft) {
    HostTurns turns;
    std::atomic<int> stops{0};
    std::atomic<bool> entered{false};
    std::thread turn([&] {
        HostTurnScope scope(turns);
        ASSERT_TRUE(scope.entered());
        entered = true;
        // This turn heeds only the third request to stop.
        while (stops.load() < 3) std::this_thread::sleep_for(1ms);
    });
    while (!entered) std::this_thread::sleep_for(1ms);
    turns.CloseAndWait([&] { ++stops; }, 1ms);
    EXPECT_GE(stops.load(), 3);
    turn.join();

    HostTurnScope late(turns);
    EXPECT_FALSE(late.entered());
    // Closing again finds nothing to stop.
    const int before = stops.load();
    turns.CloseAndWait([&] { ++stops; });
    EXPECT_EQ(stops.load(), before);
}

}  // namespace
}  // namespace orvex
