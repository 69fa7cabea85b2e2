// A second SDK process for the browser bridge tests (the role is chosen per
// process, so primaries and secondaries must be separate processes).
//
//   bridge_peer primary <socket>
//       starts a bridge, prints its role, then serves until killed.
//   bridge_peer secondary <socket> <tool> <args-json> [count]
//       starts a bridge, prints its role, makes `count` requests one after
//       another and prints each outcome: "ok <result>" or "error <text>";
//       with a count of 0 it then serves until killed.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "browser/browser_test_util.h"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    orvex::BrowserAutomationBridge& bridge = orvex::test::NewBridge(orvex::test::FastBridgeOptions(argv[2]));
    try {
        bridge.Start();
    } catch (const std::exception& e) {
        std::printf("start failed %s\n", e.what());
        return 1;
    }
    std::printf("%s\n", bridge.IsPrimary() ? "primary" : "secondary");
    std::fflush(stdout);
    if (mode == "primary") {
        for (;;) std::this_thread::sleep_for(1s);
    }
    if (argc < 5) return 2;
    const int count = argc > 5 ? std::stoi(argv[5]) : 1;
    // The connector reaches the primary on its own thread: until it has, a
    // request fails at once with this bridge's own not-connected text
    // (the primary's answer for a missing extension is shorter).
    const std::string not_yet =
        "error Browser extension is not connected. Install or enable the Kelvaran Browser Connector extension, "
        "then restart the browser.";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < count; ++i) {
        std::string outcome = orvex::test::Outcome(bridge, argv[3], nlohmann::json::parse(argv[4]));
        while (i == 0 && outcome == not_yet && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            outcome = orvex::test::Outcome(bridge, argv[3], nlohmann::json::parse(argv[4]));
        }
        std::printf("%s\n", outcome.c_str());
        std::fflush(stdout);
    }
    std::fflush(stdout);
    // A secondary that makes no requests stays, like a real one, until the
    // test ends it: leaving at once would close its connection at a moment
    // no test can know.
    if (count == 0) {
        for (;;) std::this_thread::sleep_for(1s);
    }
    std::_Exit(0);  // the bridge's threads are detached and never joined
}
