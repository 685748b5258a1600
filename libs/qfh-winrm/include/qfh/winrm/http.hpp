// The small HTTP/1.1 layer of the WinRM client: errors, request heads and answer framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace qfh::winrm {

struct WinrmError {
  enum class Kind { Io, NoAnswer, LoginRefused, Auth, Refused, Protocol, Timeout };
  Kind kind;
  std::string detail;   // carried text (empty for LoginRefused and Timeout)
  std::error_code io;   // for Io

  static WinrmError protocol(std::string text) { return {Kind::Protocol, std::move(text), {}}; }
  std::string display() const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpLimits {
  static constexpr std::size_t answer_limit = 4 * 1024 * 1024;
  static constexpr std::size_t read_size = 8 * 1024;
  static constexpr std::size_t header_slots = 64;
};

// "host:port", with an IPv6 literal in square brackets.
std::string make_host_text(std::string_view host, std::uint16_t port);
std::string request_head(std::string_view host_text, std::size_t body_length,
                         const Headers& extra_headers);
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
Headers negotiate_headers(std::span<const std::uint8_t> token);

// Framing numbers of an answer; failures carry their "protocol: ..." error.
std::variant<std::uint64_t, WinrmError> parse_content_length(std::string_view value);
std::variant<std::uint64_t, WinrmError> parse_chunk_size(std::string_view line);

}  // namespace qfh::winrm
