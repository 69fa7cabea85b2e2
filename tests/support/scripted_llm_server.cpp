/*
 * Serves scripted HTTP replies on loopback for tests. One acceptor thread polls the listening
 * socket and a wake pipe, and starts one thread per connection. Each connection thread reads one
 * request, records it, takes the next queued reply or the fallback, and writes that reply piece by
 * piece. The queue, recorded requests, threads, open sockets, stopping_ and stall_generation_ are
 * guarded by mutex_, and changed_ wakes waiters on new requests, on stop and on stall release.
 * Stop sets stopping_, shuts down open sockets, writes to the pipe to end the acceptor, and joins
 * every thread before closing descriptors.
 */
#include "support/scripted_llm_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvex::test {

namespace {

using json = nlohmann::json;

// A head still lacking its blank line past kMaxHead bytes, or a Content-Length above kMaxBody,
// ends the connection without an answer.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 256 * 1024 * 1024;
// The whole time read_request waits for one complete request.
constexpr auto kReadTimeout = std::chrono::seconds(30);

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast to unsigned char keeps tolower defined for bytes above 127.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Trim(std::string_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return std::string(text.substr(begin, end - begin));
}

// Gives only the text of the status line; any status not listed gets the generic "Status".
const char* ReasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Status";
    }
}

bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, so the loop drops what was sent and retries.
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the call fails instead and the
        // function returns false.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Decodes a chunked request body held whole in `raw`; false when incomplete.
bool DecodeChunked(const std::string& raw, std::string& out) {
    out.clear();
    size_t pos = 0;
    for (;;) {
        const size_t line_end = raw.find("\r\n", pos);
        if (line_end == std::string::npos) return false;
        // stoul throws on a size line that is not hex, and serve catches it and drops the request.
        // Example: "1a" gives 26 bytes.
        const size_t size = std::stoul(raw.substr(pos, line_end - pos), nullptr, 16);
        pos = line_end + 2;
        // Size 0 is the last chunk. The body counts as complete only once a CRLF follows the
        // zero-size line.
        if (size == 0) return raw.find("\r\n", pos) != std::string::npos;
        // The chunk data and its trailing CRLF must both be present. Example:
        // "5\r\nhello\r\n0\r\n\r\n" gives pos 3 and size 5, so it needs 10 bytes; it appends
        // "hello", moves pos to 10, then finds the zero line and a CRLF at 13.
        if (raw.size() < pos + size + 2) return false;
        out.append(raw, pos, size);
        pos += size + 2;
    }
}

}  // namespace

// ---- RecordedRequest ------------------------------------------------------

std::string RecordedRequest::Header(std::string_view name) const {
    // A linear search; duplicate names return the first value.
    for (const auto& [key, value] : headers) {
        if (EqualsIgnoreCase(key, name)) return value;
    }
    return std::string();
}

bool RecordedRequest::HasHeader(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return EqualsIgnoreCase(header.first, name); });
}

std::vector<std::string> RecordedRequest::HeaderNames() const {
    std::vector<std::string> names;
    for (const auto& header : headers) names.push_back(header.first);
    return names;
}

// ---- ScriptedReply --------------------------------------------------------

ScriptedReply ScriptedReply::Json(const json& body, int status) {
    ScriptedReply reply;
    reply.status = status;
    // dump gives compact JSON, and the whole body goes out as one write.
    reply.writes.push_back(body.dump());
    return reply;
}

ScriptedReply ScriptedReply::Error(int status, std::string body,
                                   std::optional<std::string> retry_after) {
    ScriptedReply reply;
    reply.status = status;
    reply.writes.push_back(std::move(body));
    // The value is sent as given, e.g. "7".
    if (retry_after) reply.headers.emplace_back("Retry-After", *retry_after);
    return reply;
}

ScriptedReply ScriptedReply::Sse(std::vector<std::string> writes) {
    ScriptedReply reply;
    reply.content_type = "text/event-stream";
    reply.chunked = true;
    // Status stays 200; the content type and chunking are what make this a stream.
    reply.writes = std::move(writes);
    return reply;
}

ScriptedReply ScriptedReply::Stream(const std::vector<json>& chunks, bool done) {
    std::vector<std::string> writes;
    writes.reserve(chunks.size() + 1);
    for (const json& chunk : chunks) writes.push_back("data: " + chunk.dump() + "\n\n");
    // With done false the stream ends without the [DONE] marker.
    if (done) writes.push_back("data: [DONE]\n\n");
    return Sse(std::move(writes));
}

// Each builder returns *this so calls chain, e.g.
// Stream(...).WithPause(...).EndWith(ReplyEnd::Close).
ScriptedReply& ScriptedReply::WithHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

