/*
 * Builds chat-completions requests in the OpenAI wire format and sends them through
 * PerformCurlWithRetry, either as one whole answer or as a stream of deltas. Both entry points
 * first run prepare_call, which writes the JSON body by hand, adds the Authorization and caller
 * header lines and, when rsa_public_key is set, swaps the body for ciphertext plus key and IV
 * headers. set_post_options then points each attempt's handle at that PreparedCall, so the call
 * object must stay alive through the transfer. A TransferCache, when given, lends its body,
 * response and stream buffers and its curl handles, so one turn after another reuses them.
 * Transport failures and HTTP statuses of 400 and up become ProviderError; cancellation ends the
 * call quietly.
 */
#include "providers/openai_provider.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/json_util.h"
#include "core/text_encoding.h"
#include "providers/crypto.h"
#include "providers/http_transport.h"
#include "providers/openai_response.h"
#include "providers/provider_error.h"
#include "providers/provider_registry.h"
#include "providers/transfer_cache.h"

namespace orvex {

namespace {

using json = nlohmann::json;

// Guarded by the mutex below; a provider copies these options only when constructed, so a later
// change reaches only providers made after it.
std::mutex g_default_transport_mutex;
OpenAITransportOptions g_default_transport;

size_t AppendToString(char* data, size_t size, size_t count, void* userdata) {
    // Takes every byte offered and reports the full count back; libcurl treats any smaller return
    // as a write error and aborts.
    static_cast<std::string*>(userdata)->append(data, size * count);
    return size * count;
}

// A header line whose value carries CR, LF or NUL would let the value (a
// key, a model name from a document) inject header lines of its own.
void RefuseUnsafeHeaderLine(const std::string& line) {
    // The view is built with length 3 so the NUL is part of the set; a plain literal would end at
    // the NUL.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) return;
    // A line with no colon yields the whole line as its name, which holds the bad byte and so is
    // reported only as "line".
    const std::string name = line.substr(0, line.find(':'));
    const bool printable_name = name.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    throw ProviderError(ProviderErrorKind::Unknown, 0,
                        "Refusing header " + (printable_name ? name : std::string("line")) +
                            ": its value contains CR, LF or NUL",
                        "openai");
}

std::string DescribeBodyForLog(const std::string& body, bool encrypted) {
    // Called before the body is encrypted: when a key is set, the plaintext that will be sealed is
    // logged only by its size.
    if (!encrypted) return body;
    return "<encrypted request body, " + std::to_string(body.size()) + " bytes>";
}

// Escaping dominates writing a long text, and every round of a turn sends
// the same long texts again (system prompt, earlier tool output). Each thread
// keeps the last few it wrote; a hit needs the text to be equal, so what goes
// out is always exactly what DumpJson writes.
void AppendCachedJsonString(std::string& out, const std::string& text) {
    constexpr size_t kMinCached = 512;
    constexpr size_t kMaxCached = 64 * 1024;
    constexpr size_t kSlots = 16;
    // Texts under 512 bytes or over 64 KiB skip the cache and are escaped on every call.
    if (text.size() < kMinCached || text.size() > kMaxCached) {
        AppendJsonString(out, text);
        return;
    }
    struct Slot {
        std::string text;
        std::string written;
    };
    // thread_local, so no lock is taken; each thread has its own 16 slots.
    thread_local std::array<Slot, kSlots> slots;
    thread_local size_t next = 0;
    // A linear scan comparing whole texts; at most 16 comparisons per text.
    for (const Slot& slot : slots) {
        if (slot.text == text) {
            out += slot.written;
            return;
        }
    }
    // Both copies are made before the slot changes, so a throw (text that is
    // not UTF-8, no memory) leaves it a matching pair.
    std::string written;
    AppendJsonString(written, text);
    std::string copy = text;
    out += written;
    Slot& slot = slots[next];
    slot.text = std::move(copy);
    slot.written = std::move(written);
    // Slots are replaced in turn, oldest write first; a hit does not protect a slot from being
    // replaced.
    next = (next + 1) % kSlots;
}

// One element of the "messages" array, preceded by a comma unless it is the
// first; a message that sends nothing (null, a tool result of another class)
// writes nothing. The members are written in the byte order of their names,
// as DumpJson would.
void AppendMessageElement(std::string& out, const Message* message, bool& any_element) {
    // A null message leaves any_element untouched, so the next element gets no stray comma.
    if (message == nullptr) return;
    const auto open_element = [&] {
        if (any_element) out += ',';
        any_element = true;
    };
    if (message->role == "tool_result") {
        const auto* result = dynamic_cast<const ToolResultMessage*>(message);
        // A "tool_result" role on a message of another class writes nothing at all.
        if (result == nullptr) return;
        open_element();
        out += "{\"content\":";
        AppendCachedJsonString(out, result->GetTextContent());
        out += ",\"role\":\"tool\",\"tool_call_id\":";
        AppendJsonString(out, result->tool_call_id);
        out += '}';
        return;
    }
    // The text is read before the comma goes out, so a throw there writes no part of the element.
    const std::string text = message->GetTextContent();
    bool has_calls = false;
    for (const ContentBlock& block : message->content) {
        if (block.type == "tool_call") has_calls = true;
    }
    open_element();
    // Without tool calls, "content" is always written, even as "", and the message's own role is
    // kept.
    if (!has_calls) {
        out += "{\"content\":";
        AppendCachedJsonString(out, text);
        out += ",\"role\":";
        AppendJsonString(out, message->role);
        out += '}';
        return;
    }
    out += '{';
    // With tool calls, an empty text drops "content" entirely and the role is always written as
    // "assistant", whatever the message says.
    if (!text.empty()) {
        out += "\"content\":";
        AppendCachedJsonString(out, text);
        out += ',';
    }
    out += "\"role\":\"assistant\",\"tool_calls\":[";
    bool first_call = true;
    for (const ContentBlock& block : message->content) {
        if (block.type != "tool_call") continue;
        if (!first_call) out += ',';
        first_call = false;
        out += "{\"function\":{\"arguments\":";
        // The arguments go out as a JSON string holding JSON text: {"a":1} is written as
        // "{\"a\":1}".
        AppendJsonString(out, DumpJson(block.arguments));
        out += ",\"name\":";
        AppendJsonString(out, block.name);
        out += "},\"id\":";
        AppendJsonString(out, block.id);
        out += ",\"type\":\"function\"}";
    }
    out += "]}";
}

}  // namespace

void OpenAIProvider::SetDefaultTransportOptions(const OpenAITransportOptions& options) {
    std::lock_guard<std::mutex> lock(g_default_transport_mutex);
    g_default_transport = options;
}

OpenAITransportOptions OpenAIProvider::DefaultTransportOptions() {
    std::lock_guard<std::mutex> lock(g_default_transport_mutex);
    return g_default_transport;
}

OpenAIProvider::OpenAIProvider(std::string api_key, std::string base_url, int timeout_seconds,
                               Logger logger, ResponseReading reading)
    : api_key(std::move(api_key)),
      base_url(base_url.empty() ? std::string(kOpenAIDefaultBaseUrl) : std::move(base_url)),
      timeout_seconds(timeout_seconds),
      logger(std::move(logger)),
      transport_(DefaultTransportOptions()),
      reading_(reading) {
    if (this->logger) {
        this->logger->info("OpenAIProvider initialized with base_url: {}", RedactUrl(this->base_url));
    }
}

// The body is written straight into one string rather than built as a JSON
// tree first: a turn sends its whole history and tool list every round.
void OpenAIProvider::append_messages_json(std::string& out, const std::vector<std::shared_ptr<Message>>& messages,
                                          TransferCache* transfer) const {
    // Without a cache the whole array is written on every call.
    if (transfer == nullptr) {
        out += '[';
        bool any_element = false;
        for (const auto& message : messages) AppendMessageElement(out, message.get(), any_element);
        out += ']';
        return;
    }
    WrittenMessages& written = transfer->messages;
    // The cached messages must be a leading run of this request's messages, compared as pointers:
    // 3 cached plus 2 new appends only the 2 new ones, while any swapped or removed message
    // rewrites everything.
    const bool extends_last = written.sources.size() <= messages.size() &&
                              std::equal(written.sources.begin(), written.sources.end(), messages.begin());
    if (!extends_last || written.json.empty()) {
        written.Clear();
        // The cached text is kept without its closing bracket so that later messages can be
        // appended; the bracket is added to out only.
        written.json += '[';
    }
    // A throw (text that is not UTF-8) leaves a part-written element: the
    // next call starts over.
    try {
        // Starts after the messages already written, so on a hit the loop runs only for the new
        // ones.
        for (size_t i = written.sources.size(); i < messages.size(); ++i) {
            AppendMessageElement(written.json, messages[i].get(), written.any_element);
            written.sources.push_back(messages[i]);
        }
    } catch (...) {
        written.Clear();
        throw;
    }
    out += written.json;
    out += ']';
}

void OpenAIProvider::serialize_body(const ChatCompletionRequest& request, bool stream, std::string& out) const {
    out.clear();
    out.reserve(4096 + request.tools_json.size());
    // Members are written in sorted key order: max_tokens, messages, model, stream,
    // stream_options, temperature, tool_choice, tools.
    out += "{\"max_tokens\":";
    out += DumpJson(request.max_tokens);
    out += ",\"messages\":";
    append_messages_json(out, request.messages, request.transfer);
    out += ",\"model\":";
    out += DumpJson(request.model);
    // include_usage asks the endpoint to report token counts in the stream as well.
    if (stream) out += ",\"stream\":true,\"stream_options\":{\"include_usage\":true}";
    out += ",\"temperature\":";
    out += DumpJson(request.temperature);
    // With no tools, neither tool_choice nor tools is sent; tools_json, when set, goes out as it
    // is, without being checked against tools.
    if (!request.tools.empty()) {
        if (request.tool_choice_auto) out += ",\"tool_choice\":\"auto\"";
        out += ",\"tools\":";
        if (request.tools_json.empty()) {
            out += DumpJson(request.tools);
        } else {
            out += request.tools_json;
        }
    }
    out += '}';
}

std::vector<std::string> OpenAIProvider::request_header_lines(
    const std::vector<std::string>& extra) const {
    std::vector<std::string> lines;
    lines.reserve(extra.size() + 1);
    // Goes first; an empty key still sends "Bearer " with nothing after it.
    lines.push_back("Authorization: Bearer " + api_key);
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
}

CurlHeaderList OpenAIProvider::build_request_headers(std::string& body, const std::vector<std::string>& header_lines,
                                                     const Logger& log, bool stream) const {
    CurlHeaderList list;
    // curl_slist_append returns the head of the list, so the owner takes it only on the first
    // append; later appends return the same head.
    auto append = [&list](const std::string& line) {
        curl_slist* head = curl_slist_append(list.get(), line.c_str());
        if (head == nullptr) throw std::runtime_error("Failed to append CURL header");
        if (!list) list.reset(head);
    };
    const bool encrypted = !rsa_public_key.empty();
    append(encrypted ? "Content-Type: application/octet-stream" : "Content-Type: application/json");
    for (const std::string& line : header_lines) {
        // Each line is checked, Authorization included, so a key containing a newline is refused
        // here.
        RefuseUnsafeHeaderLine(line);
        append(line);
    }
    if (!encrypted) return list;

    EncryptedBody sealed = encrypt_request_body(body, rsa_public_key);
    append("X-AES-Key: " + sealed.encrypted_key);
    append("X-AES-IV: " + sealed.encrypted_iv);
    if (log) {
        if (stream) {
            log->debug("{} streaming request body encrypted with hybrid encryption", GetName());
        } else {
            log->debug("{} request body encrypted with hybrid encryption", GetName());
        }
    }
    // The body is replaced only after both key headers are in the list, so a failed append leaves
    // the plaintext body in place.
    body = std::move(sealed.ciphertext);
    return list;
}

void OpenAIProvider::prepare_call(const ChatCompletionRequest& request, const std::vector<std::string>& header_lines,
                                  bool stream, PreparedCall& call) const {
    // With a cache, the body is written into its kept buffer so that buffer's capacity is reused
    // from call to call.
    if (request.transfer != nullptr) call.body = &request.transfer->body;
    std::string& body = *call.body;
    serialize_body(request, stream, body);
    if (stream) {
        if (logger) logger->debug("Sending streaming request to OpenAI API");
    } else if (LoggerWrites(logger, spdlog::level::debug)) {
        // The body holds the conversation: the model's and the tools' words.
        logger->debug("Sending request to OpenAI API: {}",
                      EscapedForLog(DescribeBodyForLog(body, !rsa_public_key.empty())));
    }
    // Headers come after serialising because encryption needs the finished body and replaces it.
    call.headers = build_request_headers(body, request_header_lines(header_lines), logger, stream);
    call.url = base_url + "/chat/completions";
}

CurlRetryPolicy OpenAIProvider::retry_policy(const char* label, CancelPredicate is_cancelled,
                                             TransferCache* transfer) const {
    CurlRetryPolicy policy;
    policy.reuse = transfer != nullptr ? &transfer->curl : nullptr;
    policy.max_attempts = transport_.max_attempts;
    policy.base_delay_ms = transport_.base_delay_ms;
    policy.label = label;
    policy.logger = logger;
    policy.is_cancelled = std::move(is_cancelled);
    return policy;
}

void OpenAIProvider::set_post_options(CURL* h, PreparedCall& call) {
    // Reset on every attempt so a Retry-After value from a failed attempt is not reported for the
    // last one.
    call.retry_after = 0;
    curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, call.headers.get());
    // The size is set explicitly, so ciphertext with NUL bytes goes out whole; POSTFIELDS does not
    // copy, so the body must outlive the transfer.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &parse_retry_after_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &call.retry_after);
    curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
}

