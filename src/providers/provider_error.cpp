/*
 * Turns failed model calls into classified errors. ProviderError carries a kind, the HTTP status
 * and the provider name alongside the message. One classifier maps an HTTP status and its body to
 * a kind, and another maps a libcurl result code. parse_retry_after_header is a libcurl header
 * callback that fills the int passed as userdata with a Retry-After value while the transfer runs.
 */
#include "providers/provider_error.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace orvex {

const char* ProviderErrorKindName(ProviderErrorKind kind) {
    switch (kind) {
        case ProviderErrorKind::RateLimited: return "RateLimited";
        case ProviderErrorKind::AuthFailed: return "AuthFailed";
        case ProviderErrorKind::QuotaExceeded: return "QuotaExceeded";
        case ProviderErrorKind::Unavailable: return "Unavailable";
        case ProviderErrorKind::NotFound: return "NotFound";
        case ProviderErrorKind::Timeout: return "Timeout";
        case ProviderErrorKind::ContextOverflow: return "ContextOverflow";
        case ProviderErrorKind::Unknown: return "Unknown";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an int; every
    // named kind returns inside the switch.
    return "Unknown";
}

ProviderError::ProviderError(ProviderErrorKind kind, int http_status, const std::string& message,
                             std::string provider)
    : std::runtime_error(message),
      kind(kind),
      http_status(http_status),
      provider(std::move(provider)) {}

// A status listed in the switch decides the kind whatever the body says. For any other status the
// body texts decide, e.g. 400 with "context_length" gives ContextOverflow. Only when no text
// matches does the status class choose: Unavailable from 500 up (e.g. 501), Unknown below.
ProviderErrorKind classify_provider_error(int http_status, const std::string& body) {
    switch (http_status) {
        case 401:
        case 403: return ProviderErrorKind::AuthFailed;
        case 402: return ProviderErrorKind::QuotaExceeded;
        case 404: return ProviderErrorKind::NotFound;
        case 429: return ProviderErrorKind::RateLimited;
        case 500:
        case 502:
        case 503:
        case 504: return ProviderErrorKind::Unavailable;
        default: break;
    }
    if (!body.empty()) {
        // Credit texts are sought before the context texts: a billing error
        // may quote the context length too.
        static const std::pair<const char*, ProviderErrorKind> kTexts[] = {
            {"insufficient_credits", ProviderErrorKind::QuotaExceeded},
            {"insufficient_quota", ProviderErrorKind::QuotaExceeded},
            {"billing", ProviderErrorKind::QuotaExceeded},
            {"context_length", ProviderErrorKind::ContextOverflow},
            {"context_window", ProviderErrorKind::ContextOverflow},
            {"token limit", ProviderErrorKind::ContextOverflow},
            {"maximum context length", ProviderErrorKind::ContextOverflow},
            {"max_tokens", ProviderErrorKind::ContextOverflow},
        };
        // The first match in table order wins and the search is case-sensitive, so a 400 body
        // holding both "billing" and "max_tokens" yields QuotaExceeded.
        for (const auto& [text, kind] : kTexts) {
            if (body.find(text) != std::string::npos) return kind;
        }
    }
    return http_status >= 500 ? ProviderErrorKind::Unavailable : ProviderErrorKind::Unknown;
}

// Any code not listed, 0 included, maps to Unknown.
ProviderErrorKind curl_code_to_error_kind(int curl_code) {
    switch (curl_code) {
        case 28: return ProviderErrorKind::Timeout;  // CURLE_OPERATION_TIMEDOUT
        case 6:                                      // CURLE_COULDNT_RESOLVE_HOST
        case 7:                                      // CURLE_COULDNT_CONNECT
        case 55:                                     // CURLE_SEND_ERROR
        case 56:                                     // CURLE_RECV_ERROR
            return ProviderErrorKind::Unavailable;
        default: return ProviderErrorKind::Unknown;
    }
}

// libcurl calls this once per header line, so total is that line's length; returning total every
// time keeps the transfer going whatever the line holds.
size_t parse_retry_after_header(char* data, size_t size, size_t count, void* userdata) {
    const size_t total = size * count;
    static constexpr char kName[] = "retry-after:";
    constexpr size_t kNameLen = sizeof(kName) - 1;
    // A line no longer than the name cannot carry a value, and a null userdata leaves no int to
    // fill.
    if (data == nullptr || userdata == nullptr || total <= kNameLen) return total;
    // The name is matched case-insensitively by lowering each received byte and comparing it with
    // the lower-case pattern.
    for (size_t i = 0; i < kNameLen; ++i) {
        if (std::tolower(static_cast<unsigned char>(data[i])) != kName[i]) return total;
    }
    // The line is not NUL-terminated; copy the rest so strtol stops in bounds.
    std::string rest(data + kNameLen, total - kNameLen);
    size_t pos = 0;
    while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) ++pos;
    const char* start = rest.c_str() + pos;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(start, &end, 10);
    // Nothing is stored when no digits follow, as with a date value, or when the number does not
    // fit an int; the int keeps what it held. For "Retry-After: 120\r\n", strtol stops at "\r" and
    // 120 is stored.
    if (end == start || errno == ERANGE || value < INT_MIN || value > INT_MAX) return total;
    *static_cast<int*>(userdata) = static_cast<int>(value);
    return total;
}

}  // namespace orvex