ScriptedReply& ScriptedReply::WithPause(std::chrono::milliseconds between_writes) {
    pause = between_writes;
    return *this;
}

ScriptedReply& ScriptedReply::WithDelay(std::chrono::milliseconds before_head) {
    delay = before_head;
    return *this;
}

ScriptedReply& ScriptedReply::EndWith(ReplyEnd how) {
    end = how;
    return *this;
}

// ---- chat builders --------------------------------------------------------

namespace chat {

namespace {
// Every chunk gets the same id, created time and model; finish_reason is null except in
// FinishChunk.
json ChunkWith(json delta, json finish_reason) {
    return json{{"id", "chatcmpl-scripted"},
                {"object", "chat.completion.chunk"},
                {"created", 1700000000},
                {"model", "scripted-model"},
                {"choices", json::array({json{{"index", 0},
                                              {"delta", std::move(delta)},
                                              {"finish_reason", std::move(finish_reason)}}})}};
}
}  // namespace

json TextChunk(const std::string& text) { return ChunkWith({{"content", text}}, nullptr); }

json ReasoningChunk(const std::string& text) {
    return ChunkWith({{"reasoning_content", text}}, nullptr);
}

json ToolCallChunk(int index, const std::string& id, const std::string& name,
                   const std::string& arguments_piece) {
    json call = {{"index", index}};
    json function = {{"arguments", arguments_piece}};
    // Only a call's first piece carries id and type; later pieces with an empty id add only
    // argument text at the same index.
    if (!id.empty()) {
        call["id"] = id;
        call["type"] = "function";
    }
    if (!name.empty()) function["name"] = name;
    call["function"] = std::move(function);
    return ChunkWith({{"tool_calls", json::array({call})}}, nullptr);
}

// An empty delta carrying only the reason, e.g. "stop" or "tool_calls".
json FinishChunk(const std::string& reason) { return ChunkWith(json::object(), reason); }

json WithRole(json chunk) {
    // Sets the role in the delta of choice 0 and leaves the rest of the chunk as it was.
    chunk["choices"][0]["delta"]["role"] = "assistant";
    return chunk;
}

json UsageChunk(int prompt, int completion, int total, int cached) {
    // Choices is empty, and cached tokens go under prompt_tokens_details.
    return json{{"id", "chatcmpl-scripted"},
                {"object", "chat.completion.chunk"},
                {"created", 1700000000},
                {"model", "scripted-model"},
                {"choices", json::array()},
                {"usage",
                 {{"prompt_tokens", prompt},
                  {"completion_tokens", completion},
                  {"total_tokens", total},
                  {"prompt_tokens_details", {{"cached_tokens", cached}}}}}};
}

ScriptedReply StreamText(const std::string& text, int prompt_tokens, int completion_tokens) {
    // The total is the sum: the defaults 10 and 5 give 15. Stream appends [DONE].
    return ScriptedReply::Stream({WithRole(TextChunk(text)), FinishChunk("stop"),
                                  UsageChunk(prompt_tokens, completion_tokens,
                                             prompt_tokens + completion_tokens)});
}

ScriptedReply StreamToolCalls(const std::vector<ScriptedToolCall>& calls, const std::string& text) {
    std::vector<json> chunks;
    if (!text.empty()) chunks.push_back(TextChunk(text));
    for (size_t i = 0; i < calls.size(); ++i) {
        // Each call goes out whole in one chunk. Its index is its position in calls, and its
        // arguments are the dumped JSON text, e.g. {"path":"a"}.
        chunks.push_back(ToolCallChunk(static_cast<int>(i), calls[i].id, calls[i].name,
                                       calls[i].arguments.dump()));
    }
    // The role goes on the first chunk, whether text or the first call. With no text and no calls,
    // only the finish and usage chunks are sent, and neither carries the role.
    if (!chunks.empty()) chunks.front() = WithRole(chunks.front());
    chunks.push_back(FinishChunk("tool_calls"));
    // Usage here is fixed at 10 prompt, 5 completion and 15 total tokens.
    chunks.push_back(UsageChunk(10, 5, 15));
    return ScriptedReply::Stream(chunks);
}

json Completion(const std::string& text, const std::vector<ScriptedToolCall>& calls,
                const std::string& finish_reason, int prompt_tokens, int completion_tokens) {
    json message = {{"role", "assistant"}, {"content", text}};
    // tool_calls is added only when there are calls, with the arguments serialized to a string.
    if (!calls.empty()) {
        json list = json::array();
        for (const ScriptedToolCall& call : calls) {
            list.push_back({{"id", call.id},
                            {"type", "function"},
                            {"function", {{"name", call.name}, {"arguments", call.arguments.dump()}}}});
        }
        message["tool_calls"] = std::move(list);
    }
    return json{{"id", "chatcmpl-scripted"},
                {"object", "chat.completion"},
                {"created", 1700000000},
                {"model", "scripted-model"},
                {"choices", json::array({json{{"index", 0},
                                              {"message", std::move(message)},
                                              {"finish_reason", finish_reason}}})},
                {"usage",
                 {{"prompt_tokens", prompt_tokens},
                  {"completion_tokens", completion_tokens},
                  {"total_tokens", prompt_tokens + completion_tokens}}}};
}

}  // namespace chat