ChatCompletionResponse OpenAIProvider::ChatCompletion(const ChatCompletionRequest& request,
                                                      const std::vector<std::string>& header_lines,
                                                      CancelPredicate is_cancelled) {
    PreparedCall call;
    prepare_call(request, header_lines, false, call);
    std::string own_response;
    std::string& response_text = request.transfer != nullptr ? request.transfer->response : own_response;
    const CurlRetryPolicy policy = retry_policy("OpenAI API", std::move(is_cancelled), request.transfer);
    CurlPerformResult result = PerformCurlWithRetry(policy, [&](CurlHandle& handle, int) {
        // Cleared per attempt so a retry does not append to the partial answer of a failed one.
        response_text.clear();
        CURL* h = handle.get();
        set_post_options(h, call);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendToString);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &response_text);
        // Covers the whole transfer; libcurl reads 0 as no limit.
        curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds));
    });
    // Status and Retry-After are read before the handle is handed back to the cache for reuse.
    const int retry_after = call.retry_after;
    const long status = result.handle.ResponseCode();
    if (request.transfer != nullptr) request.transfer->curl.easy = std::move(result.handle);

    if (result.code != CURLE_OK) {
        if (result.code == CURLE_ABORTED_BY_CALLBACK) {
            if (logger) logger->info("OpenAI request cancelled by caller");
            // A cancelled call returns an empty response rather than throwing.
            return ChatCompletionResponse{};
        }
        throw ProviderError(curl_code_to_error_kind(result.code), 0,
                            std::string("Request failed: ") +
                                curl_easy_strerror(static_cast<CURLcode>(result.code)),
                            "openai");
    }
    // Statuses are checked only after the transport succeeded; the retry loop never retries on
    // them.
    if (status >= 400) {
        const ProviderErrorKind kind = classify_provider_error(static_cast<int>(status), response_text);
        if (logger) {
            // Without a Retry-After, the log shows at most the first 256 bytes of the answer, cut
            // at a UTF-8 boundary.
            if (retry_after < 1) {
                // The start of the endpoint's answer, as it always was: cut,
                // then escaped.
                const std::string_view body(response_text);
                logger->error("OpenAI API HTTP {}: {}", status,
                              EscapedForLog(body.substr(0, Utf8PrefixLength(body, 256))));
            } else {
                logger->warn("OpenAI API HTTP {}: rate limited, retry-after={}s", status, retry_after);
            }
        }
        // Unlike the log line, the thrown message carries the whole answer body.
        ProviderError error(kind, static_cast<int>(status),
                            "OpenAI API error (HTTP " + std::to_string(status) + "): " + response_text,
                            "openai");
        error.retry_after_seconds = retry_after;
        throw error;
    }
    if (LoggerWrites(logger, spdlog::level::debug)) {
        logger->debug("Received response from OpenAI API: {}", EscapedForLog(response_text));
    }
    return ParseChatCompletionDocument(ParseJson(response_text), logger, reading_);
}

