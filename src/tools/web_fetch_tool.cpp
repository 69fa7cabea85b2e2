/*
 * Fetches one public HTTP(S) page for the WebFetch tool and returns it as readable text in JSON.
 * web_fetch parses the url with parse_fetch_url. For each hop it resolves the host through
 * resolve_public_addresses, which refuses blocked addresses, then sends one GET through exchange,
 * pinned to those addresses. It follows redirects through resolve_location, up to kMaxRedirects.
 * One RequestWatch spans all hops, so the deadline and cancellation cover the whole call, and
 * exchange gives the watch each socket the HTTP library opens. The body is converted by content
 * type, made valid UTF-8, capped, and returned with its content type and the url the model gave.
 */
#include "tools/web_fetch_tool.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "core/text_encoding.h"
#include "platform/file.h"
#include "platform/net_address.h"
#include "platform/sigpipe.h"
#include "tools/html_to_text.h"
#include "tools/tool_params.h"

namespace orvex {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// hop counts from 0 and the loop fails when hop equals this while the reply is still a redirect,
// so at most 10 redirects are followed, 11 requests in all.
constexpr int kMaxRedirects = 10;
// Used when maxChars is absent; it matches the "default 50000" in the tool's schema.
constexpr int kDefaultMaxChars = 50000;

// Sent as User-Agent, together with kAccept and kAcceptLanguage, on every request of every hop.
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/122.0.0.0 Safari/537.36";
constexpr const char* kAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
constexpr const char* kAcceptLanguage = "en-US,en;q=0.9";

// Used for every connection-level failure, on any hop: unparseable url, no usable address, no
// response, too many redirects or a bad redirect target. It always names the authority of the url
// the model gave.
[[noreturn]] void fail_connection(const std::string& authority) {
    throw std::runtime_error("web_fetch: connection to " + authority + " failed");
}

// Only A-Z are changed, whatever the locale; bytes above 0x7F pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// UTF-8 continuation bytes have the bit form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A cut at `n` bytes moved back so that it does not split a UTF-8 character.
size_t character_boundary(const std::string& text, size_t n) {
    if (n >= text.size()) return text.size();
    // Steps back at most three bytes, the most a UTF-8 character carries after its lead byte.
    // Example: "aé" is 61 C3 A9; a cut at 2 lands on A9, moves to 1 and keeps only "a".
    for (int i = 0; i < 3 && n > 0 && is_continuation(text[n]); ++i) --n;
    return n;
}

// Escapes what may not appear raw in a request line (controls, blanks,
// non-ASCII and a few delimiters); existing %XX escapes are kept.
std::string encode_target(std::string_view target) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    for (char ch : target) {
        const auto c = static_cast<unsigned char>(ch);
        // '%' lies in the raw range and is not listed, so an existing %XX passes through as it is.
        // A space (0x20) becomes %20 and a byte 0xE9 becomes %E9.
        const bool raw = c > 0x20 && c < 0x7F && std::strchr("\"<>\\^`{|}", ch) == nullptr;
        if (raw) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

bool valid_host_text(std::string_view host) {
    if (host.empty()) return false;
    for (char ch : host) {
        const auto c = static_cast<unsigned char>(ch);
        // Refuses controls, space, DEL and delimiters that could change how the authority or
        // request line is read, such as '/', '@', '[' and '%'. Bytes above 0x7F are allowed.
        if (c <= 0x20 || c == 0x7F || std::strchr("\"<>\\^`{|}%/?#@[]", ch) != nullptr) return false;
    }
    return true;
}

bool parse_port(std::string_view text, int& port) {
    // At most five digits, so value cannot overflow; "0" and "65536" still fail the range check
    // below.
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

bool is_blocked_ipv4(uint32_t a, bool allow_loopback) {
    const uint32_t top = a >> 24;
    if (top == 127) return !allow_loopback;
    return top == 0                                // "this network", 0.0.0.0
           || top == 10                            // private
           || (a & 0xFFC00000u) == 0x64400000u     // 100.64.0.0/10 CGNAT
           || (a & 0xFFFF0000u) == 0xA9FE0000u     // 169.254.0.0/16 link-local
           || (a & 0xFFF00000u) == 0xAC100000u     // 172.16.0.0/12 private
           || (a & 0xFFFFFF00u) == 0xC0000000u     // 192.0.0.0/24 protocol assignments
           || (a & 0xFFFF0000u) == 0xC0A80000u     // 192.168.0.0/16 private
           || (a & 0xFFFE0000u) == 0xC6120000u     // 198.18.0.0/15 benchmarking
           || top >= 224;                          // multicast, reserved, broadcast
}

uint32_t ipv4_at(const uint8_t* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// `b` points at the 16 address bytes in network order.
bool is_blocked_ipv6(const uint8_t* b, bool allow_loopback) {
    static constexpr uint8_t kZero[16] = {};
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static constexpr uint8_t kNat64Prefix[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b, kZero, 15) == 0) {
        if (b[15] == 0) return true;                 // ::
        if (b[15] == 1) return !allow_loopback;      // ::1
    }
    // Mapped (::ffff:a.b.c.d), compatible (::a.b.c.d) and NAT64 (64:ff9b::a.b.c.d) forms carry an
    // IPv4 address in their last four bytes and are judged as that address.
    if (std::memcmp(b, kMappedPrefix, 12) == 0 || std::memcmp(b, kZero, 12) == 0 ||
        std::memcmp(b, kNat64Prefix, 12) == 0) {
        return is_blocked_ipv4(ipv4_at(b + 12), allow_loopback);
    }
    // 2002::/16 carries its IPv4 address in bytes 2 to 5.
    if (b[0] == 0x20 && b[1] == 0x02) return is_blocked_ipv4(ipv4_at(b + 2), allow_loopback);  // 6to4
    if (b[0] == 0xFF) return true;                             // multicast
    if ((b[0] & 0xFE) == 0xFC) return true;                    // fc00::/7 unique-local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;    // fe80::/10 link-local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;    // fec0::/10 site-local
    return false;
}

// Resolves the host and refuses it when any of its addresses is blocked.
// Returns the addresses as numeric text, in the resolver's order.
std::vector<std::string> resolve_public_addresses(const FetchUrl& url, const WebFetchOptions& options,
                                                  const std::string& first_authority) {
    std::vector<IpAddress> resolved;
    // A failed lookup reads as a connection failure, not as a guard refusal.
    if (!ResolveHost(url.host, resolved) || resolved.empty()) fail_connection(first_authority);
    std::vector<std::string> addresses;
    for (const IpAddress& address : resolved) {
        // Every address is checked, not only the first, because exchange may connect to any of
        // them; one blocked address refuses the whole host.
        if (is_blocked_address(address, options.allow_loopback)) {
            throw std::runtime_error("SSRF guard: blocked host " + url.authority);
        }
        if (address.text.empty()) continue;
        // Duplicates are dropped and the resolver's order is kept, so exchange tries each distinct
        // address once.
        if (std::find(addresses.begin(), addresses.end(), address.text) == addresses.end()) {
            addresses.push_back(address.text);
        }
    }
    if (addresses.empty()) fail_connection(first_authority);
    return addresses;
}

// Ends a request early: a watcher thread looks at the stop callback and the
// deadline every 50 ms and, when either fires, shuts the request's sockets
// down, which wakes the HTTP library out of connect, TLS and reads alike. The
// sockets are watched through duplicates of their descriptors, so a number
// the library has closed and the process reused is never touched.
class RequestWatch {
public:
    // Stays None until the watcher stops the request. run never changes it after that, because it
    // skips its checks once reason_ is set.
    enum class Reason { None, Cancelled, Deadline };

    RequestWatch(std::function<bool()> is_cancelled, Clock::time_point deadline)
        : is_cancelled_(std::move(is_cancelled)), deadline_(deadline), thread_([this] { run(); }) {}

    ~RequestWatch() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the lock so run sees it when it wakes. The thread is joined before the
            // duplicates are closed, so the watcher never shuts a closed descriptor.
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
        for (int fd : sockets_) CloseFd(fd);
    }
    RequestWatch(const RequestWatch&) = delete;
    RequestWatch& operator=(const RequestWatch&) = delete;

    // Runs on the request thread from the library's socket-options hook. If duplicating fails,
    // that socket is not watched and only the library's own timeouts end it.
    void Adopt(int fd) {
        const int copy = DuplicateFd(fd);
        if (copy < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.push_back(copy);
        // A socket opened after the watch stopped is shut at once, so a late connection does not
        // wait out its own timeouts.
        if (reason_ != Reason::None) ShutdownSocket(copy);
    }

    bool Stopped() const { return reason() != Reason::None; }
    Reason reason() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reason_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            // Polls every 50 ms; the destructor's notify_all wakes it early to exit.
            wake_.wait_for(lock, std::chrono::milliseconds(50));
            if (done_ || reason_ != Reason::None) continue;
            Reason why = Reason::None;
            // If the deadline has passed and the callback also reports cancellation, Cancelled
            // wins because it is assigned later.
            if (Clock::now() >= deadline_) why = Reason::Deadline;
            if (is_cancelled_) {
                // The lock is released around the callback so a slow callback does not block Adopt
                // or reason() on the request thread.
                lock.unlock();
                const bool cancelled = is_cancelled_();
                lock.lock();
                if (cancelled) why = Reason::Cancelled;
            }
            if (why == Reason::None) continue;
            reason_ = why;
            for (int fd : sockets_) ShutdownSocket(fd);
        }
    }

    std::function<bool()> is_cancelled_;
    Clock::time_point deadline_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    Reason reason_ = Reason::None;
    std::vector<int> sockets_;
    std::thread thread_;  // last: starts once the rest is ready
};

// status stays 0 until the response head arrives; body_truncated marks a body cut at
// max_body_bytes.
struct HttpReply {
    int status = 0;
    std::string content_type;
    std::string location;
    std::string body;
    bool body_truncated = false;
};

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Splits a duration into the seconds and microseconds the library's timeout setters take; 1500 ms
// gives {1, 500000}.
template <class Duration>
std::pair<time_t, time_t> sec_usec(Duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return {static_cast<time_t>(us / 1000000), static_cast<time_t>(us % 1000000)};
}

std::string host_header(const FetchUrl& url) {
    // After parsing, only IPv6 hosts contain ':', so only they get brackets. The port is added
    // only when it is not the scheme's default: http on 8080 gives "host:8080", https on 443 gives
    // "host".
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    const bool default_port = url.port == (url.https ? 443 : 80);
    return default_port ? host : host + ":" + std::to_string(url.port);
}

// One GET to one of the checked addresses (the next one is tried only when
// connecting fails). nullopt when no response could be had.
std::optional<HttpReply> exchange(const FetchUrl& url, const std::vector<std::string>& addresses,
                                  const WebFetchOptions& options, RequestWatch& watch) {
    const httplib::Headers headers{{"User-Agent", kUserAgent},
                                   {"Accept", kAccept},
                                   {"Accept-Language", kAcceptLanguage},
                                   {"Host", host_header(url)}};
    const std::string target = encode_target(url.target);
    for (const std::string& address : addresses) {
        if (watch.Stopped()) return std::nullopt;
        // A new client per address. It is built with the url's host name, and the address map
        // below sends its connection to the checked address.
        std::unique_ptr<httplib::ClientImpl> client;
        if (url.https) {
            auto tls = std::make_unique<httplib::SSLClient>(url.host, url.port);
            tls->enable_server_certificate_verification(true);
            if (!options.ca_cert_file.empty()) tls->set_ca_cert_path(options.ca_cert_file);
            client = std::move(tls);
        } else {
            client = std::make_unique<httplib::ClientImpl>(url.host, url.port);
        }
        // Connect to the address that passed the guard, not to a second
        // lookup that could answer differently.
        client->set_hostname_addr_map({{url.host, address}});
        const auto [connect_sec, connect_usec] = sec_usec(options.connect_timeout);
        const auto [read_sec, read_usec] = sec_usec(options.read_timeout);
        client->set_connection_timeout(connect_sec, connect_usec);
        client->set_read_timeout(read_sec, read_usec);
        client->set_write_timeout(read_sec, read_usec);
        // web_fetch follows redirects itself so that every hop passes the address guard. Url
        // encoding is off because encode_target already escaped the target.
        client->set_follow_location(false);
        client->set_keep_alive(false);
        client->set_url_encode(false);
        // Every socket the client opens is handed to the watch, so a stop can shut it down.
        client->set_socket_options([&watch](socket_t sock) { watch.Adopt(sock); });

        HttpReply reply;
        bool got_head = false;
        bool redirect = false;
        // Returning false on a redirect aborts the transfer. Get then reports a failure, and the
        // check after the call still returns the reply.
        auto on_head = [&](const httplib::Response& response) {
            got_head = true;
            reply.status = response.status;
            reply.content_type = response.get_header_value("Content-Type");
            reply.location = response.get_header_value("Location");
            redirect = is_redirect_status(reply.status) && !reply.location.empty();
            return !redirect;  // a redirect's body is not needed
        };
        auto on_body = [&](const char* data, size_t length) {
            if (watch.Stopped()) return false;
            // Cannot underflow: each append adds at most room bytes, so the body never exceeds
            // max_body_bytes. Example: limit 10, 8 kept, a 5-byte chunk keeps 2, trims to a
            // character boundary, marks the body truncated and aborts the read.
            const size_t room = options.max_body_bytes - reply.body.size();
            if (length > room) {
                reply.body.append(data, room);
                reply.body.resize(character_boundary(reply.body, reply.body.size()));
                reply.body_truncated = true;
                return false;
            }
            reply.body.append(data, length);
            return true;
        };
        httplib::Result result = client->Get(target, headers, on_head, on_body);
        // Checked first, so a transfer cut short by the watch is never taken as a reply.
        if (watch.Stopped()) return std::nullopt;
        if (result) return reply;
        // A transfer aborted on purpose (redirect head or full body) still counts as a reply.
        if (got_head && (redirect || reply.body_truncated)) return reply;
        const httplib::Error error = result.error();
        // Only connect failures move on to the next address; any other error ends the exchange
        // with no reply.
        if (error != httplib::Error::Connection && error != httplib::Error::ConnectionTimeout) return std::nullopt;
    }
    return std::nullopt;
}

std::string resolve_location(const FetchUrl& base, const std::string& raw_location) {
    const auto first = raw_location.find_first_not_of(" \t");
    const auto last = raw_location.find_last_not_of(" \t");
    // A blank Location gives an empty string, which parse_fetch_url rejects, so the hop fails.
    if (first == std::string::npos) return {};
    std::string location = raw_location.substr(first, last - first + 1);
    const std::string scheme = base.https ? "https:" : "http:";
    const std::string origin = scheme + "//" + base.authority;

    const size_t colon = location.find(':');
    const size_t delimiter = location.find_first_of("/?#");
    if (colon != std::string::npos && (delimiter == std::string::npos || colon < delimiter)) {
        // Absolute: the scheme is case-insensitive here, unlike the model's url.
        for (size_t i = 0; i < colon; ++i) location[i] = ascii_lower(location[i]);
        return location;
    }
    // "//cdn/a" keeps the current scheme; "/a" keeps scheme and authority.
    if (location.rfind("//", 0) == 0) return scheme + location;
    if (location[0] == '/') return origin + location;
    const std::string path = base.target.substr(0, base.target.find('?'));
    // "?q" replaces only the query. "#f" keeps the current target, since the fragment is never
    // sent.
    if (location[0] == '?') return origin + path + location;
    if (location[0] == '#') return origin + base.target;
    // Relative to the current folder: target "/dir/page?x" with "b.html" gives "/dir/b.html".
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

std::string convert_body(const std::string& body, const std::string& content_type) {
    // Any content type containing "html" is turned into plain text by html_to_text.
    if (content_type.size() > 3 && content_type.find("html") != std::string::npos) return html_to_text(body);
    // Indenting deeply nested JSON multiplies its size, so large bodies are
    // passed on as received.
    constexpr size_t kMaxPrettyJsonBytes = 256 * 1024;
    if (content_type.find("json") != std::string::npos && body.size() <= kMaxPrettyJsonBytes) {
        try {
            // A strict dump throws on invalid UTF-8 strings. Then, as with a parse failure that
            // throws a json exception, the body is returned unchanged.
            return ParseJson(body).dump(2, ' ', false, json::error_handler_t::strict);
        } catch (const json::exception&) {
            return body;
        }
    }
    return body;
}

}  // namespace

std::optional<FetchUrl> parse_fetch_url(std::string_view url, std::string* authority_out) {
    FetchUrl parsed;
    std::string_view rest;
    if (url.rfind("https://", 0) == 0) {
        parsed.https = true;
        rest = url.substr(8);
    } else if (url.rfind("http://", 0) == 0) {
        rest = url.substr(7);
    } else {
        return std::nullopt;
    }
    // The authority ends at the first '/', '?' or '#'.
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // User information is never sent and never taken for the host.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // Written before the authority is validated, so error messages can name it even when parsing
    // fails.
    if (authority_out != nullptr) *authority_out = std::string(authority);

    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    // Bracketed IPv6: "[::1]:8080" gives host "::1" and port "8080". Anything after ']' must start
    // with ':'.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail[0] != ':') return std::nullopt;
            port = tail.substr(1);
            has_port = true;
        }
        if (!IsIpv6Literal(std::string(host))) return std::nullopt;
    } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        has_port = true;
        if (!valid_host_text(host)) return std::nullopt;
    } else if (!valid_host_text(host)) {
        return std::nullopt;
    }
    parsed.port = parsed.https ? 443 : 80;
    // An empty port, as in "host:", keeps the scheme's default port.
    if (has_port && !port.empty() && !parse_port(port, parsed.port)) return std::nullopt;
    parsed.host.reserve(host.size());
    // The host is lower-cased for lookup and comparison; authority keeps the text as written.
    for (char c : host) parsed.host.push_back(ascii_lower(c));
    parsed.authority = std::string(authority);

    after = after.substr(0, after.find('#'));
    if (after.empty()) {
        parsed.target = "/";
    } else if (after[0] == '?') {
        parsed.target = "/" + std::string(after);
    } else {
        parsed.target = std::string(after);
    }
    return parsed;
}

