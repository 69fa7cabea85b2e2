// File tools against the programs they stand in for: Grep beside ripgrep and
// Glob beside fd on a generated tree of 50,000 files and about 1 GB, each run
// as its own process so that wall time and peak memory compare fairly; then
// Read of a 100 MB file and a fuzzy Patch search for a missing needle.
//
// The tree is generated once under $ORVEX_BENCH_TREE (default
// /tmp/orvex-file-tools-bench) and reused. Run a release build.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/file_tools.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kTreeFiles = 50'000;
constexpr uint64_t kTreeBytes = 1ull << 30;
constexpr const char* kTreeStamp = "tree-v2 50000 files 1 GiB";

std::string g_self;

fs::path BenchDir() {
    const char* dir = std::getenv("ORVEX_BENCH_TREE");
    return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/tmp/orvex-file-tools-bench");
}

// A pool of word lines that file contents are cut from.
std::string TextPool(std::mt19937& rng, size_t size) {
    static const char* const kWords[] = {
        "the", "engine", "session", "tool", "registry", "config", "value", "index", "buffer", "stream",
        "return", "static", "const", "struct", "template", "include", "namespace", "class", "public", "void",
        "context", "handler", "request", "response", "error", "warning", "fatal", "retry", "timeout", "cache",
        "Context", "ERROR", "Warning", "parse", "render", "schema", "query", "vector", "string", "printf"};
    std::string pool;
    pool.reserve(size + 200);
    while (pool.size() < size) {
        const int words = 3 + static_cast<int>(rng() % 12);
        for (int w = 0; w < words; ++w) {
            if (w > 0) pool += ' ';
            pool += kWords[rng() % std::size(kWords)];
            // Rare tokens, so that searches find thousands of lines, not millions.
            const uint32_t dice = rng() % 20000;
            if (dice < 1) pool += "_orvexNeedle";
            if (dice >= 10 && dice < 14) pool += dice < 12 ? " kestrel" : " Kestrels";
            if (dice >= 20 && dice < 22) pool += " osprey";
            if (dice >= 30 && dice < 32) pool += " HERON";
        }
        pool += '\n';
    }
    return pool;
}

// 50,000 files in about 2,500 directories up to five levels deep; sizes are
// skewed (many small files, a few of several MB) and add up to about 1 GB.
fs::path EnsureTree() {
    const fs::path root = BenchDir() / "tree";
    const fs::path stamp = BenchDir() / "tree.stamp";
    {
        std::ifstream in(stamp);
        std::string line;
        if (std::getline(in, line) && line == kTreeStamp) return root;
    }
    std::cerr << "generating " << root << " (once)...\n";
    fs::remove_all(root);
    std::mt19937 rng(42);
    const std::string pool = TextPool(rng, 8 << 20);
    std::vector<fs::path> dirs{root};
    for (int i = 1; i < 2500; ++i) {
        fs::path dir = dirs[rng() % std::min<size_t>(dirs.size(), 600)];
        dir /= "d";
        dir += std::to_string(i);
        dirs.push_back(std::move(dir));
    }
    for (const auto& d : dirs) fs::create_directories(d);
    static const char* const kExts[] = {".cpp", ".h", ".txt", ".md", ".py", ".json", ".cpp", ".hpp"};
    std::vector<double> weights(kTreeFiles);
    std::exponential_distribution<double> skew(1.0);
    double sum = 0;
    for (auto& w : weights) sum += (w = std::pow(skew(rng), 3.0) + 0.01);
    for (int i = 0; i < kTreeFiles; ++i) {
        const size_t size = static_cast<size_t>(static_cast<double>(kTreeBytes) * weights[i] / sum);
        fs::path path = dirs[rng() % dirs.size()] / "f";
        path += std::to_string(i);
        path += kExts[rng() % std::size(kExts)];
        std::ofstream out(path, std::ios::binary);
        size_t written = 0;
        while (written < size) {
            size_t start = rng() % (pool.size() - 100000);
            start = pool.find('\n', start) + 1;
            const size_t n = std::min<size_t>(size - written, 65536);
            out.write(pool.data() + start, static_cast<std::streamsize>(n));
            written += n;
        }
    }
    std::ofstream(stamp) << kTreeStamp << "\n";
    return root;
}

struct ProcessRun {
    double seconds = 0;
    double cpu_seconds = 0;
    long peak_kib = 0;
    size_t output_bytes = 0;
};

// Runs argv in `cwd`, draining its standard output through a pipe (ripgrep
// would take shortcuts when writing to /dev/null). fork rather than
// posix_spawn: a vfork-style child would report this process's peak memory.
ProcessRun RunProcess(const std::vector<std::string>& args, const fs::path& cwd) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, STDERR_FILENO);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    ProcessRun run;
    char buffer[1 << 16];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0) run.output_bytes += static_cast<size_t>(n);
    ::close(pipe_fds[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) >= 126) {
        std::cerr << "cannot run " << args[0] << "\n";
        std::exit(1);
    }
    const auto to_seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    run.cpu_seconds = to_seconds(usage.ru_utime) + to_seconds(usage.ru_stime);
    run.peak_kib = usage.ru_maxrss;
    return run;
}

