/*
 * Sends JSON-RPC requests to an MCP server as HTTP POSTs through libcurl. ListTools and CallTool
 * build a request; make_request gets a session from ensure_session, which runs the initialize
 * handshake once and shares the result between threads, and then calls perform. OnHeader, on_body
 * and ReadMCPEventStream fill one MCPResponseState per attempt, from either a plain JSON body or a
 * server-sent event stream. read_reply turns that state into the reply object or throws. A 404 on
 * a known session expires it and sends the request once more.
 */
#include "extensions/mcp_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/json_util.h"
#include "core/text_encoding.h"
#include "providers/http_transport.h"

namespace orvex {

namespace {

using nlohmann::json;

// Used when the constructor gets zero or a negative time-out. The same seconds limit each whole
// transfer and the window in which a no-resend request may still be retried.
constexpr int kDefaultTimeoutSeconds = 30;
constexpr const char* kProtocolVersion = "2025-06-18";
constexpr const char* kClientName = "orvex";
constexpr const char* kClientVersion = "0.1.0";

// Lets the unique_ptr free the whole header chain on every exit from perform, including a throw
// from AppendHeader.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append returns the head of the list: a new node when the list is empty, otherwise the
// same head. So only the first append hands ownership to `list`, and a failed append leaves the
// existing chain owned.
void AppendHeader(HeaderList& list, const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) throw std::runtime_error("Failed to append CURL header");
    if (!list) list.reset(head);
}

// Lowers only A-Z, independent of locale; every other byte, UTF-8 included, passes unchanged.
std::string AsciiLower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return out;
}

// Strips spaces and tabs at the front, and also CR and LF at the end, because curl hands over
// header lines with their line end. For example " abc\r\n" gives "abc", and a blank value gives an
// empty view.
std::string_view TrimHeaderValue(std::string_view value) {
    const size_t first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const size_t last = value.find_last_not_of(" \t\r\n");
    return value.substr(first, last - first + 1);
}

// Session ids and protocol versions go back to the server as header values:
// only visible ASCII may pass.
bool IsVisibleAscii(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c >= 0x21 && c <= 0x7e;
    });
}

