// Calls per second and 99th-percentile latency of an MCP echo tool called one
// after another: through MCPClient and through the official TypeScript SDK
// client (@modelcontextprotocol/sdk), both against the same reference server
// (@modelcontextprotocol/server-everything on 127.0.0.1). A third run against
// the in-process scripted server shows the client's own cost.
//
// Goal: at least the Node client's calls per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extensions/mcp_client.h"
#include "support/line_child.h"
#include "support/scripted_mcp_server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Number of echo calls the Node script makes within its single run; it is passed to the script as
// its last argument.
constexpr int kNodeCalls = 2000;

// Filled in by the reference-server benchmarks and read by main after every run. Each stays 0 when
// its benchmark was skipped or filtered out.
double g_ours_calls_per_s = 0;
double g_node_calls_per_s = 0;

orvex::test::EverythingServer* ReferenceServer() {
    // Built once, on first use, and shared by both reference-server benchmarks. It stays null, and
    // no server is started, when the everything-server package is missing.
    static std::unique_ptr<orvex::test::EverythingServer> server = [] {
        if (!orvex::test::NodePackageAvailable("@modelcontextprotocol/server-everything")) {
            return std::unique_ptr<orvex::test::EverythingServer>();
        }
        return std::make_unique<orvex::test::EverythingServer>();
    }();
    return server.get();
}

// Takes its copy by value, so sorting leaves the caller's vector alone. Examples: 200 samples give
// index min(199, 198) = 198; 50 samples give min(49, 49) = 49; empty input gives 0.
double Percentile99(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

void RunEcho(benchmark::State& state, const std::string& url, double* calls_per_s) {
    orvex::MCPClient client(url, "", 30, nullptr);
    // Done before the loop, so its cost falls into no latency sample.
    client.ListTools();  // the handshake
    const json arguments = {{"message", "hi"}};
    std::vector<double> latencies_ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const orvex::MCPCallResult result = client.CallTool("echo", arguments);
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // The failing call's latency has already been recorded, so it still counts in the rate and
        // the p99.
        if (!result.error.empty()) {
            state.SkipWithError(result.error.c_str());
            break;
        }
    }
    double total_ms = 0;
    for (double ms : latencies_ms) total_ms += ms;
    // The rate comes from the summed call latencies, not from the benchmark's wall time, so loop
    // overhead is left out. For example, 3000 calls totalling 1500 ms give 2000 calls per second.
    const double rate = total_ms > 0 ? 1000.0 * static_cast<double>(latencies_ms.size()) / total_ms : 0;
    state.counters["calls_per_s"] = rate;
    state.counters["p99_ms"] = Percentile99(latencies_ms);
    // Null for the scripted run, which keeps that run out of main's comparison.
    if (calls_per_s != nullptr) *calls_per_s = rate;
}

void BM_MCPClientEcho(benchmark::State& state) {
    orvex::test::EverythingServer* server = ReferenceServer();
    if (server == nullptr) {
        state.SkipWithError("node or tests/node_modules missing");
        return;
    }
    RunEcho(state, server->Url(), &g_ours_calls_per_s);
}
BENCHMARK(BM_MCPClientEcho)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

void BM_NodeSdkClientEcho(benchmark::State& state) {
    orvex::test::EverythingServer* server = ReferenceServer();
    if (server == nullptr || !orvex::test::NodePackageAvailable("@modelcontextprotocol/sdk")) {
        state.SkipWithError("node or tests/node_modules missing");
        return;
    }
    // The script is found beside this source file through __FILE__, a path fixed at compile time.
    const fs::path script = fs::path(__FILE__).parent_path() / "mcp_sdk_echo.mjs";
    json outcome;
    for (auto _ : state) {
        // Each iteration starts a fresh Node process. The manual time below is the wall_ns the
        // script reports, so Node's start-up is not counted.
        orvex::test::LineChild node(
            {"node", script.string(), ORVEX_TEST_SOURCE_DIR, server->Url(), std::to_string(kNodeCalls)});
        const auto line = node.ReadLine(std::chrono::minutes(5));
        if (!line) {
            state.SkipWithError("the Node client printed nothing");
            return;
        }
        outcome = json::parse(*line);
        state.SetIterationTime(outcome["wall_ns"].get<double>() / 1e9);
    }
    // Read from the last iteration's outcome; Iterations(1) makes that the only one.
    const double calls = outcome["calls"].get<double>();
    g_node_calls_per_s = calls / (outcome["wall_ns"].get<double>() / 1e9);
    state.counters["calls_per_s"] = g_node_calls_per_s;
    state.counters["p99_ms"] = outcome["p99_ns"].get<double>() / 1e6;
}
BENCHMARK(BM_NodeSdkClientEcho)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The same calls against the in-process scripted server: the client's own cost.
void BM_MCPClientEchoScripted(benchmark::State& state) {
    orvex::test::ScriptedMcpServer server;
    RunEcho(state, server.Url(), nullptr);
}
BENCHMARK(BM_MCPClientEchoScripted)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Both are positive only when both reference runs completed. A ratio above 1 means MCPClient
    // made more calls per second.
    if (g_ours_calls_per_s > 0 && g_node_calls_per_s > 0) {
        std::printf("Echo calls per second on the reference server: MCPClient %.0f, TypeScript SDK client %.0f (%.2fx)\n",
                    g_ours_calls_per_s, g_node_calls_per_s, g_ours_calls_per_s / g_node_calls_per_s);
    }
    return 0;
}