void BM_Process(benchmark::State& state, std::vector<std::string> args, fs::path cwd) {
    long peak = 0;
    size_t output = 0;
    double cpu = 0;
    for (auto _ : state) {
        const ProcessRun run = RunProcess(args, cwd);
        state.SetIterationTime(run.seconds);
        peak = std::max(peak, run.peak_kib);
        output = run.output_bytes;
        cpu += run.cpu_seconds;
    }
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["out_KiB"] = static_cast<double>(output) / 1024.0;
    // CPU seconds of all threads per run: steadier than wall time on a busy machine.
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}

void RegisterProcess(const std::string& name, std::vector<std::string> args, const fs::path& cwd) {
    benchmark::RegisterBenchmark(name.c_str(), BM_Process, std::move(args), cwd)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
}

std::vector<std::string> SelfTool(const std::string& tool, const json& params) {
    return {g_self, "--run-tool", tool, params.dump()};
}

// Read with only a path: the first lines up to Read's bound, however large
// the file is.
void BM_ReadStart(benchmark::State& state, fs::path file) {
    const orvex::ToolRegistry::ToolContext context;
    size_t returned = 0;
    for (auto _ : state) {
        const std::string out = orvex::RunReadTool(context, {{"path", file.string()}});
        returned = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(returned));
}

void BM_ReadPage(benchmark::State& state, fs::path file) {
    const orvex::ToolRegistry::ToolContext context;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            orvex::RunReadTool(context, {{"path", file.string()}, {"offset", 1'000'000}, {"limit", 200}}));
    }
}

void BM_FuzzyPatchMiss(benchmark::State& state, fs::path file, std::string needle) {
    const orvex::ToolRegistry::ToolContext context;
    for (auto _ : state) {
        try {
            orvex::RunPatchTool(context, {{"path", file.string()}, {"old_string", needle}, {"new_string", "x"}});
            state.SkipWithError("the needle was found");
        } catch (const std::runtime_error&) {
        }
    }
}

int RunToolOnce(const std::string& tool, const std::string& params_text) {
    const orvex::ToolRegistry::ToolContext context;
    try {
        const json params = json::parse(params_text);
        const std::string out = tool == "Grep" ? orvex::RunGrepTool(context, params) : orvex::RunGlobTool(context, params);
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--run-tool") return RunToolOnce(argv[2], argv[3]);
    g_self = fs::canonical("/proc/self/exe").string();

    const fs::path tree = EnsureTree();
    // Bring the tree into the page cache so that no row pays for the disk.
    RunProcess({"cat", "--version"}, tree);
    RunProcess(SelfTool("Grep", {{"pattern", "warm-up"}, {"output_mode", "count"}, {"path", "."}}), tree);
    // What starting a process costs in time and memory, for reading the rows below.
    RegisterProcess("Baseline/true", {"true"}, tree);
    RegisterProcess("Baseline/self", SelfTool("Glob", {{"pattern", "none"}, {"path", "/nonexistent"}}), tree);
    const std::pair<const char*, std::string> greps[] = {
        {"literal", "orvexNeedle"}, {"word", "\\bkestrel\\b"}, {"alternation", "kestrel|osprey|heron"}};
    for (const auto& [name, pattern] : greps) {
        const bool literal = std::string(name) == "literal";
        RegisterProcess(std::string("Grep/") + name + "/orvex",
                        SelfTool("Grep", {{"pattern", pattern}, {"isRegex", !literal}, {"path", "."}}), tree);
        std::vector<std::string> rg = {"rg", "-i", "-n", "-uu"};
        if (literal) rg.push_back("-F");
        rg.insert(rg.end(), {"--", pattern, "."});
        RegisterProcess(std::string("Grep/") + name + "/rg", rg, tree);
    }
    RegisterProcess("Glob/**_*.cpp/orvex", SelfTool("Glob", {{"pattern", "**/*.cpp"}, {"path", "."}}), tree);
    RegisterProcess("Glob/**_*.cpp/fdfind", {"fdfind", "-uu", "-i", "-t", "f", "-g", "*.cpp", "."}, tree);
    RegisterProcess("Glob/*/orvex", SelfTool("Glob", {{"pattern", "*"}, {"path", "."}}), tree);
    RegisterProcess("Glob/*/fdfind", {"fdfind", "-uu", "-t", "f", "-d", "1", "."}, tree);
    RegisterProcess("Glob/**/orvex", SelfTool("Glob", {{"pattern", "**"}, {"path", "."}}), tree);
    RegisterProcess("Glob/**/fdfind", {"fdfind", "-uu", "-t", "f", "."}, tree);

    // 100 MB of lines for Read; 5 MB for the fuzzy Patch search.
    std::mt19937 rng(7);
    const fs::path big = BenchDir() / "read-100mb.txt";
    if (!fs::exists(big) || fs::file_size(big) < (100u << 20)) std::ofstream(big, std::ios::binary) << TextPool(rng, 100u << 20);
    const fs::path medium = BenchDir() / "patch-5mb.txt";
    if (!fs::exists(medium) || fs::file_size(medium) < (5u << 20)) std::ofstream(medium, std::ios::binary) << TextPool(rng, 5u << 20);
    std::string needle;
    for (const char* word : {"session tool registry", "config  value\tindex", "buffer stream return"}) {
        while (needle.size() < 190) needle += std::string(word) + " ";
    }
    needle = needle.substr(0, 190) + " absentword";
    benchmark::RegisterBenchmark("Read/start_of_100MB", BM_ReadStart, big)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Read/page_100MB", BM_ReadPage, big)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Patch/fuzzy_miss_200B_in_5MB", BM_FuzzyPatchMiss, medium, needle)
        ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
