// The browser bridge against a scripted fake native host on a real socket:
// matching answers to requests, the reading rules, hosts coming and going,
// secondaries in separate processes, time-outs and stops. The threaded cases
// also run under ThreadSanitizer ("Bridge" is in the TSan test filter).
#include "browser/browser_bridge.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/browser_test_util.h"
#include "browser/pipe_server.h"
#include "support/line_child.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RawPeer;

long Millis(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

ORVEX_THREADED_SUITE(BridgeTest);
class BridgeTest : public ::testing::Test {
protected:
    fs::path Socket() const { return dir_.path() / "bridge.sock"; }
    BrowserBridgeOptions Options() const { return test::FastBridgeOptions(Socket()); }

    // A started primary bridge with a fake native host attached to it.
    BrowserAutomationBridge& PrimaryWithHost(std::unique_ptr<RawPeer>& host) {
        BrowserAutomationBridge& bridge = test::NewBridge(Options());
        bridge.Start();
        EXPECT_TRUE(bridge.IsPrimary());
        host = AttachHost();
        return bridge;
    }
    // The host speaks first with an ordinary line, so it is attached as soon
    // as the bridge reads that line rather than when the hello window ends;
    // the pause is then margin for a loaded machine.
    std::unique_ptr<RawPeer> AttachHost() {
        auto host = std::make_unique<RawPeer>(Socket());
        EXPECT_TRUE(host->connected());
        host->SendLine({{"type", "heartbeat"}});
        std::this_thread::sleep_for(Options().hello_window + 100ms);
        return host;
    }

    // Runs a request on its own thread.
    std::future<std::string> Async(BrowserAutomationBridge& bridge, std::string tool, json args,
                                   std::function<bool()> is_cancelled = {}) {
        return std::async(std::launch::async, [&bridge, tool, args, is_cancelled] {
            return test::Outcome(bridge, tool, args, is_cancelled);
        });
    }

    static std::string Bridgepeer() { return ORVEX_BRIDGE_PEER; }

    test::TempDir dir_;
};

TEST_F(BridgeTest, ThreadedAnswersInReverseOrderReachTheirOwnRequests) {
    std::unique_ptr<RawPeer> host;
    BrowserAutomationBridge& bridge = PrimaryWithHost(host);
    auto first = Async(bridge, "browser_find", {{"query", "a"}, {"tabId", 1}});
    auto request1 = host->ReadMessage();
    auto second = Async(bridge, "browser_read_page", json::array({1, 2}));  // not an object: sent as {}
    auto request2 = host->ReadMessage();
    ASSERT_TRUE(request1 && request2);
    EXPECT_EQ(request1->dump(), R"({"args":{"query":"a","tabId":1},"id":"1","tool":"browser_find","type":"tool_request"})");
    EXPECT_EQ(request2->dump(), R"({"args":{},"id":"2","tool":"browser_read_page","type":"tool_request"})");
    host->SendLine({{"id", "2"}, {"result", {{"n", 2}}}, {"type", "tool_response"}});
    host->SendLine({{"id", "1"}, {"result", "first"}, {"type", "tool_response"}});
    EXPECT_EQ(first.get(), R"(ok "first")");
    EXPECT_EQ(second.get(), R"(ok {"n":2})");
}

// Each case: lines the host writes before the answer, then the answer with
// the request's id (as a string, or as a number when numeric_id).
struct AnswerCase {
    const char* name;
    std::vector<std::string> noise;
    json answer;  // "id" is filled in
    bool numeric_id;
    std::string outcome;
};

TEST_F(BridgeTest, ThreadedReadingRulesTable) {
    const std::vector<AnswerCase> cases = {
        {"result missing", {}, {{"type", "tool_response"}}, false, "ok null"},
        {"numeric id", {}, {{"result", "ok"}, {"type", "tool_response"}}, true, R"(ok "ok")"},
        {"error missing", {}, {{"type", "tool_error"}}, false, "error Tool execution failed"},
        {"error text", {}, {{"error", "tab gone"}, {"type", "tool_error"}}, false, "error tab gone"},
        {"error not text", {}, {{"error", {{"code", 7}}}, {"type", "tool_error"}}, false, R"(error {"code":7})"},
        {"unknown type", {}, {{"type", "progress"}}, false, "error Unknown response type: progress"},
        {"no type", {}, json::object(), false, "error Unknown response type: "},
        {"noise first",
         {R"({"type":"heartbeat"})", R"({"result":1,"type":"tool_response"})", "not json", "[1,2]", "",
          R"({"id":"999","result":1,"type":"tool_response"})", R"({"id":"","type":"tool_response"})",
          R"({"id":"x","type":5})", R"({"clientId":"1","type":"client_ack"})"},
         {{"result", {1, 2}}, {"type", "tool_response"}},
         false,
         "ok [1,2]"},
    };
    std::unique_ptr<RawPeer> host;
    BrowserAutomationBridge& bridge = PrimaryWithHost(host);
    for (const AnswerCase& c : cases) {
        auto outcome = Async(bridge, "browser_tabs_context", json::object());
        auto request = host->ReadMessage();
        ASSERT_TRUE(request) << c.name;
        for (const std::string& line : c.noise) host->Write(line + "\n");
        json answer = c.answer;
        const std::string id = (*request)["id"];
        answer["id"] = c.numeric_id ? json(std::stoi(id)) : json(id);
        host->SendLine(answer);
        EXPECT_EQ(outcome.get(), c.outcome) << c.name;
    }
    // A second answer to a finished request changes nothing.
    auto outcome = Async(bridge, "browser_tabs_context", json::object());
    auto request = host->ReadMessage();
    ASSERT_TRUE(request);
    host->SendLine({{"id", (*request)["id"]}, {"result", "one"}, {"type", "tool_response"}});
    host->SendLine({{"id", (*request)["id"]}, {"result", "two"}, {"type", "tool_response"}});
    EXPECT_EQ(outcome.get(), R"(ok "one")");
}

TEST_F(BridgeTest, ThreadedWithoutAHostRequestsFailAtOnceOrAfterOneRetry) {
    const std::string not_connected =
        "error Browser extension is not connected. Install or enable the Kelvaran Browser Connector extension, "
        "then restart the browser.";
    // No retry pause: with a pause far longer than any delay a loaded
    // machine adds, a request that waited for it would show.
    BrowserBridgeOptions long_pause = test::FastBridgeOptions(dir_.path() / "long-pause.sock");
    long_pause.send_retry_delay = 60s;
    BrowserAutomationBridge& at_once = test::NewBridge(long_pause);
    auto start = Clock::now();
    EXPECT_EQ(test::Outcome(at_once, "browser_find", json::object(), [] { return false; }), not_connected);
    EXPECT_LT(Millis(Clock::now() - start), 20000);

    BrowserAutomationBridge& bridge = test::NewBridge(Options());
    start = Clock::now();
    EXPECT_EQ(test::Outcome(bridge, "browser_find", json::object()), not_connected);
    EXPECT_GE(Millis(Clock::now() - start), 95);

    // A host that is attached during the retry's pause gets the request.
    // The pause is long beside what it takes to attach one, even on a
    // loaded machine.
    BrowserBridgeOptions pause = test::FastBridgeOptions(dir_.path() / "pause.sock");
    pause.send_retry_delay = 3s;
    BrowserAutomationBridge& pausing = test::NewBridge(pause);
    pausing.Start();
    auto late = Async(pausing, "browser_find", json::object());
    std::this_thread::sleep_for(100ms);  // its first send has found no host by now
    RawPeer host(dir_.path() / "pause.sock");
    host.SendLine({{"type", "heartbeat"}});  // attached as soon as this is read
    auto request = host.ReadMessage(20s);
    ASSERT_TRUE(request);
    host.SendLine({{"id", (*request)["id"]}, {"result", "late"}, {"type", "tool_response"}});
    EXPECT_EQ(late.get(), R"(ok "late")");
}

TEST_F(BridgeTest, ThreadedTimeOutsAndStops) {
    std::unique_ptr<RawPeer> host;
    BrowserAutomationBridge& bridge = PrimaryWithHost(host);
    auto start = Clock::now();
    EXPECT_EQ(test::Outcome(bridge, "quick_tool", json::object()),
              "error Browser automation request timed out after 1s. This may indicate the browser extension is not "
              "connected.");
    EXPECT_GE(Millis(Clock::now() - start), 990);

    // A stop during the wait ends it within 100 ms.
    std::atomic<bool> stopped{false};
    auto outcome = Async(bridge, "browser_find", json::object(), [&] { return stopped.load(); });
    ASSERT_TRUE(host->ReadLine());
    ASSERT_TRUE(host->ReadLine());
    std::this_thread::sleep_for(200ms);
    stopped = true;
    start = Clock::now();
    EXPECT_EQ(outcome.get(), "error Browser automation request cancelled");
    // A 50 ms poll, plus slack for a loaded machine; a wait that missed the
    // stop would last until the 3 s time-out.
    EXPECT_LT(Millis(Clock::now() - start), 2000);

    // A stop reported before the wait ends it at once.
    EXPECT_EQ(test::Outcome(bridge, "browser_find", json::object(), [] { return true; }),
              "error Browser automation request cancelled");

    // browser_wait_for waits the tool's own time-out plus 5 s when longer.
    EXPECT_EQ(bridge.RequestTimeout("browser_wait_for", {{"timeout", 100}}), 105s);
    EXPECT_EQ(bridge.RequestTimeout("browser_wait_for", {{"timeout", 1000}}), 305s);
    EXPECT_EQ(bridge.RequestTimeout("browser_wait_for", json::object()), 35s);
    EXPECT_EQ(BrowserAutomationBridge().RequestTimeout("browser_wait_for", json::object()), 60s);
    EXPECT_EQ(BrowserAutomationBridge().RequestTimeout("browser_computer", json::object()), 120s);
    EXPECT_EQ(BrowserAutomationBridge().RequestTimeout("browser_get_page_info", json::object()), 60s);
}

TEST_F(BridgeTest, ThreadedNewerHostsReplaceOlderOnes) {
    std::unique_ptr<RawPeer> old_host;
    BrowserAutomationBridge& bridge = PrimaryWithHost(old_host);
    // A host whose first line is an ordinary message is attached at once.
    RawPeer new_host(Socket());
    new_host.SendLine({{"type", "heartbeat"}});
    EXPECT_TRUE(old_host->WaitForEof(20s));
    auto outcome = Async(bridge, "browser_find", json::object());
    auto request = new_host.ReadMessage();
    ASSERT_TRUE(request);
    new_host.SendLine({{"id", (*request)["id"]}, {"result", "new"}, {"type", "tool_response"}});
    EXPECT_EQ(outcome.get(), R"(ok "new")");
    // A connection that closes at once also replaces (and closes) the host.
    { RawPeer gone(Socket()); }
    EXPECT_TRUE(new_host.WaitForEof(20s));
}

TEST_F(BridgeTest, ThreadedHostLossResendsOnceWithinTheWindowElseFails) {
    std::unique_ptr<RawPeer> host;
    BrowserAutomationBridge& bridge = PrimaryWithHost(host);
    auto outcome = Async(bridge, "browser_navigate", {{"url", "x"}});
    auto request = host->ReadMessage();
    ASSERT_TRUE(request);
    host.reset();
    auto replacement = AttachHost();
    auto resent = replacement->ReadMessage(20s);
    ASSERT_TRUE(resent);
    EXPECT_EQ(*resent, *request);
    replacement->SendLine({{"id", (*request)["id"]}, {"result", "again"}, {"type", "tool_response"}});
    EXPECT_EQ(outcome.get(), R"(ok "again")");

    auto lost = Async(bridge, "browser_navigate", {{"url", "y"}});
    ASSERT_TRUE(replacement->ReadMessage());
    const auto start = Clock::now();
    replacement.reset();
    EXPECT_EQ(lost.get(), "error Native browser automation host disconnected");
    EXPECT_GE(Millis(Clock::now() - start), 550);
}

TEST_F(BridgeTest, ThreadedRawSecondaryRequestsAreRelayedUnderRelayIds) {
    std::unique_ptr<RawPeer> host;
    BrowserAutomationBridge& bridge = PrimaryWithHost(host);
    (void)bridge;
    RawPeer secondary(Socket());
    secondary.SendLine({{"type", "client_hello"}});
    auto ack = secondary.ReadMessage();
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["type"], "client_ack");
    const std::string client = (*ack)["clientId"];
    // Anything but a tool request with an id is dropped.
    secondary.Write("garbage\n{\"type\":\"tool_response\",\"id\":\"1\"}\n{\"type\":\"tool_request\"}\n");
    secondary.SendLine({{"args", {{"q", 1}}}, {"extra", true}, {"id", 12}, {"tool", "browser_find"}, {"type", "tool_request"}});
    auto relayed = host->ReadMessage();
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->dump(), R"({"args":{"q":1},"extra":true,"id":"c)" + client +
                                   R"(_12","tool":"browser_find","type":"tool_request"})");
    host->SendLine({{"id", "c" + client + "_12"}, {"progress", 1}, {"type", "anything"}});
    auto answer = secondary.ReadMessage();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), R"({"id":"12","progress":1,"type":"anything"})");

    // Without a host the primary answers for the extension.
    host.reset();
    std::this_thread::sleep_for(100ms);
    secondary.SendLine({{"args", json::object()}, {"id", "s-7"}, {"tool", "browser_find"}, {"type", "tool_request"}});
    auto refused = secondary.ReadMessage();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->dump(), R"({"error":"Browser extension is not connected.","id":"s-7","type":"tool_error"})");
}