bool IsLoopbackHost(std::string host) {
    host = AsciiLower(host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Whether the URL is plain http to a host off this machine.
bool IsRemotePlainHttp(const std::string& url) {
    // Any URL curl cannot parse yields false, so it draws no warning.
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return false;
    bool remote = false;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            remote = AsciiLower(scheme) == "http" && !IsLoopbackHost(host);
        }
        // curl_free accepts null, so both strings are released whether or not the get calls
        // succeeded.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(parsed);
    return remote;
}

// curl calls this once per header line, the status line included. Names are matched on a
// lowercased copy, so the match is case-insensitive, while values are cut from the original line,
// so the session id keeps its case.
size_t OnHeader(char* buffer, size_t size, size_t count, void* userdata) {
    auto& state = *static_cast<MCPResponseState*>(userdata);
    const size_t total = size * count;
    const std::string_view line(buffer, total);
    const std::string lower = AsciiLower(line);
    constexpr std::string_view kContentType = "content-type:";
    constexpr std::string_view kSessionId = "mcp-session-id:";
    constexpr std::string_view kContentLength = "content-length:";
    // Each response's head starts with its status line: a length declared by
    // a redirect or an interim reply is not the final one's.
    if (lower.rfind("http/", 0) == 0) state.declared_length = -1;
    if (lower.rfind(kContentType, 0) == 0) {
        state.content_type = AsciiLower(TrimHeaderValue(line.substr(kContentType.size())));
        // The match is on a substring, so "text/event-stream; charset=utf-8" also counts as a
        // stream.
        state.streaming = state.content_type.find("text/event-stream") != std::string::npos;
    } else if (lower.rfind(kSessionId, 0) == 0) {
        state.session_id = std::string(TrimHeaderValue(line.substr(kSessionId.size())));
    } else if (lower.rfind(kContentLength, 0) == 0) {
        const std::string_view value = TrimHeaderValue(line.substr(kContentLength.size()));
        long long length = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        // Only a complete non-negative decimal is accepted. A value such as "12abc" or "-1" leaves
        // the previous value, which the status line has reset to -1 (unknown).
        if (error == std::errc() && end == value.data() + value.size() && length >= 0) state.declared_length = length;
    }
    // Returning anything other than the full count would make curl abort the transfer.
    return total;
}

// curl runs this after the connection is set up and just before the request is sent. From then on
// a resend could repeat a request the server already got, and may_retry in perform checks exactly
// that.
int OnRequestReady(void* clientp, char*, char*, int, int) {
    static_cast<MCPResponseState*>(clientp)->request_sent = true;
    return CURL_PREREQFUNC_OK;
}

// Each attempt of PerformCurlWithRetry starts from an empty state, so a retry never appends to the
// bytes or session id of a failed attempt. The progress callback is kept, because make_request
// sets it only once.
void ResetForAttempt(MCPResponseState& state) {
    state.body.clear();
    state.content_type.clear();
    state.streaming = false;
    state.done = false;
    state.reply = nullptr;
    state.pending.clear();
    state.event_data.clear();
    state.session_id.clear();
    state.request_sent = false;
    state.too_large = false;
    state.declared_length = -1;
    state.attempt_start = std::chrono::steady_clock::now();
}

// The event just read: the reply, a progress notification or nothing.
void ExtractRpcResult(MCPResponseState& state, const Logger& logger) {
    // A blank line with no data before it, and any event after the reply, is dropped.
    if (state.event_data.empty() || state.done) {
        state.event_data.clear();
        return;
    }
    // A server's text that is not UTF-8, or half a character escaped, is
    // decoded rather than losing the whole event.
    json value = ParsePeerJsonOrDiscarded(std::move(state.event_data));
    state.event_data.clear();
    if (value.is_discarded()) return;  // not JSON: dropped
    // A JSON-RPC reply is recognised by a result or error member. Anything else, such as a
    // progress notification, is passed whole to the progress callback.
    if (value.is_object() && (value.contains("result") || value.contains("error"))) {
        state.reply = std::move(value);
        state.done = true;
        return;
    }
    // Exceptions from the callback are logged and swallowed, because this runs inside curl's write
    // callback.
    if (!state.progress) return;
    try {
        state.progress(value);
    } catch (const std::exception& e) {
        if (logger) logger->warn("MCP progress callback error: {}", e.what());
    } catch (...) {
        if (logger) logger->warn("MCP progress callback error: {}", "unknown exception");
    }
}

}  // namespace

// Body callback data: the client parses event streams with its logger.
struct MCPClient::BodyTarget {
    MCPClient* client;
    MCPResponseState* state;
};

// Returning less than total makes curl stop with CURLE_WRITE_ERROR. read_reply accepts that code
// as success when state.done is set.
size_t MCPClient::on_body(char* data, size_t size, size_t count, void* userdata) {
    auto& target = *static_cast<BodyTarget*>(userdata);
    MCPResponseState& state = *target.state;
    const size_t total = size * count;
    // The stream is only known once Content-Type has arrived; bytes that came before that are
    // replayed in perform.
    if (state.streaming) {
        ReadMCPEventStream(state, data, total, false, target.client->logger_);
        // Accepting nothing ends the transfer: the reply is in, and a server
        // may hold the stream open for as long as it likes.
        if (state.done || state.too_large) return 0;
        return total;
    }
    // A reply that declares more than the limit is refused before its bytes
    // are read, rather than after a transfer that would be thrown away.
    const bool declared_too_large =
        state.declared_length >= 0 && static_cast<unsigned long long>(state.declared_length) > kMCPMaxReplyBytes;
    // Without a Content-Length only the running size is checked: the chunk that would push the
    // body past the limit is refused whole.
    if (declared_too_large || state.body.size() + total > kMCPMaxReplyBytes) {
        state.too_large = true;
        return 0;
    }
    state.body.append(data, total);
    return total;
}

