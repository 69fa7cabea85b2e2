// Round trips through the browser bridge with a fake native host that
// answers every request at once with a result of the requested size, beside
// socat relaying the same number of bytes between two Unix sockets.
//
//   BM_BridgeRoundTrip/1024      p50_us / p99_us of small requests
//   BM_BridgeRoundTrip/<MiB>     bytes_per_second and peak_copies: the most
//                                memory allocated during one request, in
//                                copies of the result
//   BM_SocatRelay/<bytes>        the same bytes through `socat`
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser_bridge.h"
#include "platform/process.h"
#include "platform/sigpipe.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Allocation accounting: every operator new/delete of the process.
std::atomic<long long> g_live{0};
// The highest value g_live has reached; a benchmark stores the current g_live here before a
// request, so afterwards g_peak minus that baseline is the most extra memory held at once during
// it.
std::atomic<long long> g_peak{0};

void* counted_alloc(size_t size) {
    // The sixteen extra bytes in front hold the requested size for counted_free; sixteen rather
    // than sizeof(size_t) keeps the returned pointer on malloc's alignment up to 16 bytes.
    void* block = std::malloc(size + 16);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<size_t*>(block) = size;
    // fetch_add returns the old total, so size is added again to get the total that includes this
    // block.
    const long long now = g_live.fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
    long long peak = g_peak.load();
    // Raises g_peak only while now is larger; a failed compare_exchange_weak reloads peak, so a
    // larger peak stored by another thread ends the loop instead of being overwritten.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(block) + 16;
}

void counted_free(void* p) {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - 16;
    // Subtracts the size stored in the header rather than any size the caller passes, so sized and
    // unsized deletes count the same.
    g_live.fetch_sub(static_cast<long long>(*static_cast<size_t*>(block)));
    std::free(block);
}

}  // namespace

// Replacing the global operators routes every new and delete of the process through the counters,
// including those inside the bridge and the JSON library.
void* operator new(size_t size) { return counted_alloc(size); }
void* operator new[](size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

int listen_at(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) return -1;
    return fd;
}

