#include "qfh/winrm/http.hpp"

#include <openssl/evp.h>

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qfh/base/sockets.hpp"
#include "qfh/transport/hostport.hpp"

namespace qfh::winrm {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string WinrmError::display() const {
  switch (kind) {
    case Kind::Io:
      return "i/o: " + io.message();
    case Kind::NoAnswer:
      return "WinRM did not answer: " + detail;
    case Kind::LoginRefused:
      return "WinRM refused the login: a wrong password, or an account that may not use WinRM "
             "(administrators only; on a computer outside a domain, local accounts other than "
             "the built-in Administrator also need LocalAccountTokenFilterPolicy)";
    case Kind::Auth:
      return "authentication: " + detail;
    case Kind::Refused:
      return "the host refused the request: " + detail;
    case Kind::Protocol:
      return "protocol: " + detail;
    case Kind::Timeout:
      return "the host did not answer in time";
  }
  return {};
}

HttpConnection::HttpConnection(tcp::socket stream, std::string_view host, std::uint16_t port)
    : stream_(std::move(stream)), host_text_(transport::format_host_port(host, port)) {}

// ---------------------------------------------------------------- texts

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

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (ascii_iequal(n, name)) return v;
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

// Unsigned number with an optional leading '+'; nullopt on anything else or overflow.
static std::optional<std::uint64_t> parse_unsigned(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = unsigned(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = unsigned(c - 'A' + 10);
    else
      return std::nullopt;
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

WinrmResult<std::uint64_t> parse_content_length(std::string_view value) {
  auto v = parse_unsigned(trim_ascii(value), 10);
  if (!v) return std::unexpected(WinrmError::protocol("bad Content-Length"));
  if (*v > HttpLimits::answer_limit)
    return std::unexpected(WinrmError::protocol("the answer is too large"));
  return *v;
}

WinrmResult<std::uint64_t> parse_chunk_size(std::string_view line) {
  auto semi = line.find(';');
  if (semi != std::string_view::npos) line = line.substr(0, semi);
  auto v = parse_unsigned(trim_ascii(line), 16);
  if (!v) return std::unexpected(WinrmError::protocol("bad chunk size"));
  return *v;
}

// ---------------------------------------------------------------- connecting

namespace {

Task<WinrmResult<tcp::socket>> open_socket(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), token);
  if (rec) co_return std::unexpected(WinrmError::no_answer(rec.message()));
  auto connecting = base::connect_in_order(std::move(endpoints));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(WinrmError::no_answer(connected.error().message()));
  co_return std::move(*connected);
}

}  // namespace

Task<WinrmResult<HttpConnection>> connect_wsman(std::string host, std::uint16_t port,
                                                base::Clock::duration limit) {
  auto attempt = open_socket(host, port);
  auto opened = co_await base::with_timeout(std::move(attempt), limit);
  if (!opened) co_return std::unexpected(WinrmError::timeout());
  if (!*opened) co_return std::unexpected(opened->error());
  tcp::socket socket = std::move(**opened);
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(WinrmError::io_error(ec));
  co_return HttpConnection(std::move(socket), host, port);
}

// ---------------------------------------------------------------- reading

namespace {

// Reads up to 8 KiB more into the buffer; nullopt when something arrived.
Task<std::optional<WinrmError>> read_more(HttpConnection& c) {
  if (c.buffer().size() > HttpLimits::answer_limit)
    co_return WinrmError::protocol("the answer is too large");
  char chunk[HttpLimits::read_size];
  auto [ec, n] =
      co_await c.stream().async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof || (!ec && n == 0))
    co_return WinrmError::protocol("the host closed the connection");
  if (ec) co_return WinrmError::io_error(ec);
  c.buffer().append(chunk, n);
  co_return std::nullopt;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Parses a complete head (status line and header lines, without the blank line).
WinrmResult<HttpResponse> parse_head(std::string_view head) {
  auto fail = [](const char* why) {
    return std::unexpected(WinrmError::protocol(std::string("HTTP: ") + why));
  };
  HttpResponse response;
  std::size_t end = head.find("\r\n");
  std::string_view status_line = head.substr(0, end);
  // "HTTP/1.x 200 reason"; the reason phrase is not kept.
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[7] < '0' ||
      status_line[7] > '9' || status_line[8] != ' ' ||
      (status_line.size() > 12 && status_line[12] != ' '))
    return fail("bad status line");
  unsigned status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    char d = status_line[i];
    if (d < '0' || d > '9') return fail("bad status line");
    status = status * 10 + unsigned(d - '0');
  }
  if (status < 100) return fail("bad status line");
  response.status = static_cast<std::uint16_t>(status);
  std::size_t pos = end == std::string_view::npos ? head.size() : end + 2;
  while (pos < head.size()) {
    std::size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return fail("bad header line");
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!is_token_char(c)) return fail("bad header line");
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
        return fail("bad header line");
    if (response.headers.size() == HttpLimits::header_slots) return fail("too many headers");
    response.headers.emplace_back(std::string(name), utf8_lossy(value));
  }
  return response;
}