TEST_F(BridgeTest, ThreadedAHostThatNeverReadsMakesRequestsFailClearly) {
    std::unique_ptr<RawPeer> host;  // connected, and never reads
    BrowserAutomationBridge& bridge = PrimaryWithHost(host);
    const std::string not_reading =
        "Browser automation request not sent: the browser extension is not reading, and 16 MiB already wait to be "
        "sent to it";
    const json big = {{"text", std::string(size_t{1} << 20, 'x')}};
    // A caller that has been stopped gets its answer as soon as the request
    // is queued, so requests pile up as fast as they are made.
    const auto stopped = [] {
        return true;
    };
    size_t queued = 0;
    std::string outcome;
    for (; queued < 64; ++queued) {
        outcome = test::Outcome(bridge, "browser_find", big, stopped);
        if (outcome != "error Browser automation request cancelled") break;
    }
    EXPECT_EQ(outcome, "error " + not_reading);
    // What waits for the host is bounded: the queue, plus what its socket holds.
    EXPECT_LE(queued, PipeConnection::kMaxUnsentBytes / big["text"].get_ref<const std::string&>().size() + 2);

    // A secondary's request is answered at once for the host.
    RawPeer secondary(Socket());
    secondary.SendLine({{"type", "client_hello"}});
    ASSERT_TRUE(secondary.ReadMessage());
    secondary.SendLine({{"args", big}, {"id", 5}, {"tool", "browser_find"}, {"type", "tool_request"}});
    auto refused = secondary.ReadMessage();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, json({{"error", not_reading}, {"id", "5"}, {"type", "tool_error"}}));
}

