#include "qfh/winrm/http.hpp"

#include <openssl/evp.h>

#include <limits>

namespace qfh::winrm {

std::string WinrmError::display() const {
  switch (kind) {
    case Kind::Io: return "i/o: " + io.message();
    case Kind::NoAnswer: return "WinRM did not answer: " + detail;
    case Kind::LoginRefused:
      return "WinRM refused the login: a wrong password, or an account that may not use WinRM "
             "(administrators only; on a computer outside a domain, local accounts other than "
             "the built-in Administrator also need LocalAccountTokenFilterPolicy)";
    case Kind::Auth: return "authentication: " + detail;
    case Kind::Refused: return "the host refused the request: " + detail;
    case Kind::Protocol: return "protocol: " + detail;
    case Kind::Timeout: return "the host did not answer in time";
  }
  return {};
}

std::string make_host_text(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

std::string request_head(std::string_view host_text, std::size_t body_length,
                         const Headers& extra_headers) {
  std::string head = "POST /wsman HTTP/1.1\r\nHost: ";
  head += host_text;
  head += "\r\nUser-Agent: QuillFernHarbor\r\nConnection: Keep-Alive\r\nContent-Length: ";
  head += std::to_string(body_length);
  head += "\r\n";
  for (const auto& [name, value] : extra_headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

static char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i) same = lower(n[i]) == lower(name[i]);
    if (same) return v;
  }
  return std::nullopt;
}

Headers negotiate_headers(std::span<const std::uint8_t> token) {
  std::string b64(4 * ((token.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), token.data(),
                          static_cast<int>(token.size()));
  b64.resize(static_cast<std::size_t>(n));
  return {{"Authorization", "Negotiate " + b64},
          {"Content-Type", "application/soap+xml;charset=UTF-8"}};
}

static std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Unsigned number with an optional leading '+'; nullopt on anything else or overflow.
static std::optional<std::uint64_t> parse_unsigned(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
    else return std::nullopt;
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

std::variant<std::uint64_t, WinrmError> parse_content_length(std::string_view value) {
  auto v = parse_unsigned(trim(value), 10);
  if (!v) return WinrmError::protocol("bad Content-Length");
  if (*v > HttpLimits::answer_limit) return WinrmError::protocol("the answer is too large");
  return *v;
}

std::variant<std::uint64_t, WinrmError> parse_chunk_size(std::string_view line) {
  auto semi = line.find(';');
  if (semi != std::string_view::npos) line = line.substr(0, semi);
  auto v = parse_unsigned(trim(line), 16);
  if (!v) return WinrmError::protocol("bad chunk size");
  return *v;
}

}  // namespace qfh::winrm
