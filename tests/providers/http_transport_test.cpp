#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "providers/http_transport.h"
#include "support/capture_logger.h"
#include "support/scripted_llm_server.h"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using test::ReplyEnd;
using test::ScriptedReply;

// A port that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

CurlSetup GetUrl(const std::string& url) {
    return [url](CurlHandle& handle, int) {
        curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION,
                         +[](char*, size_t size, size_t count, void*) { return size * count; });
    };
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

TEST(HttpTransportTest, RetriesRefusedConnectionsWithDoublingDelays) {
    RefusingPort port;
    test::CaptureLogger log;
    CurlRetryPolicy policy;
    policy.max_attempts = 3;
    policy.base_delay_ms = 40;
    policy.label = "probe";
    policy.logger = log.logger();
    std::vector<int> attempts_seen;
    const auto start = std::chrono::steady_clock::now();
    CurlPerformResult result = PerformCurlWithRetry(policy, [&](CurlHandle& h, int attempt) {
        attempts_seen.push_back(attempt);
        GetUrl(port.Url())(h, attempt);
    });
    EXPECT_GE(ElapsedMs(start), 120);  // 40 + 80
    EXPECT_EQ(result.code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(result.attempts, 3);
    EXPECT_TRUE(result.handle);
    EXPECT_EQ(attempts_seen, (std::vector<int>{1, 2, 3}));
    const std::string refused = curl_easy_strerror(CURLE_COULDNT_CONNECT);
    const std::vector<std::string> expected = {
        "[warning] probe failed with " + refused + "; retrying in 40 ms (attempt 2/3)",
        "[warning] probe failed with " + refused + "; retrying in 80 ms (attempt 3/3)",
    };
    EXPECT_EQ(log.Lines(), expected);
}

TEST(HttpTransportTest, AttemptLimitsAndDelayEdgeCases) {
    RefusingPort port;
    const std::string refused = curl_easy_strerror(CURLE_COULDNT_CONNECT);
    struct Case {
        int max_attempts;
        int base_delay_ms;
        const char* label;
        int attempts;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {0, 10, "x", 1, {}},
        {-4, 10, "x", 1, {}},
        {2, -50, nullptr, 2,
         {"[warning] curl request failed with " + refused + "; retrying in 0 ms (attempt 2/2)"}},
    };
    for (const Case& c : cases) {
        test::CaptureLogger log;
        CurlRetryPolicy policy;
        policy.max_attempts = c.max_attempts;
        policy.base_delay_ms = c.base_delay_ms;
        policy.label = c.label;
        policy.logger = log.logger();
        CurlPerformResult result = PerformCurlWithRetry(policy, GetUrl(port.Url()));
        EXPECT_EQ(result.code, CURLE_COULDNT_CONNECT);
        EXPECT_EQ(result.attempts, c.attempts) << c.max_attempts;
        EXPECT_EQ(log.Lines(), c.lines) << c.max_attempts;
    }
}

ORVEX_THREADED_TEST(HttpTransportTest, RetryVetoAndHttpErrorsEndAfterOneAttempt);
TEST(HttpTransportTest, RetryVetoAndHttpErrorsEndAfterOneAttempt) {
    RefusingPort port;
    CurlRetryPolicy policy;
    policy.max_attempts = 3;
    policy.may_retry = [] { return false; };
    EXPECT_EQ(PerformCurlWithRetry(policy, GetUrl(port.Url())).attempts, 1);

    test::ScriptedLlmServer server;
    server.Enqueue(ScriptedReply::Error(503, "busy"));
    policy.may_retry = nullptr;
    CurlPerformResult result = PerformCurlWithRetry(policy, GetUrl(server.BaseUrl()));
    EXPECT_EQ(result.code, CURLE_OK);
    EXPECT_EQ(result.attempts, 1);
    EXPECT_EQ(result.handle.ResponseCode(), 503);
    EXPECT_EQ(server.RequestCount(), 1u);
}

ORVEX_THREADED_TEST(HttpTransportTest, CancellationDuringTransferIsNotRetried);
TEST(HttpTransportTest, CancellationDuringTransferIsNotRetried) {
    test::ScriptedLlmServer server;
    server.Enqueue(ScriptedReply::Sse({"data: {}\n\n"}).EndWith(ReplyEnd::Stall));
    test::CaptureLogger log;
    std::atomic<bool> cancelled{false};
    CurlRetryPolicy policy;
    policy.max_attempts = 3;
    policy.logger = log.logger();
    policy.is_cancelled = [&] { return cancelled.load(); };
    std::thread canceller([&] {
        server.WaitForRequests(1, 10s);
        std::this_thread::sleep_for(50ms);
        cancelled = true;
    });
    CurlPerformResult result = PerformCurlWithRetry(policy, GetUrl(server.BaseUrl()));
    canceller.join();
    EXPECT_EQ(result.code, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(result.attempts, 1);
    EXPECT_TRUE(log.Lines().empty());
}

// A sink that runs a function for every line: lets a test act at the moment
// the retry warning is written, just before the back-off sleep.
class HookSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit HookSink(std::function<void()> hook) : hook_(std::move(hook)) {}

protected:
    void sink_it_(const spdlog::details::log_msg&) override { hook_(); }
    void flush_() override {}

private:
    std::function<void()> hook_;
};

ORVEX_THREADED_TEST(HttpTransportTest, CancellationDuringBackOffEndsTheNextAttempt);
TEST(HttpTransportTest, CancellationDuringBackOffEndsTheNextAttempt) {
    RefusingPort port;
    test::ScriptedLlmServer server;
    server.Enqueue(ScriptedReply::Sse({"data: {}\n\n"}).EndWith(ReplyEnd::Stall));
    std::atomic<bool> cancelled{false};
    CurlRetryPolicy policy;
    policy.max_attempts = 3;
    policy.base_delay_ms = 150;
    policy.logger = std::make_shared<spdlog::logger>(
        "hook", std::make_shared<HookSink>([&] { cancelled = true; }));
    policy.is_cancelled = [&] { return cancelled.load(); };
    const auto start = std::chrono::steady_clock::now();
    CurlPerformResult result = PerformCurlWithRetry(policy, [&](CurlHandle& h, int attempt) {
        GetUrl(attempt == 1 ? port.Url() : server.BaseUrl())(h, attempt);
    });
    EXPECT_GE(ElapsedMs(start), 150);  // the delay is not cut short
    EXPECT_EQ(result.code, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_EQ(result.attempts, 2);
    server.ReleaseStalls();
}

TEST(HttpTransportTest, OnlyHttpAndHttpsAreAllowed) {
    CurlRetryPolicy policy;
    CurlPerformResult result = PerformCurlWithRetry(policy, [](CurlHandle& h, int) {
        curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "file");
        curl_easy_setopt(h.get(), CURLOPT_URL, "file:///etc/hostname");
    });
    EXPECT_EQ(result.code, CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_THROW(PerformCurlWithRetry(policy, CurlSetup()), std::bad_function_call);
}

TEST(HttpTransportTest, RedactsUrlsForLogs) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://api.example.com/v1", "https://api.example.com/v1"},
        {"https://user:secret@api.example.com/v1/chat", "https://api.example.com/v1/chat"},
        {"https://api.example.com/v1?key=abc#frag", "https://api.example.com/v1"},
        {"http://k@127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://host/path@odd?x=1", "https://host/path@odd"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(RedactUrl(in), out) << in;
}

}  // namespace
}  // namespace orvex
