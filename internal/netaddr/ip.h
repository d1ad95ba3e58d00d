#pragma once

// IP address literals and "host:port" texts: one reading and one writing of them for the
// listeners, the callers' checks, the network lists and the outbound connections.
//
//   auto ip = netaddr::parseIP("::ffff:192.168.1.20");  // an IPv4 address
//   netaddr::formatIP(*ip);                             // "192.168.1.20"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace scanlume::netaddr {

// An address as 16 bytes; an IPv4 address in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so
// that both spellings of one IPv4 address compare equal.
using IP = std::array<std::uint8_t, 16>;

// A dotted IPv4 address or an IPv6 address, without brackets, port or zone; none for any
// other text.
std::optional<IP> parseIP(std::string_view text);

IP ipFromV4(const std::array<std::uint8_t, 4>& bytes);

// The address of an AF_INET or AF_INET6 socket address; none for other families.
std::optional<IP> ipOf(const sockaddr* address);

bool isV4(const IP& ip);
bool isLoopback(const IP& ip);  // 127.0.0.0/8 or ::1

// An IPv4 address dotted ("192.168.1.20"), any other in the shortest IPv6 form ("fe80::1").
std::string formatIP(const IP& ip);

// The host of "host:port" or "[host]:port" (without the brackets); none when the text does not
// split so (no port, or an IPv6 address without brackets).
std::optional<std::string_view> splitHostPort(std::string_view address);

// "host:port", or "[host]:port" when the host holds a ":" (an IPv6 literal).
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace scanlume::netaddr
