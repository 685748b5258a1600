#include "qfh/transport/hostport.hpp"

#include "qfh/transport/address_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>

namespace qfh::transport {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 character starting at `i`; nullopt when the bytes there are not UTF-8.
std::optional<std::pair<char32_t, std::size_t>> char_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) return std::pair{char32_t{c0}, std::size_t{1}};
  std::size_t n = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return std::nullopt;
  char32_t cp = c0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return std::pair{cp, n};
}

// Start offset of the UTF-8 character that ends right before `end`, if there is one.
std::optional<std::size_t> char_before(std::string_view s, std::size_t end) {
  std::size_t i = end;
  for (int k = 0; k < 4 && i > 0; ++k) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
  }
  return std::nullopt;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<HostPort> parse(std::string_view s, std::uint16_t default_port) {
  s = trim_unicode_space(s);
  if (s.starts_with("http://")) s.remove_prefix(7);
  if (s.ends_with('/')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;

  HostPort out;
  std::optional<std::uint16_t> port = default_port;
  if (s.front() == '[') {
    auto close = s.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string literal(s.substr(1, close - 1));
    if (literal.find('\0') != std::string::npos) return std::nullopt;
    in6_addr addr{};
    if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return std::nullopt;
    auto rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = parse_port(rest.substr(1));
    }
    out.host = std::move(literal);
  } else {
    auto colon = s.rfind(':');
    std::string_view host = s;
    if (colon != std::string_view::npos) {
      host = s.substr(0, colon);
      port = parse_port(s.substr(colon + 1));
    }
    if (host.empty() || host.size() > 253) return std::nullopt;
    for (char c : host) {
      if (!is_host_char(c)) return std::nullopt;
    }
    out.host = std::string(host);
  }
  if (!port || *port == 0) return std::nullopt;
  out.port = *port;
  return out;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto ch = char_at(s, begin);
    if (!ch || !is_white_space(ch->first)) break;
    begin += ch->second;
  }
  std::size_t end = s.size();
  while (end > begin) {
    auto start = char_before(s, end);
    if (!start || *start < begin) break;
    auto ch = char_at(s, *start);
    if (!ch || *start + ch->second != end || !is_white_space(ch->first)) break;
    end = *start;
  }
  return s.substr(begin, end - begin);
}

std::expected<HostPort, TransportError> parse_host_port(std::string_view text,
                                                        std::uint16_t default_port) {
  if (auto parsed = parse(text, default_port)) return std::move(*parsed);
  return std::unexpected(TransportError::tunnel("invalid address: " + std::string(text)));
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One part of the C library's numeric IPv4 form: decimal, 0-led octal or 0x hex (empty allowed,
// so that "1..2" and "1.2." count as numeric too).
bool numeric_label(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
    return std::all_of(label.begin() + 2, label.end(), is_hex_digit);
  return std::all_of(label.begin(), label.end(), is_digit);
}

// Four decimal numbers 0-255, a "0" alone the only one that starts with a zero.
bool dotted_quad(std::string_view host) {
  int parts = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = std::min(host.find('.', at), host.size());
    const std::string_view label = host.substr(at, dot - at);
    if (label.empty() || label.size() > 3 || !std::all_of(label.begin(), label.end(), is_digit))
      return false;
    if (label.size() > 1 && label[0] == '0') return false;
    int value = 0;
    for (char c : label) value = value * 10 + (c - '0');
    if (value > 255 || ++parts > 4) return false;
    if (dot == host.size()) break;
    at = dot + 1;
  }
  return parts == 4;
}

bool ipv6_literal(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  in6_addr addr{};
  return inet_pton(AF_INET6, std::string(text).c_str(), &addr) == 1;
}

}  // namespace

bool looks_numeric(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  if (host.find_first_of("0123456789") == std::string_view::npos) return false;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = std::min(host.find('.', at), host.size());
    if (!numeric_label(host.substr(at, dot - at))) return false;
    if (dot == host.size()) return true;
    at = dot + 1;
  }
}

std::optional<std::string> numeric_host_fault(std::string_view host) {
  if (!looks_numeric(host)) return std::nullopt;
  if (host.find(':') != std::string_view::npos) {
    // A scope ("%eth0") names an interface of this machine; the address before it must hold.
    const std::string_view address = host.substr(0, host.find('%'));
    if (ipv6_literal(address)) return std::nullopt;
    return std::string(host) + " is not an IPv6 address";
  }
  if (dotted_quad(host)) return std::nullopt;
  return std::string(host) + " is not an IPv4 address";
}

std::string bracket_bare_ipv6(std::string_view text) {
  const std::string_view s = trim_unicode_space(text);
  if (s.find(':') != s.rfind(':') && !s.starts_with('[') && ipv6_literal(s))
    return "[" + std::string(s) + "]";
  return std::string(s);
}

std::optional<std::string> address_fault(std::string_view text, TargetForm form) {
  std::string_view s = trim_unicode_space(text);
  if (form == TargetForm::AddressOrNookId && !s.empty() &&
      s.find_first_not_of("0123456789 -") == std::string_view::npos) {
    const auto digits = std::count_if(s.begin(), s.end(), is_digit);
    const auto first = s.find_first_of("0123456789");
    if (digits == 9 && first != std::string_view::npos && s[first] != '0') return std::nullopt;
    if (digits == 9) return std::string("a Nook ID does not begin with 0");
    return std::string("a Nook ID has nine digits");
  }
  if (s.starts_with("http://")) s.remove_prefix(7);
  if (s.ends_with('/')) s.remove_suffix(1);
  // A bare IPv6 address ends in its last group (or "::"), not in a port.
  if (s.find(':') != s.rfind(':') && !s.starts_with('[') && ipv6_literal(s)) return std::nullopt;
  std::string_view host = s;
  std::optional<std::string_view> port;
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (s.substr(close + 1).starts_with(':')) port = s.substr(close + 2);
    host = {};
  } else if (const auto colon = s.rfind(':'); colon != std::string_view::npos) {
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
  }
  if (port) {
    std::string_view digits = port->starts_with('+') ? port->substr(1) : *port;
    const bool numeric = digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (numeric && (digits.empty() || !parse_port(digits) || *parse_port(digits) == 0))
      return std::string("the port must be 1\u201365535");
  }
  // Only host characters can reach a lookup; anything else the parser refuses in its own words.
  if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) return std::nullopt;
  return numeric_host_fault(host);
}

std::string cannot_reach_text(const std::string& label, const std::string& host,
                              const IoError& error) {
  std::string reason = error.display();
  const std::string lookup = "failed to look up " + host + ": ";
  if (reason.starts_with(lookup))
    reason = "failed to look up the name: " + reason.substr(lookup.size());
  return "cannot reach " + label + ": " + reason;
}

std::string format_host_port(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out += host;
    out += "]";
  } else {
    out = host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string format_host_port(const HostPort& address) {
  return format_host_port(address.host, address.port);
}

}  // namespace qfh::transport
