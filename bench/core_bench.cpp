// Event hand-over throughput and context start-up cost.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "capi/context.h"

namespace {

orvex_context* g_ctx;

// Frees each event as soon as it is handed over, so the run times the hand-over alone and events
// never pile up.
void FreeAtOnce(const orvex_event_t* e, void*) { orvex_free_event(g_ctx, e); }

void BM_EventHandover(benchmark::State& state) {
    // Static, so every thread of the four-thread run shares one context and the handler that
    // thread 0 installs on it.
    static orvex_context ctx;
    if (state.thread_index() == 0) {
        g_ctx = &ctx;
        orvex_set_event_handler(&ctx, FreeAtOnce, nullptr);
    }
    nlohmann::json data{{"delta", "hello"}};
    for (auto _ : state) orvex::EmitSequencedEvent(g_ctx, "agent.text_delta", data);
    // Iterations per thread count as items, so the report gives events per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventHandover)->Threads(1)->Threads(4)->UseRealTime();

void BM_InitFree(benchmark::State& state) {
    char dir[] = "/tmp/orvex_bench_XXXXXX";
    std::string base = mkdtemp(dir);
    // Warm: the base directory and identity files already exist.
    orvex_free(orvex_init(base.c_str(), nullptr, nullptr));
    // Start-up prints progress and log lines; keep them out of the report.
    std::fflush(stdout);
    // The original stdout and stderr are kept so that they can be restored after the timed loop;
    // until then only the benchmark library's buffered output is held back.
    int saved_out = dup(1), saved_err = dup(2);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    for (auto _ : state) {
        orvex_context* ctx = orvex_init(base.c_str(), nullptr, nullptr);
        benchmark::DoNotOptimize(ctx);
        orvex_free(ctx);
    }
    std::fflush(stdout);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(null_fd);
    close(saved_out);
    close(saved_err);
    // Removes the base directory that the warm-up call filled.
    std::filesystem::remove_all(base);
}
BENCHMARK(BM_InitFree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
