/*
 * Runs libcurl requests with retries and optional cancellation. For each attempt,
 * PerformCurlWithRetry takes either the caller's kept handle, reset, or a new one, and hands it to
 * the caller's setup. It then forces protocol and TLS-verification options over that setup. The
 * transfer runs directly, or through PerformPolled when a cancellation predicate exists. A retried
 * libcurl code sleeps an exponentially growing delay before the next attempt. CurlHandle and
 * CurlReuse own the easy and multi handles. RedactUrl and LoggerWrites serve callers that log
 * requests.
 */
#include "providers/http_transport.h"

#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orvex {

CurlHandle::~CurlHandle() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
}

// The moved-from object keeps null, so only one owner ever calls curl_easy_cleanup.
CurlHandle::CurlHandle(CurlHandle&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
}

// A self-move is left untouched; otherwise the current handle is cleaned up before taking the
// other's.
CurlHandle& CurlHandle::operator=(CurlHandle&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) curl_easy_cleanup(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

CurlReuse::~CurlReuse() {
    if (multi != nullptr) curl_multi_cleanup(multi);
}

long CurlHandle::ResponseCode() const {
    long status = 0;
    // 0 when there is no handle.
    if (handle_ != nullptr) curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

namespace {

CURLcode GlobalInitResult() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    // Runs once per process; a failed init is not retried, and every later call sees the same
    // code.
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_ALL); });
    return result;
}

// Delay before attempt `next_attempt`: base doubled per earlier retry, in 64
// bits and capped far below the point where the sleep's conversion to
// nanoseconds could overflow.
int64_t RetryDelayMs(int base_delay_ms, int attempt) {
    // For example, base 500: attempt 1 gives 500 ms, attempt 2 gives 1000, attempt 3 gives 2000. A
    // negative base gives 0.
    constexpr int64_t kCap = int64_t{1} << 40;
    int64_t delay = std::max(base_delay_ms, 0);
    for (int i = 1; i < attempt && delay > 0 && delay < kCap; ++i) delay <<= 1;
    return std::min(delay, kCap);
}

// How often a transfer with a cancellation predicate looks at it while the
// server sends nothing; libcurl's own progress calls are too sparse then.
constexpr int kCancelPollMs = 20;

// Runs the transfer on a multi handle (as curl_easy_perform does) so that the
// predicate is also polled between waits, not only when libcurl calls the
// progress callback. The multi handle is the caller's kept one or a new one
// that ends with the call; either way no connection outlives the transfer.
CURLcode PerformPolled(CURL* h, const std::function<bool()>& is_cancelled, CurlReuse* reuse) {
    CURLM* multi = reuse != nullptr ? reuse->multi : nullptr;
    if (multi == nullptr) {
        multi = curl_multi_init();
        // Without a multi handle it falls back to a blocking perform, where cancellation is seen
        // only through the progress callback.
        if (multi == nullptr) return curl_easy_perform(h);
        // A new multi handle is stored in the caller's CurlReuse, whose destructor frees it.
        if (reuse != nullptr) reuse->multi = multi;
    }
    const bool kept = reuse != nullptr;
    if (curl_multi_add_handle(multi, h) != CURLM_OK) {
        if (!kept) curl_multi_cleanup(multi);
        return curl_easy_perform(h);
    }
    CURLcode code = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            // A multi-layer error has no CURLcode of its own, so it is reported as
            // CURLE_OUT_OF_MEMORY.
            code = CURLE_OUT_OF_MEMORY;
            break;
        }
        int queued = 0;
        // The queue is drained in full each round; only the DONE message for this handle ends the
        // loop.
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                code = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        // The predicate is checked after every perform round, so a cancel is noticed within about
        // one poll wait.
        if (is_cancelled()) {
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Waits up to kCancelPollMs for socket activity and returns early when there is some.
        if (curl_multi_poll(multi, nullptr, 0, kCancelPollMs, nullptr) != CURLM_OK) {
            code = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    // The handle is detached before returning, so the caller can reset, reuse or clean it up on
    // its own.
    curl_multi_remove_handle(multi, h);
    if (!kept) curl_multi_cleanup(multi);
    return code;
}

}  // namespace

