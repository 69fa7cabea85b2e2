// Session start-up, listing and history reads over large stores.
//
// ORVEX_BENCH_INIT_MB sets the total transcript size behind the start-up case
// (default 128; the goal is stated for 1024). ORVEX_BENCH_HISTORY_MB sets the
// transcript read by the history case (default 50).
#include <benchmark/benchmark.h>

#include "bench_memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <filesystem>
#include <fstream>
#include <string>

#include "capi/context.h"
#include "core/session_manager.h"
#include "core/utils.h"

namespace fs = std::filesystem;

namespace {

size_t EnvMegabytes(const char* name, size_t fallback) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    return static_cast<size_t>(std::strtoull(value, nullptr, 10));
}

// Start-up and the logger write to stdout and stderr; keep the report clean.
class QuietOutput {
public:
    QuietOutput() {
        std::fflush(stdout);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        null_fd_ = open("/dev/null", O_WRONLY);
        dup2(null_fd_, 1);
        dup2(null_fd_, 2);
    }
    ~QuietOutput() {
        std::fflush(stdout);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(null_fd_);
        close(saved_out_);
        close(saved_err_);
    }

private:
    int saved_out_, saved_err_, null_fd_;
};

class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/orvex_sessions_bench_XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Appends alternating user/assistant lines of about 1 KB until `bytes`.
void WriteTranscript(const fs::path& path, size_t bytes) {
    const std::string text(900, 'w');
    std::string chunk;
    std::ofstream out(path, std::ios::binary);
    std::string parent;
    size_t written = 0;
    size_t flushed = 0;
    for (size_t n = 0; written < bytes; ++n) {
        const std::string id = orvex::GenerateId();
        const bool user = n % 2 == 0;
        chunk += "{\"id\":\"" + id + "\",\"message\":{\"content\":[{\"text\":\"" + text +
                 "\",\"type\":\"text\"}],\"role\":\"" + (user ? "user" : "assistant\",\"status\":\"complete") +
                 "\"},\"parent_id\":\"" + parent + "\",\"timestamp\":\"1700000000000\",\"type\":\"message\"}\n";
        parent = id;
        // Counted per line, not per flushed chunk: a transcript is as long as
        // asked, not rounded up to the next chunk.
        written = flushed + chunk.size();
        if (chunk.size() > (1 << 20)) {
            out << chunk;
            flushed += chunk.size();
            chunk.clear();
        }
    }
    out << chunk;
}