// ---- ScriptedLlmServer ----------------------------------------------------

ScriptedLlmServer::ScriptedLlmServer() {
    // The fallback is set before the acceptor starts, so a request that finds the queue empty
    // still gets a reply.
    fallback_ = ScriptedReply::Error(
        500, R"({"error":{"message":"scripted server: no reply queued"}})");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("scripted server: socket failed");
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads the chosen one back into
    // address.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd_, 128) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // errno is saved before close can overwrite it.
        const std::string reason = std::strerror(errno);
        ::close(listen_fd_);
        throw std::runtime_error("scripted server: cannot listen: " + reason);
    }
    port_ = ntohs(address.sin_port);
    // The acceptor starts last, once every descriptor it polls exists.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedLlmServer::~ScriptedLlmServer() { Stop(); }

std::string ScriptedLlmServer::BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

void ScriptedLlmServer::Enqueue(ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replies are taken first in, first out, one per request, in the order connections finish
    // reading.
    replies_.push_back(std::move(reply));
}

void ScriptedLlmServer::SetFallback(ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::move(reply);
}

size_t ScriptedLlmServer::PendingReplies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_.size();
}

std::vector<RecordedRequest> ScriptedLlmServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t ScriptedLlmServer::RequestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

bool ScriptedLlmServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // serve notifies changed_ after each recorded request. The result is false if the timeout
    // passes with fewer requests recorded.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void ScriptedLlmServer::ReleaseStalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Bumping the generation wakes every reply stalled on the old value; a reply that stalls later
    // waits for the next bump.
    ++stall_generation_;
    changed_.notify_all();
}

void ScriptedLlmServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A later call returns here once the acceptor has been joined, so the destructor after an
        // explicit Stop does nothing more.
        if (stopping_ && !acceptor_.joinable()) return;
        stopping_ = true;
        changed_.notify_all();
        // shutdown rather than close wakes threads blocked in poll or recv, while each serve still
        // owns and closes its own fd.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // One byte on the pipe makes the acceptor's poll return; the pipe is non-blocking, so this
    // write never waits.
    if (wake_fds_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_fds_[1], &byte, 1);
    }
    // The acceptor is joined before connections_ is taken, so no thread can be added after the
    // swap.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections.swap(connections_);
    }
    for (std::thread& connection : connections) connection.join();
    // Descriptors are closed only after every thread using them has ended, and set to -1 so a
    // second Stop skips them.
    for (int* fd : {&listen_fd_, &wake_fds_[0], &wake_fds_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void ScriptedLlmServer::accept_loop() {
    for (;;) {
        // With a timeout of -1, poll waits until the listening socket or the pipe has an event.
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the pipe ends the loop.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is retried on the next poll.
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::lock_guard<std::mutex> lock(mutex_);
        // A connection accepted after Stop began is closed without an answer.
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

bool ScriptedLlmServer::wait_or_stop(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    // True when the whole duration passed; false as soon as stopping_ is set, so pauses and delays
    // end early on Stop.
    return !changed_.wait_for(lock, duration, [&] { return stopping_; });
}

bool ScriptedLlmServer::read_request(int fd, RecordedRequest& request) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
    size_t head_end = std::string::npos;
    size_t body_needed = 0;
    bool chunked = false;
    char buffer[16384];
    for (;;) {
        // The head is parsed once, when the blank line first appears; later passes only check the
        // body.
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                request.head = data.substr(0, head_end);
                const size_t line_end = request.head.find("\r\n");
                const std::string first = request.head.substr(0, line_end);
                const size_t sp1 = first.find(' ');
                // For "POST /v1/chat/completions HTTP/1.1", sp1 is 4 and sp2 is 25, giving method
                // "POST" and target "/v1/chat/completions".
                const size_t sp2 = first.find(' ', sp1 + 1);
                if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
                request.method = first.substr(0, sp1);
                request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
                size_t pos = line_end == std::string::npos ? request.head.size() : line_end + 2;
                while (pos < request.head.size()) {
                    size_t end = request.head.find("\r\n", pos);
                    if (end == std::string::npos) end = request.head.size();
                    const std::string line = request.head.substr(pos, end - pos);
                    pos = end + 2;
                    const size_t colon = line.find(':');
                    // Lines without a colon are skipped. Names are kept as sent, and values are
                    // trimmed of spaces and tabs.
                    if (colon == std::string::npos) continue;
                    request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
                }
                // Answering Expect: 100-continue at once lets a client that waits for it send the
                // body.
                if (EqualsIgnoreCase(request.Header("Expect"), "100-continue") &&
                    !SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
                    return false;
                }
                chunked = EqualsIgnoreCase(request.Header("Transfer-Encoding"), "chunked");
                const std::string length = request.Header("Content-Length");
                // stoul throws on a value that is not a number, which ends in serve's catch. With
                // no Content-Length and no chunking, the body is empty.
                body_needed = length.empty() ? 0 : std::stoul(length);
                if (body_needed > kMaxBody) return false;
            } else if (data.size() > kMaxHead) {
                return false;
            }
        }
        if (head_end != std::string::npos) {
            // The body is copied out again from everything after the blank line on each pass, so
            // chunked decoding starts over each time.
            const std::string raw = data.substr(head_end + 4);
            if (chunked) {
                if (DecodeChunked(raw, request.body)) return true;
            } else if (raw.size() >= body_needed) {
                // Bytes beyond Content-Length are dropped.
                request.body = raw.substr(0, body_needed);
                return true;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        // Each poll waits at most 200 ms, so stopping_ is seen soon even when no data arrives.
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return false;
        }
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        // Zero means the client closed before the request was complete.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
}

void ScriptedLlmServer::send_reply(int fd, const ScriptedReply& reply) {
    // A Stop during the delay means nothing is sent at all.
    if (reply.delay.count() > 0 && !wait_or_stop(reply.delay)) return;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       ReasonPhrase(reply.status) + "\r\n";
    head += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (reply.end == ReplyEnd::Complete) {
        size_t total = 0;
        for (const std::string& piece : reply.writes) total += piece.size();
        head += "Content-Length: " + std::to_string(total) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!SendAll(fd, head)) return;
    for (const std::string& piece : reply.writes) {
        // The pause also comes before the first write.
        if (reply.pause.count() > 0 && !wait_or_stop(reply.pause)) return;
        if (piece.empty()) continue;  // an empty chunk would end the body
        if (reply.chunked) {
            char size[32];
            // The chunk size is written in hex: a 26-byte piece is framed as "1a\r\n", the piece,
            // then "\r\n".
            std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
            if (!SendAll(fd, std::string(size) + piece + "\r\n")) return;
        } else if (!SendAll(fd, piece)) {
            return;
        }
    }
    switch (reply.end) {
        case ReplyEnd::Complete:
            if (reply.chunked) SendAll(fd, "0\r\n\r\n");
            break;
        case ReplyEnd::Close: break;
        case ReplyEnd::Reset: {
            // Linger on with a zero timeout makes the close in serve send RST instead of FIN.
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
            break;
        }
        case ReplyEnd::Stall: {
            std::unique_lock<std::mutex> lock(mutex_);
            // The generation is read under the lock, so only a ReleaseStalls after this point
            // releases the reply; the wait also ends on Stop.
            const unsigned generation = stall_generation_;
            changed_.wait(lock, [&] { return stopping_ || stall_generation_ != generation; });
            break;
        }
    }
}

void ScriptedLlmServer::serve(int fd) {
    RecordedRequest request;
    bool complete = false;
    try {
        // Exceptions come from stoul on a bad chunk size or Content-Length.
        complete = read_request(fd, request);
    } catch (const std::exception&) {
        complete = false;  // a malformed request gets no answer
    }
    if (complete) {
        ScriptedReply reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The request is recorded and notified before the reply goes out, so WaitForRequests
            // can return while the reply is still being sent.
            requests_.push_back(request);
            if (!replies_.empty()) {
                reply = std::move(replies_.front());
                replies_.pop_front();
            } else {
                // Copied, not moved, so the fallback stays in place for later requests.
                reply = fallback_;
            }
            changed_.notify_all();
        }
        // Sent outside the lock, so delays, pauses and stalls block only this connection.
        send_reply(fd, reply);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The fd is removed under the lock before it is closed, so Stop never shuts down a number that
    // is already closed and may have been reused.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

}  // namespace orvex::test
