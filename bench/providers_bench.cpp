// Streaming throughput of OpenAIProvider::ChatCompletionStream against a local
// server sending 50,000 small chunks, side by side with the official `openai`
// npm client consuming the same stream.
//
// Goals: at least 200,000 chunks per second of wall-clock time
// ("chunks_per_s"), and at least 5x less CPU per chunk ("cpu_ns_per_chunk")
// than the Node client. CPU is the consuming thread's own time (the
// server runs on other threads of this process; Node's is measured inside
// the Node process around its read loop).
#include <benchmark/benchmark.h>

#include <time.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "providers/openai_provider.h"
#include "providers/openai_response.h"
#include "support/child_capture.h"
#include "support/node_runtime.h"
#include "support/scripted_llm_server.h"

namespace {

using orvex::test::ScriptedReply;
namespace chat = orvex::test::chat;
namespace fs = std::filesystem;

constexpr int kChunks = 50000;

// The stream as the service sends it, packed into 64 KiB writes so that the
// server is not what is measured.
ScriptedReply BigStream() {
    std::vector<std::string> writes(1);
    auto add = [&](const std::string& piece) {
        if (writes.back().size() > 64 * 1024) writes.emplace_back();
        writes.back() += piece;
    };
    add("data: " + chat::WithRole(chat::TextChunk("")).dump() + "\n\n");
    for (int i = 1; i < kChunks - 1; ++i) {
        add("data: " + chat::TextChunk(" tok" + std::to_string(i % 100)).dump() + "\n\n");
    }
    add("data: " + chat::FinishChunk("stop").dump() + "\n\n");
    add("data: [DONE]\n\n");
    return ScriptedReply::Sse(std::move(writes));
}

int64_t ThreadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

double g_ours_cpu_per_chunk = 0;
double g_node_cpu_per_chunk = 0;

void BM_ChatCompletionStream(benchmark::State& state) {
    orvex::test::ScriptedLlmServer server;
    const ScriptedReply reply = BigStream();
    orvex::OpenAIProvider provider("sk", server.BaseUrl(), 30, nullptr);
    orvex::ChatCompletionRequest request;
    request.messages = {std::make_shared<orvex::Message>("user", "q")};
    int64_t deltas = 0;
    int64_t cpu_ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        server.Enqueue(reply);
        state.ResumeTiming();
        const int64_t cpu_start = ThreadCpuNs();
        provider.ChatCompletionStream(
            request, [&](const orvex::ChatCompletionResponse&) { ++deltas; }, {}, nullptr);
        cpu_ns += ThreadCpuNs() - cpu_start;
    }
    state.counters["chunks_per_s"] =
        benchmark::Counter(static_cast<double>(kChunks) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["deltas"] = static_cast<double>(deltas) / state.iterations();
    g_ours_cpu_per_chunk = static_cast<double>(cpu_ns) / (static_cast<double>(kChunks) * state.iterations());
    state.counters["cpu_ns_per_chunk"] = g_ours_cpu_per_chunk;
}
// Real time: the rate counter divides by the timer's time, and a rate per
// CPU-second of this thread would leave out waiting on the socket.
BENCHMARK(BM_ChatCompletionStream)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The stream parser alone, fed the same bytes in 16 KiB deliveries.
void BM_SseParserOnly(benchmark::State& state) {
    std::string bytes;
    for (const std::string& piece : BigStream().writes) bytes += piece;
    for (auto _ : state) {
        orvex::SseStreamState parser;
        int64_t deltas = 0;
        parser.on_delta = [&](const orvex::ChatCompletionResponse&) { ++deltas; };
        for (size_t pos = 0; pos < bytes.size(); pos += 16384) {
            orvex::ConsumeSseBytes(parser, bytes.data() + pos, std::min<size_t>(16384, bytes.size() - pos));
        }
        benchmark::DoNotOptimize(deltas);
    }
    state.counters["chunks_per_s"] =
        benchmark::Counter(static_cast<double>(kChunks) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SseParserOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NodeOpenAIClientStream(benchmark::State& state) {
    const fs::path tests_dir = ORVEX_TEST_SOURCE_DIR;
    if (!orvex::test::NodeOnPath() || !fs::exists(tests_dir / "node_modules" / "openai")) {
        state.SkipWithError("node or tests/node_modules/openai missing");
        for (auto _ : state) {
        }
        return;
    }
    constexpr int kRounds = 5;
    orvex::test::ScriptedLlmServer server;
    const ScriptedReply reply = BigStream();
    const fs::path script = fs::path(__FILE__).parent_path() / "openai_stream_consume.mjs";
    double cpu_ns = 0, wall_ns = 0, chunks = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRounds; ++i) server.Enqueue(reply);
        const orvex::test::CapturedRun run = orvex::test::RunAndCapture(
            {"node", script.string(), tests_dir.string(), server.BaseUrl(), std::to_string(kRounds)});
        const auto best = nlohmann::json::parse(run.output);
        cpu_ns = best["cpu_ns"].get<double>();
        wall_ns = best["wall_ns"].get<double>();
        chunks = best["chunks"].get<double>();
        state.SetIterationTime(wall_ns / 1e9);
    }
    g_node_cpu_per_chunk = cpu_ns / chunks;
    state.counters["chunks_per_s"] = chunks / (wall_ns / 1e9);
    state.counters["cpu_ns_per_chunk"] = g_node_cpu_per_chunk;
}
BENCHMARK(BM_NodeOpenAIClientStream)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_ours_cpu_per_chunk > 0 && g_node_cpu_per_chunk > 0) {
        std::printf("CPU per chunk: ChatCompletionStream %.0f ns, openai npm client %.0f ns: %.1fx less\n",
                    g_ours_cpu_per_chunk, g_node_cpu_per_chunk, g_node_cpu_per_chunk / g_ours_cpu_per_chunk);
    }
    return 0;
}