bool is_blocked_address(const IpAddress& address, bool allow_loopback) {
    switch (address.family) {
        case IpAddress::Family::V4: return is_blocked_ipv4(ipv4_at(address.bytes.data()), allow_loopback);
        case IpAddress::Family::V6: return is_blocked_ipv6(address.bytes.data(), allow_loopback);
        // Addresses of any other family are always refused.
        case IpAddress::Family::Other: return true;
    }
    return true;
}

std::string web_fetch(const ToolContext& context, const nlohmann::json& params, const WebFetchOptions& options) {
    std::string url;
    // maxChars is read before the url is checked, so a bad maxChars is reported first.
    if (params.is_object()) url = params.value("url", std::string());
    const int max_chars = read_int_param(params, "maxChars", kDefaultMaxChars);
    if (url.empty()) throw std::runtime_error("url is required");
    // Scheme errors get their own message. Checking the scheme here also makes sure
    // parse_fetch_url fills first_authority before any connection failure is reported.
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
        throw std::runtime_error("Only http:// and https:// URLs are supported");
    }
    std::string first_authority;
    std::optional<FetchUrl> target = parse_fetch_url(url, &first_authority);
    if (!target) fail_connection(first_authority);

    // A call that is already cancelled stops here, before any lookup or thread.
    if (context.is_cancelled && context.is_cancelled()) throw std::runtime_error("web_fetch: cancelled");
    ScopedSigpipeBlock sigpipe_guard;
    // The stop callback is also asked from the watcher's thread.
    RequestWatch watch(context.is_cancelled, Clock::now() + options.deadline);
    std::optional<HttpReply> reply;
    // Each hop resolves and checks its host again, since a redirect may point at another host.
    for (int hop = 0;; ++hop) {
        const std::vector<std::string> addresses = resolve_public_addresses(*target, options, first_authority);
        reply = exchange(*target, addresses, options, watch);
        // Cancellation is checked before the missing reply, so it is reported as cancelled. A
        // passed deadline shows up as a connection failure.
        if (watch.reason() == RequestWatch::Reason::Cancelled) throw std::runtime_error("web_fetch: cancelled");
        if (!reply) fail_connection(first_authority);
        if (!is_redirect_status(reply->status) || reply->location.empty()) break;
        if (hop == kMaxRedirects) fail_connection(first_authority);
        target = parse_fetch_url(resolve_location(*target, reply->location));
        if (!target) fail_connection(first_authority);
    }
    // Only 4xx and 5xx fail. Other statuses, such as 304 or a redirect without Location, return
    // their body.
    if (reply->status >= 400) throw std::runtime_error("web_fetch HTTP " + std::to_string(reply->status));

    // A page in another encoding (ISO-8859-1 is common) is shown as
    // Windows-1252; a body cut by the size limit ends on a character boundary.
    std::string text = Utf8OrWindows1252(convert_body(reply->body, reply->content_type));
    if (reply->body_truncated) {
        text += "\n\n[body truncated at " + std::to_string(options.max_body_bytes) + " bytes]";
    }
    // The limit counts bytes of the converted text, not characters. The marker is added after the
    // cut, so the result can exceed maxChars by the marker's length.
    if (max_chars < 0 || text.size() > static_cast<size_t>(max_chars)) {
        if (max_chars >= 0) text.resize(character_boundary(text, static_cast<size_t>(max_chars)));
        text += "\n\n[truncated at " + std::to_string(max_chars) + " chars]";
    }
    // url echoes what the model gave, not the final target after redirects.
    return DumpJson(
        json{{"content", std::move(text)}, {"contentType", Utf8OrWindows1252(reply->content_type)}, {"url", url}});
}

std::string web_fetch(const ToolContext& context, const nlohmann::json& params) {
    // Default options: loopback blocked, the system trust store, and a 60 s deadline for the whole
    // call.
    return web_fetch(context, params, WebFetchOptions{});
}

void RegisterWebTools(ToolRegistry& registry) {
    const json schema{
        {"type", "object"},
        {"properties",
         {{"url", {{"type", "string"}, {"description", "URL to fetch"}}},
          {"maxChars", {{"type", "integer"}, {"description", "Max characters to return (default 50000)"}}}}},
        {"required", json::array({"url"})}};
    // Registered with both flags false, so the tool is offered directly and never deferred.
    registry.Register(
        "WebFetch", "Fetch and extract readable content from a URL", schema,
        [](const ToolContext& context, const json& params) { return web_fetch(context, params); }, false, false);
}

}  // namespace orvex
