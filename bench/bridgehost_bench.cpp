// Frames through the real bridgehost program: the benchmark plays the
// browser on its standard input and output, and an echoing socket server
// plays the library, so each frame crosses the relay twice.
//
//   BM_BridgehostRoundTrip/1024       p50_us / p99_us of 1 KiB frames
//   BM_BridgehostLargeFrame/content:<strings 0, numbers 1, deep objects 2>/MiB:<1, 16, 64>
//                                     bytes_per_second (one way) and
//                                     peak_copies: bridgehost's peak resident
//                                     memory above its idle size, in frames
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "platform/fd_io.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool ReadAll(int fd, char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Kilobytes of a /proc/<pid>/status field.
long StatusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return 0;
}

// A bridgehost connected to a server that sends every line straight back.
class EchoRelay {
public:
    EchoRelay() {
        char pattern[] = "/tmp/orvex-bh-bench-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        const std::string path = dir_ + "/kelvaran-browser-connector.sock";
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_fd_, 4);
        echo_ = std::thread([this] { Echo(); });

        int in[2], out[2];
        ::pipe2(in, O_CLOEXEC);
        ::pipe2(out, O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env_text = {"ORVEX_PIPE_DIR=" + dir_};
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        std::string program = ORVEX_BRIDGEHOST;
        char* argv[] = {program.data(), nullptr};
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        // Ready once a tiny frame has made the round trip.
        while (!RoundTrip(Frame(R"({"w":1})"), Frame(R"({"w":1})"))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~EchoRelay() {
        ::close(in_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(out_);
        stop_ = true;
        echo_.join();
        ::close(listen_fd_);
        std::filesystem::remove_all(dir_);
    }

    static std::string Frame(const std::string& text) {
        std::string out(4, '\0');
        const auto n = static_cast<uint32_t>(text.size());
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
        return out + text;
    }

    // Writes the frame and reads the echo; true when `expected` came back.
    bool RoundTrip(const std::string& frame, const std::string& expected) {
        std::thread writer([&] { orvex::WriteFully(in_, frame.data(), frame.size()); });
        reply_.resize(expected.size());
        pollfd p{out_, POLLIN, 0};
        bool ok = ::poll(&p, 1, 60000) > 0 && ReadAll(out_, reply_.data(), reply_.size());
        writer.join();
        return ok && reply_ == expected;
    }

    pid_t pid() const { return pid_; }

private:
    void Echo() {
        int peer = -1;
        while (!stop_ && peer < 0) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) peer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        std::vector<char> buffer(1 << 20);
        while (!stop_) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(peer, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            size_t done = 0;
            while (done < size_t(n)) {
                ssize_t w = ::send(peer, buffer.data() + done, size_t(n) - done, MSG_NOSIGNAL);
                if (w <= 0) break;
                done += size_t(w);
            }
        }
        if (peer >= 0) ::close(peer);
    }

    std::string dir_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread echo_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string reply_;
};

std::string MessageOfSize(size_t bytes) {
    return R"({"d":")" + std::string(bytes - 8, 'x') + R"("})";
}

void BM_BridgehostRoundTrip(benchmark::State& state) {
    const std::string frame = EchoRelay::Frame(MessageOfSize(static_cast<size_t>(state.range(0))));
    EchoRelay relay;
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!relay.RoundTrip(frame, frame)) {
            state.SkipWithError("the frame did not come back");
            return;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_BridgehostRoundTrip)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The kinds of large answer a browser sends, each as the extension writes
// it: members in the order they were made, not sorted, so bridgehost has to
// reorder them on the way to the library.
enum Content { kStrings, kNumbers, kDeepObjects };

std::string Result(Content content, size_t bytes) {
    std::string out = "[";
    switch (content) {
        case kStrings: {
            // Page text: lines with escapes and non-ASCII text.
            const std::string line =
                "\"" + std::string(480, 'w') + " caf\u00e9 \\\"quoted\\\" " + std::string(480, 'v') + "\\n\"";
            while (out.size() + line.size() + 1 < bytes) out += line + ",";
            out += "\"\"";
            break;
        }
        case kNumbers:
            for (size_t i = 0; out.size() + 2 < bytes; ++i) out += std::to_string(i % 10) + ",";
            out += "0";
            break;
        case kDeepObjects: {
            // An accessibility tree: nodes nested 100 deep.
            std::string node;
            for (int depth = 0; depth < 100; ++depth) node += R"({"role":"generic","name":"node","children":[)";
            node += R"({"role":"text","name":"leaf"})";
            for (int depth = 0; depth < 100; ++depth) node += "]}";
            while (out.size() + node.size() + 1 < bytes) out += node + ",";
            out += "{}";
            break;
        }
    }
    return out + "]";
}

// One large frame each way through bridgehost, and its peak memory.
void BM_BridgehostLargeFrame(benchmark::State& state) {
    const auto content = static_cast<Content>(state.range(0));
    const size_t bytes = static_cast<size_t>(state.range(1)) << 20;
    const std::string text = R"({"type":"tool_response","id":"1","result":)" + Result(content, bytes - 48) + "}";
    const std::string frame = EchoRelay::Frame(text);
    // What comes back: the compact form, members sorted.
    const std::string compact = EchoRelay::Frame(orvex::DumpJson(orvex::ParseJson(text)));
    EchoRelay relay;
    const long idle_kb = StatusKb(relay.pid(), "VmRSS");
    for (auto _ : state) {
        if (!relay.RoundTrip(frame, compact)) {
            state.SkipWithError("the frame did not come back");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    const long peak_kb = StatusKb(relay.pid(), "VmHWM");
    state.counters["peak_copies"] = double(peak_kb - idle_kb) * 1024.0 / double(text.size());
}
BENCHMARK(BM_BridgehostLargeFrame)
    ->ArgNames({"content", "MiB"})
    ->ArgsProduct({{kStrings, kNumbers, kDeepObjects}, {1, 16, 64}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