// Inserts `count` session rows in one transaction (far quicker than creating
// them one by one) and returns their ids.
std::vector<std::string> InsertSessions(const fs::path& db_path, const fs::path& workspace, size_t count) {
    std::vector<std::string> ids;
    sqlite3* db = nullptr;
    sqlite3_open(db_path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO sessions (id, cwd, title, status, created_at, updated_at) "
                       "VALUES (?, ?, ?, 'completed', ?, ?)",
                       -1, &insert, nullptr);
    for (size_t i = 0; i < count; ++i) {
        ids.push_back(orvex::GenerateId());
        const std::string title = "Session " + std::to_string(i);
        sqlite3_bind_text(insert, 1, ids.back().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, workspace.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 4, 1700000000000 + static_cast<int64_t>(i));
        sqlite3_bind_int64(insert, 5, 1700000000000 + static_cast<int64_t>((i * 7919) % count));
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return ids;
}

// A base directory whose database holds `count` sessions in one workspace.
std::vector<std::string> PrepareBase(const fs::path& base, size_t count) {
    {
        QuietOutput quiet;
        orvex_free(orvex_init(base.c_str(), nullptr, nullptr));  // creates the table
    }
    return InsertSessions(base / "orvex.db", base / "workspace", count);
}

// orvex_init over 1,000 sessions whose transcripts are large: start-up opens
// no transcript. Goal: under 100 ms at 1 GB.
void BM_InitWithLargeTranscripts(benchmark::State& state) {
    ScratchDir dir;
    const fs::path base = dir.path() / "base";
    const size_t total = EnvMegabytes("ORVEX_BENCH_INIT_MB", 128) << 20;
    const auto ids = PrepareBase(base, 1000);
    const fs::path folder = base / "projects" / "workspace";
    fs::create_directories(folder);
    for (const auto& id : ids) WriteTranscript(folder / (id + ".jsonl"), total / ids.size());

    size_t on_disk = 0;
    for (const auto& id : ids) on_disk += fs::file_size(folder / (id + ".jsonl"));

    QuietOutput quiet;
    for (auto _ : state) {
        orvex_context* ctx = orvex_init(base.c_str(), nullptr, nullptr);
        benchmark::DoNotOptimize(ctx);
        state.PauseTiming();
        orvex_free(ctx);
        state.ResumeTiming();
    }
    state.counters["transcript_MB"] = static_cast<double>(on_disk) / (1 << 20);
}
BENCHMARK(BM_InitWithLargeTranscripts)->Unit(benchmark::kMillisecond)->UseRealTime();

using orvex::bench::ResetPeakMemory;
using orvex::bench::StatusKib;

// orvex_init over 100,000 sessions without transcripts. Goals: under 300 ms
// and under 64 MB of peak resident memory growth ("peak_growth_MB", from
// VmHWM) until the context is freed.
void BM_InitWith100kSessions(benchmark::State& state) {
    ScratchDir dir;
    const fs::path base = dir.path() / "base";
    PrepareBase(base, 100000);
    QuietOutput quiet;
    long growth = 0;
    long held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Memory an earlier context left to the allocator would be reused
        // and hide the peak: hand it back first.
        malloc_trim(0);
        ResetPeakMemory();
        const long before = StatusKib("VmRSS");
        state.ResumeTiming();
        orvex_context* ctx = orvex_init(base.c_str(), nullptr, nullptr);
        benchmark::DoNotOptimize(ctx);
        state.PauseTiming();
        growth = std::max(growth, StatusKib("VmHWM") - before);
        held = std::max(held, StatusKib("VmRSS") - before);
        orvex_free(ctx);
        state.ResumeTiming();
    }
    state.counters["peak_growth_MB"] = static_cast<double>(growth) / 1024;
    state.counters["held_MB"] = static_cast<double>(held) / 1024;  // resident once started
    state.counters["sessions"] = 100000;
}
BENCHMARK(BM_InitWith100kSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

// orvex_session_list with 10,000 sessions. Goal: under 10 ms.
void BM_SessionList(benchmark::State& state) {
    ScratchDir dir;
    const fs::path base = dir.path() / "base";
    PrepareBase(base, 10000);
    orvex_context* ctx;
    {
        QuietOutput quiet;
        ctx = orvex_init(base.c_str(), nullptr, nullptr);
    }
    size_t bytes = 0;
    for (auto _ : state) {
        char* json = nullptr;
        orvex_session_list(ctx, &json);
        bytes = std::strlen(json);
        orvex_free_string(json);
    }
    state.counters["document_KB"] = static_cast<double>(bytes) / 1024;
    QuietOutput quiet;
    orvex_free(ctx);
}
BENCHMARK(BM_SessionList)->Unit(benchmark::kMillisecond)->UseRealTime();

// History with limit 20 on a large transcript, beside `tail -n 20 | jq -c .`
// on the same file; the second case reports the ratio of the two.
struct HistoryFixture {
    ScratchDir dir;
    orvex_context* ctx = nullptr;
    std::string session;
    fs::path transcript;

    HistoryFixture() {
        const fs::path base = dir.path() / "base";
        QuietOutput quiet;
        ctx = orvex_init(base.c_str(), nullptr, nullptr);
        char* id = nullptr;
        orvex_session_create(ctx, "big", nullptr, &id);
        session = id;
        orvex_free_string(id);
        transcript = base / "projects" / "workspace" / (session + ".jsonl");
        WriteTranscript(transcript, EnvMegabytes("ORVEX_BENCH_HISTORY_MB", 50) << 20);
    }
    ~HistoryFixture() {
        QuietOutput quiet;
        orvex_free(ctx);
    }
};

std::unique_ptr<HistoryFixture> g_history;

HistoryFixture& History() {
    if (!g_history) g_history = std::make_unique<HistoryFixture>();
    return *g_history;
}

double g_sdk_history_seconds = 0;

void BM_HistoryTail20(benchmark::State& state) {
    HistoryFixture& fixture = History();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        char* json = nullptr;
        orvex_session_get_history(fixture.ctx, fixture.session.c_str(), 20, &json);
        benchmark::DoNotOptimize(json);
        orvex_free_string(json);
    }
    g_sdk_history_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
}
BENCHMARK(BM_HistoryTail20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HistoryTailJq(benchmark::State& state) {
    HistoryFixture& fixture = History();
    const std::string command = "tail -n 20 '" + fixture.transcript.string() + "' | jq -c . > /dev/null";
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("tail | jq failed");
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
    // Above 1: the SDK is faster than the shell pipeline.
    if (g_sdk_history_seconds > 0) state.counters["jq_over_sdk"] = seconds / g_sdk_history_seconds;
}
BENCHMARK(BM_HistoryTailJq)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_history.reset();  // before static destruction: the context still logs
    return 0;
}
