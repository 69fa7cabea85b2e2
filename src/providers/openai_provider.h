// The chat-completions provider: one HTTPS POST of a JSON body to
// base_url + "/chat/completions", answered with one JSON document or, when
// streamed, with server-sent events.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "providers/http_transport.h"
#include "providers/llm_provider.h"
#include "providers/provider_settings.h"

namespace orvex {

// Transfer settings of the provider's calls. The defaults are the production
// values; tests lower them so that retries and stalls take milliseconds.
struct OpenAITransportOptions {
    int max_attempts = 3;
    int base_delay_ms = 1000;
    long low_speed_limit_bytes = 1;    // a stream slower than this ...
    long low_speed_time_seconds = 60;  // ... for this long is aborted
};

struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHeaderList = std::unique_ptr<curl_slist, CurlSlistDeleter>;

class OpenAIProvider : public LLMProvider {
public:
    // An empty base URL means the OpenAI service's public endpoint.
    OpenAIProvider(std::string api_key, std::string base_url, int timeout_seconds, Logger logger,
                   ResponseReading reading = {});

    ChatCompletionResponse ChatCompletion(const ChatCompletionRequest& request,
                                          const std::vector<std::string>& header_lines,
                                          CancelPredicate is_cancelled) override;
    void ChatCompletionStream(const ChatCompletionRequest& request, DeltaHandler on_delta,
                              const std::vector<std::string>& header_lines,
                              CancelPredicate is_cancelled) override;
    std::string GetName() const override { return "openai"; }

    const std::string& BaseUrl() const { return base_url; }
    const std::string& ApiKey() const { return api_key; }
    int TimeoutSeconds() const { return timeout_seconds; }
    const ResponseReading& Reading() const { return reading_; }

    void SetTransportOptions(const OpenAITransportOptions& options) { transport_ = options; }
    const OpenAITransportOptions& TransportOptions() const { return transport_; }
    // What providers built afterwards start with (process-wide; for tests
    // that reach providers only through the registry).
    static void SetDefaultTransportOptions(const OpenAITransportOptions& options);
    static OpenAITransportOptions DefaultTransportOptions();

private:
    // The "messages" array; with a transfer cache, the elements of messages
    // already written for its last request are taken from there.
    void append_messages_json(std::string& out, const std::vector<std::shared_ptr<Message>>& messages,
                              TransferCache* transfer) const;
    // The body to send (ciphertext when a public key is set) and the header
    // list: Content-Type, the given lines, then X-AES-Key and X-AES-IV.
    // `body` is replaced by the ciphertext when the body is encrypted.
    CurlHeaderList build_request_headers(std::string& body, const std::vector<std::string>& header_lines,
                                         const Logger& log, bool stream) const;
    std::vector<std::string> request_header_lines(const std::vector<std::string>& extra) const;
    void serialize_body(const ChatCompletionRequest& request, bool stream, std::string& out) const;

    // What one call sends, kept alive for all its attempts. The body is the
    // request's transfer cache's when it has one.
    struct PreparedCall {
        std::string url;
        std::string own_body;
        std::string* body = &own_body;
        CurlHeaderList headers;
        int retry_after = 0;  // filled by the header callback
    };
    void prepare_call(const ChatCompletionRequest& request, const std::vector<std::string>& header_lines,
                      bool stream, PreparedCall& call) const;
    CurlRetryPolicy retry_policy(const char* label, CancelPredicate is_cancelled,
                                 TransferCache* transfer) const;
    // URL, headers, body and the Retry-After reader; resets retry_after.
    static void set_post_options(CURL* handle, PreparedCall& call);

    std::string api_key;
    std::string base_url;
    int timeout_seconds;
    Logger logger;
    OpenAITransportOptions transport_;
    ResponseReading reading_;
};

}  // namespace orvex