// Takes one line (without its CR LF) off the front of the buffer, reading as needed.
Task<WinrmResult<std::string>> read_line(HttpConnection& c) {
  std::size_t scanned = 0;
  for (;;) {
    std::size_t at = c.buffer().find("\r\n", scanned);
    if (at != std::string::npos) {
      std::string line = utf8_lossy(std::string_view(c.buffer()).substr(0, at));
      c.buffer().erase(0, at + 2);
      co_return line;
    }
    scanned = c.buffer().empty() ? 0 : c.buffer().size() - 1;
    if (auto e = co_await read_more(c)) co_return std::unexpected(*e);
  }
}

// Takes exactly `n` bytes off the front of the buffer, reading as needed.
Task<std::optional<WinrmError>> take_bytes(HttpConnection& c, std::size_t n, std::string& out) {
  while (c.buffer().size() < n)
    if (auto e = co_await read_more(c)) co_return e;
  out.append(c.buffer(), 0, n);
  c.buffer().erase(0, n);
  co_return std::nullopt;
}

Task<std::optional<WinrmError>> read_chunked(HttpConnection& c, std::string& body) {
  for (;;) {
    auto line = co_await read_line(c);
    if (!line) co_return line.error();
    auto size = parse_chunk_size(*line);
    if (!size) co_return size.error();
    if (*size == 0) {
      for (;;) {  // trailer lines, read and ignored
        auto trailer = co_await read_line(c);
        if (!trailer) co_return trailer.error();
        if (trailer->empty()) co_return std::nullopt;
      }
    }
    if (*size > HttpLimits::answer_limit - body.size())
      co_return WinrmError::protocol("the answer is too large");
    if (auto e = co_await take_bytes(c, static_cast<std::size_t>(*size), body)) co_return e;
    auto end = co_await read_line(c);
    if (!end) co_return end.error();
    if (!end->empty()) co_return WinrmError::protocol("bad chunk end");
  }
}

}  // namespace

Task<WinrmResult<HttpResponse>> read_http_response(HttpConnection& c) {
  // The head's end is searched only in the newly arrived bytes, so a long head costs
  // linear time.
  std::size_t scanned = 0;
  std::size_t head_end;
  for (;;) {
    head_end = c.buffer().find("\r\n\r\n", scanned);
    if (head_end != std::string::npos) break;
    scanned = c.buffer().size() < 3 ? 0 : c.buffer().size() - 3;
    if (auto e = co_await read_more(c)) co_return std::unexpected(*e);
  }
  auto response = parse_head(std::string_view(c.buffer()).substr(0, head_end));
  if (!response) co_return response;
  c.buffer().erase(0, head_end + 4);

  auto encoding = find_header(response->headers, "Transfer-Encoding");
  std::string lowered;
  if (encoding)
    for (char ch : *encoding) lowered += base::ascii_lower(ch);
  if (encoding && lowered.find("chunked") != std::string::npos) {
    if (auto e = co_await read_chunked(c, response->body)) co_return std::unexpected(*e);
  } else if (auto length = find_header(response->headers, "Content-Length")) {
    auto n = parse_content_length(*length);
    if (!n) co_return std::unexpected(n.error());
    if (auto e = co_await take_bytes(c, static_cast<std::size_t>(*n), response->body))
      co_return std::unexpected(*e);
  }
  co_return response;
}

Task<WinrmResult<HttpResponse>> winrm_http_request(HttpConnection& c, Headers extra_headers,
                                                   std::string body) {
  std::string head = request_head(c.host_text(), body.size(), extra_headers);
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [hec, hn] = co_await asio::async_write(c.stream(), asio::buffer(head), token);
  if (hec) co_return std::unexpected(WinrmError::io_error(hec));
  if (!body.empty()) {
    auto [bec, bn] = co_await asio::async_write(c.stream(), asio::buffer(body), token);
    if (bec) co_return std::unexpected(WinrmError::io_error(bec));
  }
  co_return co_await read_http_response(c);
}

Task<WinrmResult<HttpResponse>> send_with_deadline(HttpConnection& c, base::Clock::duration limit,
                                                   Headers extra_headers, std::string body) {
  auto exchange = winrm_http_request(c, std::move(extra_headers), std::move(body));
  auto r = co_await base::with_timeout(std::move(exchange), limit);
  if (!r) co_return std::unexpected(WinrmError::timeout());
  co_return std::move(*r);
}

}  // namespace qfh::winrm