MCPClient::MCPClient(std::string url, std::string auth_token, int timeout_seconds, Logger logger)
    : url_(std::move(url)),
      auth_token_(std::move(auth_token)),
      timeout_seconds_(timeout_seconds > 0 ? timeout_seconds : kDefaultTimeoutSeconds),
      logger_(std::move(logger)) {
    // The token is pasted into a header line, where a CR or LF would end that header and start
    // another.
    if (auth_token_.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        throw std::invalid_argument("MCP bearer token contains CR, LF or NUL");
    }
    if (!logger_) return;
    const std::string shown = RedactUrl(url_);
    if (auth_token_.empty()) {
        logger_->info("MCPClient initialized with server: {}", shown);
        return;
    }
    logger_->info("MCPClient initialized with server: {} (with Bearer authentication)", shown);
    // Warns only when a token is set and the scheme is http to a host that is not loopback; https
    // and local servers draw nothing.
    if (IsRemotePlainHttp(url_)) {
        logger_->warn("MCP server {} is reached over plain http: its bearer token travels unencrypted",
                      shown);
    }
}

std::vector<MCPToolInfo> MCPClient::ListTools(const MCPCancelCallback& is_cancelled) {
    const json request = {{"jsonrpc", "2.0"}, {"method", "tools/list"}, {"id", next_request_id()}};
    // Failures propagate as exceptions here, unlike CallTool, and a tools/list request may be
    // resent after it reached the server.
    return ReadMCPToolList(make_request(request, {}, is_cancelled));
}

MCPCallResult MCPClient::CallTool(const std::string& name, const json& arguments,
                                  const MCPProgressCallback& progress,
                                  const MCPCancelCallback& is_cancelled) {
    // CallTool returns std::exception failures as a null result with error text instead of
    // throwing them.
    MCPCallResult out;
    try {
        const int32_t id = next_request_id();
        json params = {{"name", name}, {"arguments", arguments}};
        // Servers send progress only for requests that carry a progress token.
        if (progress) params["_meta"] = {{"progressToken", id}};
        const json request = {{"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", std::move(params)}, {"id", id}};
        return ReadMCPCallReply(make_request(request, progress, is_cancelled));
    } catch (const std::exception& e) {
        out.result = nullptr;
        out.error = std::string("Request failed: ") + e.what();
        return out;
    }
}

void ReadMCPEventStream(MCPResponseState& state, const char* data, size_t size, bool final, const Logger& logger) {
    // Complete lines never stay in the buffer, so only the new bytes can hold
    // the next line end.
    const size_t search_from = state.pending.size();
    if (size > 0) state.pending.append(data, size);

    auto handle_line = [&state, &logger](std::string_view line) {
        // Accepts CRLF line endings as well as LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A blank line ends an event: the data lines gathered since the last one are parsed as one
        // JSON value.
        if (line.empty()) {
            ExtractRpcResult(state, logger);
            return;
        }
        constexpr std::string_view kData = "data:";
        if (line.substr(0, kData.size()) != kData) return;  // event, id, retry, comments
        line.remove_prefix(kData.size());
        // One space after the colon is dropped. Several data lines are joined with a newline, so
        // "data: {\"a\":" followed by "data: 1}" gives "{\"a\":\n1}", which parses.
        if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (!state.event_data.empty()) state.event_data.push_back('\n');
        state.event_data.append(line);
    };

    size_t start = 0;
    size_t end = state.pending.find('\n', search_from);
    // Stops at the line that completes the reply; whatever follows in the buffer is discarded just
    // below.
    while (end != std::string::npos && !state.done) {
        handle_line(std::string_view(state.pending).substr(start, end - start));
        start = end + 1;
        end = state.pending.find('\n', start);
    }
    if (state.done) {
        state.pending.clear();
        return;
    }
    // Keeps only the unfinished tail after the last newline.
    state.pending.erase(0, start);

    // At the end of the transfer an unterminated last line is processed, and the pending event is
    // handled as if a blank line had followed. This covers servers that close the stream without a
    // final blank line.
    if (final) {
        if (!state.pending.empty()) handle_line(state.pending);
        state.pending.clear();
        ExtractRpcResult(state, logger);
        return;
    }
    // Limits both the unfinished line and the event being assembled; on_body then returns 0, which
    // ends the transfer.
    if (state.pending.size() > kMCPMaxReplyBytes || state.event_data.size() > kMCPMaxReplyBytes) {
        state.too_large = true;
    }
}

