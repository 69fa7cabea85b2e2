// Name resolution and address forms for outgoing connections, and waking a
// blocked socket from another thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex {

struct IpAddress {
    enum class Family { V4, V6, Other };
    Family family = Family::Other;
    // Network byte order; V4 uses the first four bytes.
    std::array<uint8_t, 16> bytes{};
    // Numeric text ("192.0.2.1", "2001:db8::1"); empty when it cannot be written.
    std::string text;
};

// Resolves `host` for a stream connection; the addresses in the resolver's
// order (duplicates kept). False when the name does not resolve.
bool ResolveHost(const std::string& host, std::vector<IpAddress>& out);

// Whether `text` is a literal IPv6 address (without brackets).
bool IsIpv6Literal(const std::string& text);

// Shuts a socket down both ways, which wakes a thread blocked on it in
// connect, send or receive. For a descriptor the caller owns.
void ShutdownSocket(int fd);

}  // namespace orvex