bool IsRetriedCurlCode(int code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: return true;
        default: return false;
    }
}

int curl_progress_cancel_callback(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* is_cancelled = static_cast<const std::function<bool()>*>(clientp);
    // A null pointer or empty function never cancels; a nonzero return makes libcurl abort the
    // transfer with CURLE_ABORTED_BY_CALLBACK.
    if (is_cancelled != nullptr && *is_cancelled && (*is_cancelled)()) return 1;
    return 0;
}

CurlPerformResult PerformCurlWithRetry(const CurlRetryPolicy& policy, const CurlSetup& setup) {
    // A max_attempts of zero or less still allows one attempt.
    const int allowed = std::max(1, policy.max_attempts);
    const CURLcode init = GlobalInitResult();
    if (init != CURLE_OK) {
        throw std::runtime_error(std::string("Failed to initialize libcurl: ") +
                                 curl_easy_strerror(init));
    }
    for (int attempt = 1;; ++attempt) {
        CurlHandle handle;
        if (policy.reuse != nullptr && policy.reuse->easy) {
            handle = std::move(policy.reuse->easy);
            // curl_easy_reset clears the previous attempt's options, so setup starts from defaults
            // every time.
            curl_easy_reset(handle.get());
        } else {
            handle = CurlHandle(curl_easy_init());
        }
        if (!handle) throw std::runtime_error("Failed to initialize CURL");
        CURL* h = handle.get();
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // setup receives the attempt number, starting at 1.
        setup(handle, attempt);
        // Set after the caller's options so that no caller can weaken them.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        // A kept handle would otherwise keep its connection open as well.
        if (policy.reuse != nullptr) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        if (policy.is_cancelled) {
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &curl_progress_cancel_callback);
            // The pointer refers into policy, which must outlive the transfer; the callback only
            // reads it.
            curl_easy_setopt(h, CURLOPT_XFERINFODATA,
                             const_cast<std::function<bool()>*>(&policy.is_cancelled));
        } else {
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
        }
        const CURLcode code =
            policy.is_cancelled ? PerformPolled(h, policy.is_cancelled, policy.reuse) : curl_easy_perform(h);
        // Example: with max_attempts 3 and CURLE_COULDNT_CONNECT each time, attempts 1 and 2
        // retry, and attempt 3 returns that code. CURLE_OK or any code that is not retried returns
        // at once.
        if (attempt >= allowed || !IsRetriedCurlCode(code) ||
            (policy.may_retry && !policy.may_retry())) {
            return CurlPerformResult{std::move(handle), static_cast<int>(code), attempt};
        }
        const int64_t delay = RetryDelayMs(policy.base_delay_ms, attempt);
        if (policy.logger) {
            policy.logger->warn("{} failed with {}; retrying in {} ms (attempt {}/{})",
                                policy.label != nullptr ? policy.label : "curl request",
                                curl_easy_strerror(code), delay, attempt + 1, allowed);
        }
        // The handle goes back to the reuse slot only for the next attempt; otherwise it is freed
        // when this iteration ends.
        if (policy.reuse != nullptr) policy.reuse->easy = std::move(handle);
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
}

std::string RedactUrl(const std::string& url) {
    std::string out = url;
    const size_t cut = out.find_first_of("?#");
    if (cut != std::string::npos) out.erase(cut);
    const size_t scheme = out.find("://");
    const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t path = out.find('/', authority);
    // The search stops at the first '/' after the authority, so an '@' in the path is never taken
    // as userinfo.
    const size_t at = out.rfind('@', path == std::string::npos ? std::string::npos : path);
    if (at != std::string::npos && at >= authority &&
        (path == std::string::npos || at < path)) {
        out.erase(authority, at + 1 - authority);
    }
    return out;
}

bool LoggerWrites(const Logger& logger, spdlog::level::level_enum level) {
    // Both the logger's level and some sink's level must pass; a logger whose sinks all filter the
    // level out gives false.
    if (!logger || !logger->should_log(level)) return false;
    for (const auto& sink : logger->sinks()) {
        if (sink->should_log(level)) return true;
    }
    return false;
}

}  // namespace orvex