int connect_to(const fs::path& path) {
    // Up to 500 tries 10 ms apart, about five seconds, so a caller may start before the listener
    // exists; returns -1 after that.
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE; EINTR is
        // retried, and any other error returns false.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

fs::path make_dir() {
    std::string pattern = (fs::temp_directory_path() / "orvex-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// The native host: for each request line {"args":{"size":N},"id":...}
// answers {"id":..,"result":"xxx...","type":"tool_response"} from a payload
// built once, so it allocates nothing per request.
class EchoHost {
public:
    // One 64 MiB payload made up front, the largest size the benchmarks request; each answer sends
    // a prefix of it.
    explicit EchoHost(const fs::path& socket) : payload_(64u << 20, 'x') {
        fd_ = connect_to(socket);
        thread_ = std::thread([this] { run(); });
    }
    ~EchoHost() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

private:
    void run() {
        // With SIGPIPE blocked, a bridge that closes in the middle of an answer makes the write
        // fail instead of ending the process.
        orvex::BlockSigpipeInThisThread();
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return;
            buffer.append(chunk, static_cast<size_t>(n));
            // Lines may arrive split across recv calls, so the bytes accumulate; each complete
            // line is answered and then erased, and a partial tail waits for more bytes.
            for (size_t lf; (lf = buffer.find('\n')) != std::string::npos; buffer.erase(0, lf + 1)) {
                const std::string line = buffer.substr(0, lf);
                // Example: {"args":{"size":1024},"id":"7"} gives size 1024 and id 7, answered as
                // {"id":"7","result":" followed by 1,024 x characters, then
                // ","type":"tool_response"} and a newline.
                const size_t size_at = line.find("\"size\":") + 7;
                const size_t size = std::strtoull(line.c_str() + size_at, nullptr, 10);
                const size_t id_at = line.find("\"id\":\"") + 6;
                const std::string id = line.substr(id_at, line.find('"', id_at) - id_at);
                const std::string head = "{\"id\":\"" + id + "\",\"result\":\"";
                const std::string tail = "\",\"type\":\"tool_response\"}\n";
                // Three writes, with the payload sent straight from payload_; a failed write ends
                // the thread.
                if (!write_all(fd_, head.data(), head.size()) || !write_all(fd_, payload_.data(), size) ||
                    !write_all(fd_, tail.data(), tail.size())) {
                    return;
                }
            }
        }
    }

    std::string payload_;
    int fd_ = -1;
    std::thread thread_;
};

orvex::BrowserAutomationBridge& bench_bridge(const fs::path& socket) {
    orvex::BrowserBridgeOptions options;
    options.pipe_name = socket.string();
    options.hello_window = 100ms;
    // A function-local static is made on the first call only, and later calls get the same bridge
    // whatever socket they pass; this works because BM_BridgeRoundTrip's directory is static, so
    // the path never changes.
    static auto* bridge = new orvex::BrowserAutomationBridge(options);
    return *bridge;
}

void BM_BridgeRoundTrip(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    // Static, so every argument run uses one directory and one socket path, matching the single
    // bridge.
    static const fs::path dir = make_dir();
    const fs::path socket = dir / "bridge.sock";
    orvex::BrowserAutomationBridge& bridge = bench_bridge(socket);
    bridge.Start();
    EchoHost host(socket);
    std::this_thread::sleep_for(250ms);  // attached as the native host
    const nlohmann::json args = {{"size", size}};
    std::vector<double> micros;
    long long peak_extra = 0;
    for (auto _ : state) {
        const long long base = g_live.load();
        // The peak restarts at the current live bytes, so only allocations made during this
        // request raise it.
        g_peak.store(base);
        const auto start = std::chrono::steady_clock::now();
        nlohmann::json result = bridge.Request("bench_echo", args, {});
        const auto took = std::chrono::steady_clock::now() - start;
        peak_extra = std::max(peak_extra, g_peak.load() - base);
        // Any result that is not a string of exactly the requested length stops the run as an
        // error.
        if (!result.is_string() || result.get_ref<const std::string&>().size() != size) {
            state.SkipWithError("wrong result");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    // Example: a 16 MiB result with a 48 MiB peak of extra memory gives 3.0 copies.
    state.counters["peak_copies"] = static_cast<double>(peak_extra) / static_cast<double>(size);
    if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        state.counters["p50_us"] = micros[micros.size() / 2];
        // With 1,000 samples the index is min(999, 990) = 990.
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
    std::this_thread::sleep_for(50ms);  // the host leaves before the next run attaches
}
BENCHMARK(BM_BridgeRoundTrip)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

// socat relays from one Unix socket to another: we write the bytes into one
// end and read them at the other.
void BM_SocatRelay(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    if (orvex::FindProgram("socat").empty()) {
        state.SkipWithError("socat is not installed");
        return;
    }
    const fs::path dir = make_dir();
    const fs::path in = dir / "in.sock";
    const fs::path out = dir / "out.sock";
    const int sink = listen_at(out);
    orvex::SpawnOptions spawn;
    // With fork, socat serves each connection to in.sock from its own child, which connects onward
    // to out.sock; -b 65536 sets socat's transfer block size.
    spawn.args = {"socat", "-b", "65536", "UNIX-LISTEN:" + in.string() + ",fork", "UNIX-CONNECT:" + out.string()};
    orvex::ChildProcess socat = orvex::SpawnChild(spawn);
    const std::string payload(size, 'x');
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) {
        const int writer = connect_to(in);
        // Writing on another thread lets the write and the read proceed together, so a large
        // payload cannot fill the socket buffers and stall the writer before anything is read.
        std::thread feed([&] {
            write_all(writer, payload.data(), payload.size());
            ::close(writer);
        });
        const int reader = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
        size_t got = 0;
        // Reads until EOF, which arrives only after the writer closes and socat closes its onward
        // connection.
        for (ssize_t n; (n = ::recv(reader, buffer.data(), buffer.size(), 0)) > 0;) got += static_cast<size_t>(n);
        ::close(reader);
        feed.join();
        if (got != size) state.SkipWithError("short relay");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    // Stopped only after all iterations, since every iteration's connection goes through this one
    // socat.
    socat.Terminate();
    ::close(sink);
    fs::remove_all(dir);
}
BENCHMARK(BM_SocatRelay)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
