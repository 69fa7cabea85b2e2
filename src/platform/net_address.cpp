/*
 * Wraps getaddrinfo, inet_ntop, inet_pton and shutdown behind IpAddress and plain functions, so
 * callers include no socket headers. ResolveHost copies each resolver result into an IpAddress
 * with raw network-order bytes and numeric text.
 */
#include "platform/net_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace orvex {

bool ResolveHost(const std::string& host, std::vector<IpAddress>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // A lookup error leaves `out` untouched. On success, results are appended after whatever `out`
    // already held.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
    // The guard frees the resolver's list on every return from here on.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        IpAddress address;
        const void* raw = nullptr;
        // An entry of any other family, or one with no address, is still appended, with family
        // Other and empty text.
        if (ai->ai_addr != nullptr && ai->ai_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            address.family = IpAddress::Family::V4;
            std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
            raw = &v4->sin_addr;
        } else if (ai->ai_addr != nullptr && ai->ai_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            address.family = IpAddress::Family::V6;
            std::memcpy(address.bytes.data(), v6->sin6_addr.s6_addr, 16);
            raw = &v6->sin6_addr;
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (raw != nullptr && ::inet_ntop(ai->ai_family, raw, text, sizeof text) != nullptr) address.text = text;
        out.push_back(std::move(address));
    }
    return true;
}

bool IsIpv6Literal(const std::string& text) {
    in6_addr probe{};
    return ::inet_pton(AF_INET6, text.c_str(), &probe) == 1;
}

// Any error from shutdown, such as a bad descriptor, is ignored.
void ShutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace orvex