// Missing or misshapen outer parts give an empty list. An entry without a name gets an empty name,
// and inputSchema is preferred over parameters, with {} when neither is present.
std::vector<MCPToolInfo> ReadMCPToolList(const json& reply) {
    std::vector<MCPToolInfo> tools;
    if (!reply.is_object()) return tools;
    const auto result = reply.find("result");
    if (result == reply.end() || !result->is_object()) return tools;
    const auto listed = result->find("tools");
    if (listed == result->end()) return tools;
    for (const json& entry : *listed) {
        MCPToolInfo info;
        info.name = entry.value("name", std::string());
        info.description = entry.value("description", std::string());
        if (const auto schema = entry.find("inputSchema"); schema != entry.end()) {
            info.input_schema = *schema;
        } else if (const auto parameters = entry.find("parameters"); parameters != entry.end()) {
            info.input_schema = *parameters;
        } else {
            info.input_schema = json::object();
        }
        tools.push_back(std::move(info));
    }
    return tools;
}

// result wins when both result and error are present. An error without a message gives "Unknown
// error", and a non-object reply leaves both fields empty.
MCPCallResult ReadMCPCallReply(json reply) {
    MCPCallResult out;
    if (!reply.is_object()) return out;
    if (const auto result = reply.find("result"); result != reply.end()) {
        out.result = std::move(*result);
        return out;
    }
    if (const auto error = reply.find("error"); error != reply.end()) {
        out.error = error->value("message", std::string("Unknown error"));
    }
    return out;
}

int32_t MCPClient::next_request_id() {
    // Ids start at 1; 0 is the handshake's.
    return next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
}

json MCPClient::make_request(const json& request, const MCPProgressCallback& progress,
                             const MCPCancelCallback& is_cancelled) {
    // A tool may have side effects: once its request went out it is never sent again.
    const bool may_resend = request.value("method", std::string()) != "tools/call";
    const std::string body = DumpJson(request);
    // The loop runs at most twice, since the continue happens only on the first pass.
    for (bool first = true;; first = false) {
        const Session session = ensure_session(is_cancelled);
        MCPResponseState state;
        state.progress = progress;
        const Transfer transfer = perform(body, session, state, is_cancelled, may_resend);
        // Applies only when a session id was sent, so a server without sessions that answers 404
        // gets no second try. Other statuses are not examined here: read_reply works from the
        // transport code alone.
        if (first && !session.id.empty() && transfer.code == CURLE_OK && transfer.status == 404) {
            // The server no longer knows the session: a new one, then this request once more.
            if (logger_) logger_->info("MCP session at {} expired; initializing again", RedactUrl(url_));
            // Clears the session only if its id still matches, so another thread's newer session
            // is not thrown away.
            expire_session(session.id);
            continue;
        }
        return read_reply(state, transfer.code);
    }
}