TEST_F(BridgeTest, ThreadedASecondProcessIsSecondaryAndIsAnsweredThroughThePrimary) {
    std::unique_ptr<RawPeer> host;
    BrowserAutomationBridge& bridge = PrimaryWithHost(host);
    test::LineChild peer({Bridgepeer(), "secondary", Socket().string(), "browser_find", R"({"query":"q"})", "2"});
    EXPECT_EQ(peer.ReadLine(5s), "secondary");
    for (const char* result : {"one", "two"}) {
        auto relayed = host->ReadMessage();
        ASSERT_TRUE(relayed);
        const std::string id = (*relayed)["id"];
        EXPECT_EQ(id.rfind("c", 0), 0u);
        EXPECT_NE(id.find("_"), std::string::npos);
        EXPECT_EQ((*relayed)["args"], json({{"query", "q"}}));
        host->SendLine({{"id", id}, {"result", result}, {"type", "tool_response"}});
        EXPECT_EQ(peer.ReadLine(5s), std::string("ok \"") + result + "\"");
    }
    // The primary's own requests go on under its own ids.
    auto own = Async(bridge, "browser_find", json::object());
    auto request = host->ReadMessage();
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["id"], "1");
    host->SendLine({{"id", "1"}, {"result", "mine"}, {"type", "tool_response"}});
    EXPECT_EQ(own.get(), R"(ok "mine")");
}

