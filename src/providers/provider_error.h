// The one exception type of a failed model call, and its classification.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace orvex {

enum class ProviderErrorKind : int {
    RateLimited = 0,
    AuthFailed = 1,
    QuotaExceeded = 2,
    Unavailable = 3,
    NotFound = 4,
    Timeout = 5,
    ContextOverflow = 6,
    Unknown = 7,
};

// "RateLimited", "AuthFailed", ... for logs and tests.
const char* ProviderErrorKindName(ProviderErrorKind kind);

class ProviderError : public std::runtime_error {
public:
    ProviderError(ProviderErrorKind kind, int http_status, const std::string& message,
                  std::string provider);

    ProviderErrorKind kind;
    int http_status;           // 0 when no HTTP answer was received
    std::string provider;      // kind name of the raising provider ("openai")
    int retry_after_seconds = 0;  // from Retry-After of the failed response
};

// Status rules first, then well-known texts of the body, then the status class.
ProviderErrorKind classify_provider_error(int http_status, const std::string& body);

// Maps a libcurl result code of a failed transfer.
ProviderErrorKind curl_code_to_error_kind(int curl_code);

// CURLOPT_HEADERFUNCTION: stores the integer seconds of a Retry-After line
// into the int that `userdata` points to. Never stops the transfer.
size_t parse_retry_after_header(char* data, size_t size, size_t count, void* userdata);

}  // namespace orvex
