// The sidecar link: replies of 1 KB, 1 MB and 16 MB read through the
// buffered line reader and, for comparison, one byte per receive call with a
// readiness wait before each (goal: 16 MB in under 100 ms). A whole sidecar
// request against the Node fake, and what the plugin system adds to a start
// and free of a context with no plugins (goal: under 1 ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "extensions/plugin_manager.h"
#include "extensions/sidecar_manager.h"
#include "orvex_c.h"
#include "platform/socket_io.h"
#include "support/fake_sidecar.h"
#include "support/node_runtime.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A connected loopback TCP pair and a peer thread that answers every request
// byte with one reply line of `bytes` bytes.
class LoopbackPeer {
public:
    explicit LoopbackPeer(size_t bytes) : reply_(std::string(bytes, 'x') + "\n") {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(listener, 1);
        socklen_t len = sizeof(addr);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        client_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        server_ = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        peer_ = std::thread([this] {
            char request;
            while (::recv(server_, &request, 1, 0) == 1) {
                orvex::SendAll(server_, reply_, Clock::now() + std::chrono::seconds(60));
            }
        });
    }
    ~LoopbackPeer() {
        ::shutdown(client_, SHUT_RDWR);
        peer_.join();
        ::close(client_);
        ::close(server_);
    }
    int fd() const { return client_; }

private:
    std::string reply_;
    int client_ = -1;
    int server_ = -1;
    std::thread peer_;
};

void BM_LinkReadBuffered(benchmark::State& state) {
    LoopbackPeer peer(static_cast<size_t>(state.range(0)));
    orvex::SocketLineReader reader;
    for (auto _ : state) {
        ::send(peer.fd(), "r", 1, MSG_NOSIGNAL);
        std::string line;
        reader.ReadLine(peer.fd(), Clock::now() + std::chrono::seconds(30), 16u << 20, &line);
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LinkReadBuffered)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// One byte per receive, each after a readiness wait with the time left.
void BM_LinkReadByteByByte(benchmark::State& state) {
    LoopbackPeer peer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        ::send(peer.fd(), "r", 1, MSG_NOSIGNAL);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        std::string line;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd pfd{peer.fd(), POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
            char byte;
            if (::recv(peer.fd(), &byte, 1, 0) != 1) break;
            if (byte == '\n') break;
            line.push_back(byte);
            if (line.size() > (16u << 20)) break;
        }
        benchmark::DoNotOptimize(line.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LinkReadByteByByte)->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkReadByteByByte)->Arg(16 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

// A whole "plugin.hooks" request to the Node fake, whose result carries
// `bytes` bytes of text: encode, send, Node's answer, read, parse and decode.
void BM_SidecarCall(benchmark::State& state) {
    if (!orvex::test::NodeOnPath()) {
        state.SkipWithError("node is not installed");
        return;
    }
    orvex::test::TempDir dir;
    ::setenv("FAKE_SIDECAR_REPLY_BYTES", std::to_string(state.range(0)).c_str(), 1);
    ::setenv("FAKE_SIDECAR_MODE", "answer", 1);
    auto logger = std::make_shared<spdlog::logger>("bench_sidecar");
    logger->set_level(spdlog::level::off);
    orvex::SidecarManager sidecar(logger);
    orvex::SidecarConfig config;
    config.script_path = orvex::test::FakeSidecarScript();
    config.pid_file = (dir.path() / "sidecar.pid").string();
    if (!sidecar.Start(config)) {
        state.SkipWithError("the sidecar did not start");
        return;
    }
    for (auto _ : state) {
        auto reply = sidecar.Call("plugin.hooks", {{"event", nlohmann::json::object()}, {"hookName", "h"}}, 30000);
        if (!reply.ok) {
            state.SkipWithError(reply.error.substr(0, 200).c_str());
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    sidecar.Stop();
    ::unsetenv("FAKE_SIDECAR_REPLY_BYTES");
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The largest reply whose whole line (envelope included) stays within the
// link's 16 MiB bound.
constexpr int kLargestReply = (16 << 20) - 64;
BENCHMARK(BM_SidecarCall)->Arg(1 << 10)->Arg(1 << 20)->Arg(kLargestReply)->Unit(benchmark::kMillisecond);

// The plugin system's share of orvex_init + orvex_free with no plugin
// anywhere: discovery of the six roots, the script search, shutdown.
void BM_PluginSystemWithoutPlugins(benchmark::State& state) {
    orvex::test::TempDir dir;
    auto logger = std::make_shared<spdlog::logger>("bench_plugins");
    logger->set_level(spdlog::level::off);
    for (auto _ : state) {
        orvex::PluginManager plugins(logger);
        plugins.Initialize(nullptr, dir.path() / "workspace", dir.path());
        plugins.Shutdown();
    }
}
BENCHMARK(BM_PluginSystemWithoutPlugins)->Unit(benchmark::kMicrosecond);

// The whole start and free, for scale.
void BM_InitFreeWithoutPlugins(benchmark::State& state) {
    orvex::test::TempDir dir;
    const std::string base = (dir.path() / "base").string();
    for (auto _ : state) {
        orvex_context* ctx = orvex_init(base.c_str(), nullptr, nullptr);
        if (ctx == nullptr) {
            state.SkipWithError("orvex_init failed");
            break;
        }
        orvex_free(ctx);
    }
}
BENCHMARK(BM_InitFreeWithoutPlugins)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
