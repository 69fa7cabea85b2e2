// The older library's session-key store at scale: loading an agent's index
// of 10,000 sessions (each transcript's last line is read to continue its
// chain), creating a session (the whole index is rewritten), and the last 20
// messages of a 10 MiB transcript.
//
// ORVEX_BENCH_LEGACY_SESSIONS sets the number of sessions (default 10000).
// Transcripts of 100 KiB are made sparse before their last line: loading
// reads only a transcript's tail, so the holes cost neither disk nor time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "legacy/session_key_store.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using orvex::legacy::SessionManager;

namespace {

constexpr size_t kTranscriptBytes = 100 * 1024;
constexpr size_t kHistoryBytes = 10 * 1024 * 1024;

size_t SessionCount() {
    const char* value = std::getenv("ORVEX_BENCH_LEGACY_SESSIONS");
    return value && *value ? static_cast<size_t>(std::strtoull(value, nullptr, 10)) : 10000;
}

std::string Line(size_t n, const std::string& parent) {
    const std::string text = "message " + std::to_string(n) + " " + std::string(900, 'x');
    return nlohmann::json{{"id", fmt::format("e{}", n)},
                          {"message", {{"content", {{{"text", text}, {"type", "text"}}}},
                                       {"role", n % 2 ? "assistant" : "user"}}},
                          {"parent_id", parent},
                          {"timestamp", "1772323200000"},
                          {"type", "message"}}
               .dump() +
           "\n";
}

// One agent's sessions folder, built once for every case.
class Store {
public:
    Store() : dir_(temp_.path() / "agents" / "ops" / "sessions") {
        fs::create_directories(dir_);
        nlohmann::json index = nlohmann::json::object();
        const size_t count = SessionCount();
        for (size_t i = 0; i < count; ++i) {
            const std::string id = fmt::format("{:012x}", i);
            const std::string key = "agent:ops:" + std::to_string(i);
            index[key] = {{"sessionId", id},
                          {"createdAt", "1772323200000"},
                          {"updatedAt", std::to_string(1772323200000 + i)},
                          {"displayName", "Session " + std::to_string(i)},
                          {"workspaceDir", "/home/user/work"}};
            const fs::path transcript = dir_ / (id + ".jsonl");
            const std::string last = Line(i, "p");
            { std::ofstream(transcript, std::ios::binary); }
            fs::resize_file(transcript, kTranscriptBytes - last.size() - 1);
            std::ofstream(transcript, std::ios::binary | std::ios::app) << "\n" << last;
            if (i == 0) history_key_ = key;
        }
        std::ofstream(dir_ / "sessions.json", std::ios::binary) << index.dump(2);
        // The first session's transcript holds 10 MiB of real lines.
        std::ofstream out(dir_ / "000000000000.jsonl", std::ios::binary | std::ios::trunc);
        size_t written = 0;
        for (size_t n = 0; written < kHistoryBytes; ++n) {
            const std::string line = Line(n, n ? fmt::format("e{}", n - 1) : std::string());
            out << line;
            written += line.size();
        }
    }
    const fs::path& dir() const { return dir_; }
    const std::string& history_key() const { return history_key_; }

private:
    orvex::test::TempDir temp_;
    fs::path dir_;
    std::string history_key_;
};

Store& Shared() {
    static Store store;
    return store;
}

void BM_LegacyStoreLoad(benchmark::State& state) {
    Store& store = Shared();
    for (auto _ : state) {
        SessionManager manager(store.dir(), nullptr, "/home/user/work");
        SessionManager* loaded = &manager;
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LegacyStoreLoad)->Unit(benchmark::kMillisecond);

void BM_LegacyStoreCreateSession(benchmark::State& state) {
    Store& store = Shared();
    SessionManager manager(store.dir(), nullptr, "/home/user/work");
    size_t n = 0;
    for (auto _ : state) {
        manager.CreateSession(fmt::format("agent:ops:bench-{}", n++), "new", "/home/user/work", "");
    }
    // The other cases see the index as it was.
    for (size_t i = 0; i < n; ++i) manager.DeleteSession(fmt::format("agent:ops:bench-{}", i));
}
BENCHMARK(BM_LegacyStoreCreateSession)->Unit(benchmark::kMillisecond);

void BM_LegacyStoreHistoryLast20(benchmark::State& state) {
    Store& store = Shared();
    SessionManager manager(store.dir(), nullptr, "/home/user/work");
    for (auto _ : state) {
        auto history = manager.LoadHistory(store.history_key(), 20);
        if (history.size() != 20) state.SkipWithError("expected 20 entries");
        benchmark::DoNotOptimize(history.data());
    }
}
BENCHMARK(BM_LegacyStoreHistoryLast20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
