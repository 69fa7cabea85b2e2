// The WebFetch tool: one HTTP(S) GET of a public web page, returned as
// readable text in a small JSON object.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/net_address.h"
#include "tools/tool_registry.h"

namespace orvex {

void RegisterWebTools(ToolRegistry& registry);

// How a fetch may behave. The defaults are what the model gets; tests widen
// them to reach servers on 127.0.0.1 with their own certificate.
struct WebFetchOptions {
    // Lets loopback addresses (127.0.0.0/8, ::1) through the private-host guard.
    bool allow_loopback = false;
    // PEM file of trusted certificates; empty: the system's trust store.
    std::string ca_cert_file;
    // For the whole call, redirects included.
    std::chrono::milliseconds deadline{std::chrono::seconds(60)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds read_timeout{std::chrono::seconds(20)};
    // Bytes of body kept; the rest is not read and a marker says so.
    size_t max_body_bytes = 10u * 1024 * 1024;
};

// The handler: params {"url", "maxChars"}; returns {"content","contentType","url"}.
std::string web_fetch(const ToolContext& context, const nlohmann::json& params);
std::string web_fetch(const ToolContext& context, const nlohmann::json& params, const WebFetchOptions& options);

// An http(s) URL taken apart.
struct FetchUrl {
    bool https = false;
    std::string host;  // lower case, IPv6 without brackets
    int port = 0;
    std::string target;  // path and query as sent, "/" at least
    std::string authority;  // host[:port] as written, for messages (no user information)
};

// Parses an absolute URL whose scheme is exactly "http://" or "https://".
// User information is dropped; the fragment is not sent. nullopt when the
// scheme is another or the authority is malformed (then `authority` receives
// what could be read of it, for messages).
std::optional<FetchUrl> parse_fetch_url(std::string_view url, std::string* authority = nullptr);

// True for addresses a fetch must not reach: loopback, private, link-local,
// CGNAT, unique-local, multicast, unspecified, reserved, and IPv6 forms that
// embed such an IPv4 address (mapped, compatible, NAT64, 6to4).
bool is_blocked_address(const IpAddress& address, bool allow_loopback = false);

}  // namespace orvex
