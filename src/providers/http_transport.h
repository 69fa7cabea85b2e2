// The one place where the SDK performs outgoing HTTP requests: libcurl easy
// handles, cancellation through the progress callback and a short poll, and
// retries of transport failures with doubling delays.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>

#include "core/logging.h"

namespace orvex {

// Owns one libcurl easy handle (may be empty).
class CurlHandle {
public:
    CurlHandle() = default;
    explicit CurlHandle(CURL* handle) : handle_(handle) {}
    ~CurlHandle();
    CurlHandle(CurlHandle&& other) noexcept;
    CurlHandle& operator=(CurlHandle&& other) noexcept;
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;

    CURL* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    // The HTTP status of the last response on this handle; 0 without one.
    long ResponseCode() const;

private:
    CURL* handle_ = nullptr;
};

// Handles a caller keeps from one transfer to the next (one transfer at a
// time), so that a run of requests does not build and free them each time.
// Connections are still closed at the end of every transfer.
struct CurlReuse {
    CurlReuse() = default;
    ~CurlReuse();
    CurlReuse(const CurlReuse&) = delete;
    CurlReuse& operator=(const CurlReuse&) = delete;

    CurlHandle easy;         // reset before each use
    CURLM* multi = nullptr;  // drives transfers that poll for cancellation
};

struct CurlRetryPolicy {
    int max_attempts = 1;      // below 1 means 1
    int base_delay_ms = 0;     // delay before the second attempt; negative means 0
    const char* label = nullptr;  // names the request in the retry log
    Logger logger;             // may be null: no retry log
    std::function<bool()> is_cancelled;  // polled while a transfer runs
    // Asked before each retry; an empty function allows it. A stream uses it
    // to stop retrying once part of the answer reached its caller.
    std::function<bool()> may_retry;
    // Null: every attempt makes its own handles.
    CurlReuse* reuse = nullptr;
};

struct CurlPerformResult {
    CurlHandle handle;  // the handle of the last attempt
    int code = 0;       // CURLcode of the last attempt
    int attempts = 0;   // attempts made, 1-based
};

using CurlSetup = std::function<void(CurlHandle&, int attempt)>;

// Runs `setup` on a fresh (or freshly reset) handle for each attempt, performs the transfer and
// retries resolve/connect/send/receive failures and time-outs. HTTP statuses
// are never looked at. Throws std::runtime_error only when libcurl cannot be
// initialised or no handle can be created.
CurlPerformResult PerformCurlWithRetry(const CurlRetryPolicy& policy, const CurlSetup& setup);

// CURLOPT_XFERINFOFUNCTION; `clientp` points at the policy's is_cancelled.
int curl_progress_cancel_callback(void* clientp, curl_off_t dltotal, curl_off_t dlnow,
                                  curl_off_t ultotal, curl_off_t ulnow);

// Whether `code` is a transport failure worth another attempt.
bool IsRetriedCurlCode(int code);

// The URL without user information, query or fragment, for logs and error
// texts (either may carry keys).
std::string RedactUrl(const std::string& url);

// Whether the logger would write a line at `level` anywhere: the SDK logger
// passes everything and leaves filtering to its sinks.
bool LoggerWrites(const Logger& logger, spdlog::level::level_enum level);

}  // namespace orvex
