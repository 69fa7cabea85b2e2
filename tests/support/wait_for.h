// Waiting on a state a test asserts on: looked at again and again, with a
// generous bound that only fails the test when it is reached.
#pragma once

#include <chrono>
#include <thread>

namespace orvex::test {

template <typename Condition>
bool WaitFor(Condition done, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace orvex::test
