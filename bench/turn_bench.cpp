// The turn loop's own cost and how fast a stop lands.
//
// BM_OrvexToolTurn runs one turn of ORVEX_BENCH_ROUNDS (default 50) tool
// rounds with a no-op tool against a scripted chat-completions server that
// answers at once, in a process of its own so that its work is not counted.
// Reported per round: CPU time of this whole process during the turn (all
// threads, user and system: cpu_us_per_round, and the two apart), of the
// turn's thread alone (thread_cpu_us_per_round) and wall time; and the
// process's peak resident size. BM_NodeAgentsToolTurn runs the same scripted
// conversation through the OpenAI Agents SDK on Node (bench/node, installed
// with `npm ci` there) and reports the same figures for the whole Node
// process. With --benchmark_repetitions=N each side runs N times (add
// --benchmark_enable_random_interleaving=true to alternate them), and a last
// line prints both sides' min/median/max process CPU per round and the ratio
// of the medians. BM_StopLatency measures from orvex_session_stop during a
// streamed reply to the "agent.message_end" event, with chunks arriving every
// 20 ms and with a server that has gone silent. BM_DescriptorsAfterDestroyedSessions
// counts the descriptors 600 sessions made, used and destroyed leave open.
//
// Run a release build for meaningful numbers.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/cli_agent.h"
#include "agent/request_builder.h"
#include "capi/context.h"
#include "core/json_util.h"
#include "orvex_c.h"
#include "support/scripted_llm_server.h"
#include "support/temp_dir.h"
#include "tools/tool_registry.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using orvex::test::ScriptedReply;
namespace chat = orvex::test::chat;

int Rounds() {
    const char* value = std::getenv("ORVEX_BENCH_ROUNDS");
    return value && *value ? std::max(1, std::atoi(value)) : 50;
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User and system CPU time of this whole process.
struct ProcessCpu {
    double user = 0;
    double system = 0;

    static ProcessCpu Now() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const auto seconds = [](const timeval& tv) {
            return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
        };
        return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
    }
};

// Process CPU per round of every run of each side, for the closing summary.
std::vector<double> g_orvex_cpu_us;
std::vector<double> g_node_cpu_us;

double PeakRssMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string SelfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) throw std::runtime_error("cannot find this executable");
    path[n] = '\0';
    return path;
}

