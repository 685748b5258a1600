// Host and port text forms: the one parser and the one formatter for every address that a
// user types or a setting holds.
//
//   HostPort{host, port}                        host: name/IPv4 literal, or IPv6 without brackets
//   parse_host_port(text, default_port)         -> HostPort, or TransportError::Tunnel
//                                                  "invalid address: <text as passed>"
//   format_host_port(hp) / (host, port)         "host:port", "[v6]:port"
//   trim_unicode_space(text)                    drops Unicode white space at both ends
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qfh/transport/error.hpp"

namespace qfh::transport {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;  // 1 to 65535 in a parsed value
  bool operator==(const HostPort&) const = default;
};

// Accepts a name or IPv4 literal (1 to 253 of A-Z a-z 0-9 - .), or a bracketed IPv6 literal,
// an optional ":port" (an optional "+" and decimal digits), a lower-case "http://" prefix and
// one trailing "/". Everything else fails with the one "invalid address: " error.
std::expected<HostPort, TransportError> parse_host_port(std::string_view text,
                                                        std::uint16_t default_port);

// Brackets the host exactly when it contains ':'.
std::string format_host_port(const HostPort& address);
std::string format_host_port(std::string_view host, std::uint16_t port);

// The text without the Unicode white space (White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qfh::transport