TEST_F(BridgeTest, ThreadedASecondaryLosesItsPrimaryAndNeverBindsThePipe) {
    auto primary = std::make_unique<test::LineChild>(std::vector<std::string>{Bridgepeer(), "primary", Socket().string()});
    ASSERT_EQ(primary->ReadLine(5s), "primary");
    RawPeer host(Socket());
    host.SendLine({{"type", "heartbeat"}});  // attached as soon as this is read
    std::this_thread::sleep_for(Options().hello_window + 100ms);

    BrowserAutomationBridge& bridge = test::NewBridge(Options());
    bridge.Start();
    EXPECT_TRUE(bridge.IsSecondary());

    // The connector reaches the primary on its own thread; until it has, a
    // request (one that does not retry) fails at once. The first that gets
    // through is relayed under this client's id and its own number.
    std::future<std::string> answered;
    std::optional<json> relayed;
    int attempts = 0;
    const auto deadline = Clock::now() + 30s;
    while (!relayed && Clock::now() < deadline) {
        ++attempts;
        answered = Async(bridge, "browser_find", json::object(), [] { return false; });
        while (!relayed && answered.wait_for(0s) != std::future_status::ready) relayed = host.ReadMessage(10ms);
        if (!relayed) {
            EXPECT_EQ(answered.get().rfind("error Browser extension is not connected.", 0), 0u);
        }
    }
    ASSERT_TRUE(relayed);
    const std::string id = "c1_" + std::to_string(attempts);
    EXPECT_EQ((*relayed)["id"], id);
    host.SendLine({{"id", id}, {"result", 5}, {"type", "tool_response"}});
    EXPECT_EQ(answered.get(), "ok 5");

    auto open = Async(bridge, "browser_find", json::object());
    ASSERT_TRUE(host.ReadMessage());
    primary.reset();  // killed
    EXPECT_EQ(open.get(), "error Primary browser automation bridge disconnected");
    EXPECT_EQ(test::Outcome(bridge, "browser_find", json::object(), [] { return false; }).rfind(
                  "error Browser extension is not connected.", 0),
              0u);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(bridge.IsSecondary());
    // Nobody serves the name now: a new server binds over the stale file.
    PipeServer server(Socket().string());
    std::string error;
    EXPECT_EQ(server.Listen(nullptr, &error), PipeServer::kListening) << error;
}

TEST_F(BridgeTest, ThreadedAStartingSecondaryLeavesTheAttachedHostAlone) {
    std::unique_ptr<RawPeer> host;
    BrowserAutomationBridge& bridge = PrimaryWithHost(host);
    test::LineChild peer({Bridgepeer(), "secondary", Socket().string(), "browser_find", "{}", "0"});
    EXPECT_EQ(peer.ReadLine(5s), "secondary");
    std::this_thread::sleep_for(Options().hello_window + 200ms);
    auto outcome = Async(bridge, "browser_find", json::object());
    auto request = host->ReadMessage();
    ASSERT_TRUE(request);
    host->SendLine({{"id", (*request)["id"]}, {"result", "still here"}, {"type", "tool_response"}});
    EXPECT_EQ(outcome.get(), R"(ok "still here")");
}

}  // namespace
}  // namespace orvex