// A child process whose first stdout line is read; its stdin stays open until
// the object goes away, which ends a scripted server child.
class Child {
  public:
    explicit Child(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
        }
    }
    ~Child() {
        close(stdin_);
        close(stdout_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::string ReadLine() {
        std::string line;
        char c;
        while (read(stdout_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

// This executable in server mode, holding `runs` scripted turns.
class ServerProcess {
  public:
    ServerProcess(int rounds, int runs)
        : child_({SelfPath(), "--scripted-server", std::to_string(rounds), std::to_string(runs)}) {
        const std::string line = child_.ReadLine();
        if (std::sscanf(line.c_str(), "PORT %d", &port_) != 1) throw std::runtime_error("server did not start");
    }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  private:
    Child child_;
    int port_ = 0;
};

int ServeScript(int rounds, int runs) {
    orvex::test::ScriptedLlmServer server;
    for (int run = 0; run < runs; ++run) {
        for (int round = 0; round < rounds; ++round) {
            server.Enqueue(chat::StreamToolCalls({{"call_" + std::to_string(round), "Noop", json::object()}}));
        }
        server.Enqueue(chat::StreamText("done"));
    }
    std::printf("PORT %d\n", server.Port());
    std::fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
    }
    server.Stop();
    return 0;
}

// One context over a scratch directory with a host handler that returns
// every event, the model configured on `base_url` and a no-op tool.
class Host {
  public:
    explicit Host(const std::string& base_url) {
        Quiet quiet;
        ctx_ = orvex_init(dir_.path().string().c_str(), nullptr, nullptr);
        if (!ctx_) throw std::runtime_error("orvex_init failed");
        orvex_set_event_handler(ctx_, &Host::OnEvent, this);
        const json config = {{"provider", "openai"},
                             {"baseUrl", base_url},
                             {"apiKey", "k"},
                             {"models", {{{"id", "m1"}, {"name", "bench"}}}}};
        orvex_set_model_config(ctx_, orvex::DumpJson(config).c_str());
        ctx_->main_agent->tools()->Register("Noop", "Does nothing", {{"type", "object"}},
                                            [](const orvex::ToolContext&, const json&) { return std::string("ok"); });
    }
    ~Host() {
        Quiet quiet;
        orvex_free(ctx_);
    }

    std::string NewSession() {
        char* id = nullptr;
        orvex_session_create(ctx_, "bench", nullptr, &id);
        std::string out = id ? id : "";
        orvex_free_string(id);
        return out;
    }

    std::string Turn(const std::string& session) {
        orvex_message_result_t result{};
        const auto rc =
            orvex_session_process_message(ctx_, session.c_str(), "go", "openai/m1", nullptr, nullptr, &result);
        std::string status = rc == ORVEX_OK && result.status ? result.status : "failed (" + std::to_string(rc) + ")";
        orvex_free_string(result.text);
        orvex_free_string(result.session_id);
        orvex_free_string(result.status);
        return status;
    }

    orvex_context* ctx() const { return ctx_; }
    // The tools the main agent offers the model, as sent.
    json OfferedTools() const {
        const auto& agent = ctx_->main_agent;
        return json(orvex::build_tool_schemas(*agent->tools(), agent->config()));
    }
    // Called on the turn's thread for every event, after it was returned.
    std::function<void(const std::string& type)> on_event;

  private:
    // The SDK's start-up lines and log go to the standard streams.
    class Quiet {
      public:
        Quiet() : out_(dup(STDOUT_FILENO)), err_(dup(STDERR_FILENO)), null_(open("/dev/null", O_WRONLY)) {
            std::fflush(stdout);
            dup2(null_, STDOUT_FILENO);
            dup2(null_, STDERR_FILENO);
        }
        ~Quiet() {
            std::fflush(stdout);
            dup2(out_, STDOUT_FILENO);
            dup2(err_, STDERR_FILENO);
            close(out_);
            close(err_);
            close(null_);
        }

      private:
        int out_;
        int err_;
        int null_;
    };

    static void OnEvent(const orvex_event_t* event, void* user) {
        auto* self = static_cast<Host*>(user);
        const std::string type = event->type;
        orvex_free_event(self->ctx_, event);
        if (self->on_event) self->on_event(type);
    }

    orvex::test::TempDir dir_;
    orvex_context* ctx_ = nullptr;
};

void BM_OrvexToolTurn(benchmark::State& state) {
    const int rounds = Rounds();
    const int turns = static_cast<int>(state.max_iterations);
    ServerProcess server(rounds, turns + 1);
    Host host(server.BaseUrl());
    const int saved_err = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);  // the SDK logger writes there
    if (host.Turn(host.NewSession()) != "complete") state.SkipWithError("warm-up turn failed");

    double user = 0;
    double system = 0;
    double thread_cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const std::string session = host.NewSession();
        const ProcessCpu cpu_start = ProcessCpu::Now();
        const double thread_cpu_start = ThreadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        const std::string status = host.Turn(session);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        thread_cpu += ThreadCpuSeconds() - thread_cpu_start;
        const ProcessCpu cpu_end = ProcessCpu::Now();
        user += cpu_end.user - cpu_start.user;
        system += cpu_end.system - cpu_start.system;
        wall += elapsed;
        state.SetIterationTime(elapsed);
        if (status != "complete") state.SkipWithError(("turn ended " + status).c_str());
    }
    dup2(saved_err, STDERR_FILENO);
    close(saved_err);
    close(null_fd);
    const double total_rounds = static_cast<double>(state.iterations()) * rounds;
    const double cpu = user + system;
    state.counters["cpu_us_per_round"] = cpu / total_rounds * 1e6;
    state.counters["user_us_per_round"] = user / total_rounds * 1e6;
    state.counters["system_us_per_round"] = system / total_rounds * 1e6;
    state.counters["thread_cpu_us_per_round"] = thread_cpu / total_rounds * 1e6;
    state.counters["wall_us_per_round"] = wall / total_rounds * 1e6;
    state.counters["peak_rss_mb"] = PeakRssMegabytes();
    g_orvex_cpu_us.push_back(cpu / total_rounds * 1e6);
}
BENCHMARK(BM_OrvexToolTurn)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NodeAgentsToolTurn(benchmark::State& state) {
    const std::filesystem::path dir = std::filesystem::path(ORVEX_TEST_SOURCE_DIR) / ".." / "bench" / "node";
    if (!std::filesystem::exists(dir / "node_modules" / "@openai" / "agents")) {
        state.SkipWithError("npm install in bench/node first");
        for (auto _ : state) {
        }
        return;
    }
    const int rounds = Rounds();
    const int runs = 10;
    // The Node agent offers the same tools, so both send requests of one size.
    orvex::test::TempDir scratch;
    const std::string tools_file = (scratch.path() / "tools.json").string();
    {
        Host host("http://127.0.0.1:9/v1");
        std::ofstream(tools_file) << host.OfferedTools().dump();
    }
    for (auto _ : state) {
        ServerProcess server(rounds, runs + 1);
        json result;
        try {
            Child node({"node", (dir / "agents_turn.mjs").string(), server.BaseUrl(), std::to_string(rounds),
                        std::to_string(runs), tools_file});
            result = json::parse(node.ReadLine());
        } catch (const std::exception& e) {
            state.SkipWithError((std::string("node run failed: ") + e.what()).c_str());
            continue;
        }
        const double total_rounds = static_cast<double>(runs) * rounds;
        state.SetIterationTime(result["wall_ms"].get<double>() / 1000.0 / runs);
        state.counters["cpu_us_per_round"] = result["cpu_ms"].get<double>() * 1000.0 / total_rounds;
        g_node_cpu_us.push_back(result["cpu_ms"].get<double>() * 1000.0 / total_rounds);
        state.counters["wall_us_per_round"] = result["wall_ms"].get<double>() * 1000.0 / total_rounds;
        state.counters["peak_rss_mb"] = result["max_rss_kb"].get<double>() / 1024.0;
    }
}
BENCHMARK(BM_NodeAgentsToolTurn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// state.range(0): 1 = chunks keep arriving, 0 = the server went silent.
void BM_StopLatency(benchmark::State& state) {
    const bool streaming = state.range(0) == 1;
    orvex::test::ScriptedLlmServer server;
    Host host(server.BaseUrl());
    const int saved_err = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);

    std::mutex mutex;
    std::condition_variable changed;
    bool first_delta = false;
    std::chrono::steady_clock::time_point ended;
    host.on_event = [&](const std::string& type) {
        std::lock_guard<std::mutex> lock(mutex);
        if (type == "agent.text_delta") first_delta = true;
        if (type == "agent.message_end") ended = std::chrono::steady_clock::now();
        changed.notify_all();
    };
    double total = 0;
    for (auto _ : state) {
        std::vector<json> chunks;
        for (int i = 0; i < 200; ++i) chunks.push_back(chat::TextChunk("word "));
        chunks.push_back(chat::FinishChunk("stop"));
        ScriptedReply reply = ScriptedReply::Stream(chunks).WithPause(20ms);
        if (!streaming) {
            reply = ScriptedReply::Stream({chat::TextChunk("first ")}, false);
            reply.end = orvex::test::ReplyEnd::Stall;
        }
        server.Enqueue(reply);
        {
            std::lock_guard<std::mutex> lock(mutex);
            first_delta = false;
        }
        const std::string session = host.NewSession();
        std::chrono::steady_clock::time_point stopped;
        std::thread stopper([&] {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return first_delta; });
            lock.unlock();
            std::this_thread::sleep_for(50ms);  // well inside the stream
            stopped = std::chrono::steady_clock::now();
            orvex_session_stop(host.ctx(), session.c_str());
        });
        const std::string status = host.Turn(session);
        stopper.join();
        server.ReleaseStalls();
        const double latency = std::chrono::duration<double>(ended - stopped).count();
        total += latency;
        state.SetIterationTime(latency);
        if (status != "incomplete") state.SkipWithError(("turn ended " + status).c_str());
    }
    host.on_event = nullptr;
    dup2(saved_err, STDERR_FILENO);
    close(saved_err);
    close(null_fd);
    state.counters["stop_to_end_ms"] = total / static_cast<double>(state.iterations()) * 1e3;
}
BENCHMARK(BM_StopLatency)->Arg(1)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Descriptors left open after range(0) sessions were made, given a turn with
// a tool round and destroyed: each destroyed session gives back all it took
// (its loop's model connection included), so descriptors_left stays 0
// whatever the number of sessions. A count, not a time.
void BM_DescriptorsAfterDestroyedSessions(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    ServerProcess server(1, sessions + 1);
    Host host(server.BaseUrl());
    const int saved_err = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    const auto open_descriptors = [] {
        int count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
        return count;
    };
    const auto used_and_destroyed = [&] {
        const std::string session = host.NewSession();
        const std::string status = host.Turn(session);
        if (orvex_session_destroy(host.ctx(), session.c_str()) != ORVEX_OK) return std::string("not destroyed");
        return status;
    };
    // The first sets up what the process keeps for every session.
    std::string status = used_and_destroyed();
    int before = 0;
    int after = 0;
    for (auto _ : state) {
        before = open_descriptors();
        for (int i = 0; i < sessions && status == "complete"; ++i) status = used_and_destroyed();
        after = open_descriptors();
    }
    dup2(saved_err, STDERR_FILENO);
    close(saved_err);
    close(null_fd);
    if (status != "complete") state.SkipWithError(("a session's turn ended " + status).c_str());
    state.counters["sessions"] = sessions;
    state.counters["descriptors_before"] = before;
    state.counters["descriptors_left"] = after - before;
}
BENCHMARK(BM_DescriptorsAfterDestroyedSessions)->Arg(600)->Iterations(1)->Unit(benchmark::kMillisecond);

// "min/median/max" of the runs' figures; the median of an even count is the
// mean of the middle two.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void PrintSummary() {
    const auto describe = [](const char* name, const std::vector<double>& values) {
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        std::printf("%s process CPU per round over %zu runs: min %.0f us, median %.0f us, max %.0f us\n", name,
                    values.size(), *low, Median(values), *high);
    };
    if (!g_orvex_cpu_us.empty()) describe("Orvex", g_orvex_cpu_us);
    if (!g_node_cpu_us.empty()) describe("Node @openai/agents", g_node_cpu_us);
    if (!g_orvex_cpu_us.empty() && !g_node_cpu_us.empty()) {
        std::printf("Node / Orvex, medians: %.1fx\n", Median(g_node_cpu_us) / Median(g_orvex_cpu_us));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--scripted-server") == 0) {
        return ServeScript(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    PrintSummary();
    benchmark::Shutdown();
    return 0;
}