MCPClient::Transfer MCPClient::perform(const std::string& body, const Session& session,
                                       MCPResponseState& state, const MCPCancelCallback& is_cancelled,
                                       bool resend_after_send) {
    HeaderList headers;
    AppendHeader(headers, "Content-Type: application/json");
    AppendHeader(headers, "Accept: application/json, text/event-stream");
    if (!auth_token_.empty()) AppendHeader(headers, "Authorization: Bearer " + auth_token_);
    if (!session.id.empty()) AppendHeader(headers, "Mcp-Session-Id: " + session.id);
    if (!session.protocol_version.empty()) {
        AppendHeader(headers, "MCP-Protocol-Version: " + session.protocol_version);
    }

    // At most three attempts, with delays based on 1000 ms.
    CurlRetryPolicy policy;
    policy.max_attempts = 3;
    policy.base_delay_ms = 1000;
    policy.label = "MCP request";
    policy.logger = logger_;
    policy.is_cancelled = is_cancelled;
    if (!resend_after_send) {
        // Only failures before the request left (resolve, connect) are retried;
        // a transfer that ran out of time may have reached the server.
        policy.may_retry = [&state, limit = std::chrono::seconds(timeout_seconds_)] {
            return !state.request_sent && std::chrono::steady_clock::now() - state.attempt_start < limit;
        };
    }

    // Callbacks point into this stack frame only while PerformCurlWithRetry runs.
    // CURLOPT_POSTFIELDS does not copy, so body must stay alive until then, and it does because it
    // is the caller's string.
    BodyTarget target{this, &state};
    CurlPerformResult result = PerformCurlWithRetry(policy, [&](CurlHandle& handle, int) {
        ResetForAttempt(state);
        CURL* h = handle.get();
        curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &MCPClient::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &OnRequestReady);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &state);
        // Bounds the whole transfer, including a stream the server keeps open.
        curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds_));
    });

    // When OnHeader recorded no Content-Type, curl's own view is used. If it shows a stream, body
    // bytes already buffered as plain JSON are replayed through the event parser.
    if (state.content_type.empty()) {
        char* reported = nullptr;
        if (curl_easy_getinfo(result.handle.get(), CURLINFO_CONTENT_TYPE, &reported) == CURLE_OK &&
            reported != nullptr) {
            state.content_type = AsciiLower(reported);
            state.streaming = state.content_type.find("text/event-stream") != std::string::npos;
            if (state.streaming && !state.body.empty()) {
                // Buffered before the stream was recognised.
                std::string buffered = std::move(state.body);
                state.body.clear();
                ReadMCPEventStream(state, buffered.data(), buffered.size(), false, logger_);
            }
        }
    }
    return Transfer{result.code, result.handle.ResponseCode()};
}

json MCPClient::read_reply(MCPResponseState& state, int code) {
    if (state.too_large) {
        throw std::runtime_error("Request failed: reply larger than " +
                                 std::to_string(kMCPMaxReplyBytes >> 20) + " MiB");
    }
    // CURLE_WRITE_ERROR together with done is the early stop made by on_body, not a failure.
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && state.done)) {
        if (!state.streaming) {
            try {
                return ParsePeerJson(std::move(state.body));
            } catch (const json::exception& e) {
                // Names the server, never the reply's bytes (which may hold anything).
                throw std::runtime_error("the reply of MCP server " + RedactUrl(url_) +
                                         " is not JSON: " + JsonErrorText(e));
            }
        }
        // The stream ended without a reply, so the last partial event is flushed before giving up.
        if (!state.done) ReadMCPEventStream(state, nullptr, 0, true, logger_);
        if (!state.done) {
            throw std::runtime_error(std::string("Request failed: ") +
                                     curl_easy_strerror(static_cast<CURLcode>(code)));
        }
        return std::move(state.reply);
    }
    // Cancellation is logged at info level and given its own message instead of the generic
    // transport text.
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        if (logger_) logger_->info("MCP request cancelled by caller");
        throw std::runtime_error("MCP request cancelled by caller");
    }
    throw std::runtime_error(std::string("Request failed: ") +
                             curl_easy_strerror(static_cast<CURLcode>(code)));
}