void OpenAIProvider::ChatCompletionStream(const ChatCompletionRequest& request,
                                          DeltaHandler on_delta,
                                          const std::vector<std::string>& header_lines,
                                          CancelPredicate is_cancelled) {
    PreparedCall call;
    prepare_call(request, header_lines, true, call);
    SseStreamState state;
    state.on_delta = std::move(on_delta);
    state.logger = logger;
    state.reading = reading_;
    TransferCache* transfer = request.transfer;
    // The state borrows the kept buffers for the call and gives them back
    // however the call ends.
    struct BufferLoan {
        TransferCache* transfer;
        SseStreamState& state;
        BufferLoan(TransferCache* t, SseStreamState& s) : transfer(t), state(s) {
            if (!transfer) return;
            // Swapping lends the cache's buffers and their capacity to the state; the destructor
            // swaps them back even when the call throws.
            state.buffer.swap(transfer->stream_buffer);
            state.error_body.swap(transfer->error_body);
        }
        ~BufferLoan() {
            if (!transfer) return;
            state.buffer.swap(transfer->stream_buffer);
            state.error_body.swap(transfer->error_body);
        }
    } loan(transfer, state);
    CurlRetryPolicy policy = retry_policy("OpenAI streaming API", std::move(is_cancelled), transfer);
    // Once any delta has reached the caller, a failed attempt is not repeated, since the caller
    // would receive the answer twice.
    policy.may_retry = [&state] { return !state.delivered; };
    CurlPerformResult result = PerformCurlWithRetry(policy, [&](CurlHandle& handle, int) {
        // Every attempt starts from empty stream state so pieces of a failed attempt do not mix
        // into the next.
        state.buffer.clear();
        state.tool_calls.clear();
        state.callback_error.clear();
        state.error_body.clear();
        state.status = 0;
        state.handle = handle.get();
        CURL* h = handle.get();
        set_post_options(h, call);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &stream_write_callback);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
        // Streams are bounded by throughput rather than total time: the transfer aborts when it
        // stays under the byte rate for that many seconds.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, transport_.low_speed_limit_bytes);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, transport_.low_speed_time_seconds);
    });
    // Cleared before the handle may move into the cache, so the state keeps no pointer to it.
    state.handle = nullptr;
    const long status = result.handle.ResponseCode();
    if (transfer != nullptr) transfer->curl.easy = std::move(result.handle);

    if (result.code != CURLE_OK) {
        // An error recorded by the delta callback takes precedence over the curl code it caused.
        if (!state.callback_error.empty()) {
            throw ProviderError(ProviderErrorKind::Unknown, 0,
                                "Streaming callback failed: " + state.callback_error, "openai");
        }
        if (result.code != CURLE_ABORTED_BY_CALLBACK) {
            // The URL is redacted here, since it may carry keys.
            throw ProviderError(curl_code_to_error_kind(result.code), 0,
                                "Streaming request failed (URL: " + RedactUrl(call.url) + "): " +
                                    curl_easy_strerror(static_cast<CURLcode>(result.code)),
                                "openai");
        }
        if (logger) logger->info("OpenAI streaming request cancelled by caller");
        // A cancelled stream returns quietly; deltas already delivered stay with the caller.
        return;
    }
    if (status >= 400) {
        // The kept error body decides the kind, but unlike the whole-answer call it is not put
        // into the message.
        const ProviderErrorKind kind = classify_provider_error(static_cast<int>(status), state.error_body);
        if (logger) {
            if (call.retry_after < 1) {
                logger->error("OpenAI streaming HTTP {}", status);
            } else {
                logger->warn("OpenAI streaming HTTP {}: rate limited, retry-after={}s", status,
                             call.retry_after);
            }
        }
        ProviderError error(kind, static_cast<int>(status),
                            "OpenAI streaming API error (HTTP " + std::to_string(status) + ")",
                            "openai");
        error.retry_after_seconds = call.retry_after;
        throw error;
    }
}

}  // namespace orvex
