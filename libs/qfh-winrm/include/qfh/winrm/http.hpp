// The small HTTP/1.1 client of WinRM: every request is a POST to /wsman on one kept-alive
// connection; answers are read with their framing checks and a 4 MiB limit.
//
//   auto c = co_await connect_wsman("server01", 5985, 30s);       // HttpConnection
//   auto r = co_await send_with_deadline(*c, 30s, headers, body);  // HttpResponse
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "qfh/base/runtime.hpp"
#include "qfh/base/text.hpp"
#include "qfh/base/utf8.hpp"

namespace qfh::winrm {

using base::Task;

// The error of the whole WinRM library.
struct WinrmError {
  enum class Kind { Io, NoAnswer, LoginRefused, Auth, Refused, Protocol, Timeout };
  Kind kind = Kind::Protocol;
  std::string detail;  // carried text (empty for Io, LoginRefused and Timeout)
  std::error_code io;  // for Io

  static WinrmError io_error(std::error_code ec) { return {Kind::Io, {}, ec}; }
  static WinrmError no_answer(std::string t) { return {Kind::NoAnswer, std::move(t), {}}; }
  static WinrmError login_refused() { return {Kind::LoginRefused, {}, {}}; }
  static WinrmError auth(std::string t) { return {Kind::Auth, std::move(t), {}}; }
  static WinrmError refused(std::string t) { return {Kind::Refused, std::move(t), {}}; }
  static WinrmError protocol(std::string t) { return {Kind::Protocol, std::move(t), {}}; }
  static WinrmError timeout() { return {Kind::Timeout, {}, {}}; }

  std::string display() const;
  bool operator==(const WinrmError&) const = default;
};

template <class T>
using WinrmResult = std::expected<T, WinrmError>;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpLimits {
  static constexpr std::size_t answer_limit = 4 * 1024 * 1024;
  static constexpr std::size_t read_size = 8 * 1024;
  static constexpr std::size_t header_slots = 64;
};

// One WinRM conversation's connection; used by one task at a time.
class HttpConnection {
 public:
  // `host` as the user gave it (an IPv6 literal without brackets).
  HttpConnection(boost::asio::ip::tcp::socket stream, std::string_view host, std::uint16_t port);

  boost::asio::ip::tcp::socket& stream() { return stream_; }
  const std::string& host_text() const { return host_text_; }
  // Received bytes not consumed yet: the start of the next answer.
  std::string& buffer() { return buffer_; }

 private:
  boost::asio::ip::tcp::socket stream_;
  std::string host_text_;
  std::string buffer_;
};

struct HttpResponse {
  std::uint16_t status = 0;
  Headers headers;   // in the order received, values decoded from UTF-8 with replacement
  std::string body;  // bytes, chunked framing removed
};

Task<WinrmResult<HttpConnection>> connect_wsman(std::string host, std::uint16_t port,
                                                base::Clock::duration limit);
// Writes one request and reads its answer; no time limit of its own.
Task<WinrmResult<HttpResponse>> winrm_http_request(HttpConnection& connection,
                                                   Headers extra_headers, std::string body);
Task<WinrmResult<HttpResponse>> read_http_response(HttpConnection& connection);
// The whole exchange bounded by `limit`: Timeout when it passes first.
Task<WinrmResult<HttpResponse>> send_with_deadline(HttpConnection& connection,
                                                   base::Clock::duration limit,
                                                   Headers extra_headers, std::string body);

std::string request_head(std::string_view host_text, std::size_t body_length,
                         const Headers& extra_headers);
// ASCII-case-insensitive equality (texts of different length never match).
using base::ascii_iequal;
std::optional<std::string> find_header(const Headers& headers, std::string_view name);
// Authorization "Negotiate <base64>" and the SOAP content type, in this order.
Headers negotiate_headers(std::span<const std::uint8_t> token);

// Framing numbers of an answer.
WinrmResult<std::uint64_t> parse_content_length(std::string_view value);
WinrmResult<std::uint64_t> parse_chunk_size(std::string_view line);

// Bytes as UTF-8 text, every malformed byte replaced by U+FFFD.
using base::is_utf8;
using base::trim_ascii;
using base::utf8_lossy;

}  // namespace qfh::winrm