// Double-checked: the fast path only takes session_mutex_. handshake_mutex_ makes concurrent first
// callers share one handshake, and the second check returns the session that finished while a
// caller waited. session_mutex_ is not held during network traffic.
MCPClient::Session MCPClient::ensure_session(const MCPCancelCallback& is_cancelled) {
    {
        std::lock_guard<std::mutex> lock(session_mutex_);
        if (initialized_) return session_;
    }
    std::lock_guard<std::mutex> one_at_a_time(handshake_mutex_);
    {
        std::lock_guard<std::mutex> lock(session_mutex_);
        if (initialized_) return session_;
    }
    Session fresh = handshake(is_cancelled);
    std::lock_guard<std::mutex> lock(session_mutex_);
    session_ = fresh;
    initialized_ = true;
    return fresh;
}

void MCPClient::expire_session(const std::string& stale_id) {
    std::lock_guard<std::mutex> lock(session_mutex_);
    if (initialized_ && session_.id == stale_id) initialized_ = false;
}

// Uses id 0 and sends no session headers. A transport failure throws. A reply that is not JSON, or
// has no object result, gives an empty session, for servers that need no handshake. A proper reply
// yields the protocol version and the session id.
MCPClient::Session MCPClient::handshake(const MCPCancelCallback& is_cancelled) {
    const json initialize = {
        {"jsonrpc", "2.0"},
        {"id", 0},
        {"method", "initialize"},
        {"params",
         {{"protocolVersion", kProtocolVersion},
          {"capabilities", json::object()},
          {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}}}};
    MCPResponseState state;
    const Transfer transfer = perform(DumpJson(initialize), Session{}, state, is_cancelled, true);

    Session session;
    json reply;
    const bool completed =
        !state.too_large && (transfer.code == CURLE_OK || (transfer.code == CURLE_WRITE_ERROR && state.done));
    // read_reply throws for every incomplete state (oversize, transport error, or a cut without a
    // reply), so execution goes on only after a completed transfer.
    if (!completed) {
        read_reply(state, transfer.code);  // throws the transport failure
    }
    try {
        // At this point only problems with the reply's content can throw.
        reply = read_reply(state, transfer.code);
    } catch (const std::exception& e) {
        // The server answered, but not with a handshake: one that needs none.
        if (logger_) {
            logger_->debug("MCP server {} gave no initialize result: {}", RedactUrl(url_), EscapedForLog(e.what()));
        }
        return session;
    }
    const json* result = nullptr;
    if (reply.is_object()) {
        const auto found = reply.find("result");
        if (found != reply.end() && found->is_object()) result = &*found;
    }
    if (result == nullptr) {
        if (logger_) logger_->debug("MCP server {} declined initialize; going on without a session", RedactUrl(url_));
        return session;
    }
    if (const auto version = result->find("protocolVersion");
        version != result->end() && version->is_string() && IsVisibleAscii(version->get<std::string>())) {
        session.protocol_version = version->get<std::string>();
    }
    if (!state.session_id.empty()) {
        if (!IsVisibleAscii(state.session_id)) {
            throw std::runtime_error("Request failed: the server sent an invalid Mcp-Session-Id");
        }
        session.id = state.session_id;
    }

    // A notification carries no id. Its answer body is ignored; only a transport failure or an
    // oversize reply aborts the handshake.
    const json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    MCPResponseState ack;
    const Transfer sent = perform(DumpJson(initialized), session, ack, is_cancelled, true);
    if (sent.code != CURLE_OK || ack.too_large) read_reply(ack, sent.code);  // throws
    if (logger_) {
        logger_->debug("MCP server {} initialized (protocol {}, {})", RedactUrl(url_),
                       session.protocol_version.empty() ? "unspecified" : session.protocol_version,
                       session.id.empty() ? "no session" : "session");
    }
    return session;
}

}  // namespace orvex
