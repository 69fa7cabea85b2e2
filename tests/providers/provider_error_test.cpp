/*
 * Checks how provider failures become a ProviderErrorKind: from an HTTP status and response body,
 * from a curl result code, and from a Retry-After header line. It also checks that ProviderError
 * keeps its kind, status, message and provider, and that a copy keeps the retry delay.
 */
#include <gtest/gtest.h>

#include <string>

#include "providers/provider_error.h"

namespace orvex {
namespace {

using K = ProviderErrorKind;

TEST(ProviderErrorTest, ClassifiesStatusAndBody) {
    struct Case {
        int status;
        std::string body;
        K kind;
    };
    // The table fixes the order of rules. 401 and 403 are AuthFailed and 429 is RateLimited
    // whatever the body says, and 500 stays Unavailable despite context text. Quota text wins over
    // context text, as in "billing hard limit; context_length". Body text is checked before the
    // remaining 5xx statuses, which is why 507 with "max_tokens" is ContextOverflow while a bare
    // 501 or 599 is Unavailable. A 400 or 413 with no recognised text is Unknown.
    const Case cases[] = {
        {401, "", K::AuthFailed},
        {403, "context_length", K::AuthFailed},
        {402, "", K::QuotaExceeded},
        {404, "", K::NotFound},
        {429, "insufficient_quota maximum context length", K::RateLimited},
        {500, "context_length", K::Unavailable},  // status rules come first
        {502, "", K::Unavailable},
        {503, "", K::Unavailable},
        {504, "", K::Unavailable},
        {501, "", K::Unavailable},
        {599, "", K::Unavailable},
        {413, "", K::Unknown},
        {400, "", K::Unknown},
        {400, "This model's maximum context length is 8192 tokens", K::ContextOverflow},
        {400, R"({"error":{"code":"context_length_exceeded"}})", K::ContextOverflow},
        {400, "context_window exceeded", K::ContextOverflow},
        {400, "over the token limit", K::ContextOverflow},
        {400, "max_tokens is too large", K::ContextOverflow},
        {400, "MAX_TOKENS is too large", K::Unknown},  // case-sensitive
        {400, "billing hard limit; context_length", K::QuotaExceeded},
        {400, "insufficient_credits", K::QuotaExceeded},
        {413, "insufficient_quota", K::QuotaExceeded},
        {507, "max_tokens", K::ContextOverflow},  // body text before the 5xx fallback
        {0, "", K::Unknown},
    };
    for (const Case& c : cases) {
        // The status and body are streamed into the failure message, so a failing row can be
        // identified.
        EXPECT_EQ(classify_provider_error(c.status, c.body), c.kind)
            << c.status << " " << c.body;
    }
}

TEST(ProviderErrorTest, MapsCurlCodes) {
    // Only the listed codes map to Timeout or Unavailable. Code 0 and the other listed codes are
    // Unknown.
    const std::pair<int, K> cases[] = {
        {28, K::Timeout}, {6, K::Unavailable}, {7, K::Unavailable}, {55, K::Unavailable},
        {56, K::Unavailable}, {35, K::Unknown}, {18, K::Unknown}, {42, K::Unknown},
        {0, K::Unknown},
    };
    for (const auto& [code, kind] : cases) EXPECT_EQ(curl_code_to_error_kind(code), kind) << code;
}

TEST(ProviderErrorTest, ParsesRetryAfterLines) {
    struct Case {
        std::string line;
        int expected;  // starting value 99 means "unchanged"
    };
    // The header name matches in any case and must be followed directly by a colon. Spaces and
    // tabs after the colon are skipped, a leading sign is accepted, and a trailing "s" is ignored.
    // A date, a missing number, or a value outside int range leaves the value untouched.
    const Case cases[] = {
        {"Retry-After: 30\r\n", 30},
        {"retry-after:\t 7\r\n", 7},
        {"RETRY-AFTER: 12", 12},
        {"Retry-After: -5\r\n", -5},
        {"Retry-After: +4s\r\n", 4},
        {"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n", 99},
        {"retry-after:", 99},        // the bare 12-byte line
        {"retry-after:\r\n", 99},    // no digits
        {"Retry-After: 99999999999\r\n", 99},  // out of int range
        {"Retry-Afterx: 5\r\n", 99},
        {"Content-Type: text/event-stream\r\n", 99},
        {"X: 1\r\n", 99},
    };
    for (const Case& c : cases) {
        // Starting at 99 shows whether the parser wrote anything, since no valid row expects 99.
        int value = 99;
        std::string line = c.line;
        // The call follows the curl header callback shape of data, size 1 and item count. It must
        // return the full byte count for every line, matched or not, because curl treats any other
        // count as a failure.
        EXPECT_EQ(parse_retry_after_header(line.data(), 1, line.size(), &value), line.size());
        EXPECT_EQ(value, c.expected) << c.line;
    }
}

// what() returns the message, retry_after_seconds starts at 0, and a copy carries both the message
// and a changed delay.
TEST(ProviderErrorTest, CarriesItsFields) {
    ProviderError error(K::RateLimited, 429, "slow down", "openai");
    EXPECT_STREQ(error.what(), "slow down");
    EXPECT_EQ(error.kind, K::RateLimited);
    EXPECT_EQ(error.http_status, 429);
    EXPECT_EQ(error.provider, "openai");
    EXPECT_EQ(error.retry_after_seconds, 0);
    error.retry_after_seconds = 3;
    ProviderError copy = error;
    EXPECT_EQ(copy.retry_after_seconds, 3);
    EXPECT_STREQ(copy.what(), "slow down");
}

}  // namespace
}  // namespace orvex
