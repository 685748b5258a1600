#include "ws_server.hpp"

#include <array>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace qfh::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxRequest = 65536;
constexpr std::uint64_t kMaxFramePayload = 8u << 20;

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string header_value(const std::string& request, const std::string& name) {
  std::string low = lower(request);
  std::size_t at = low.find("\r\n" + lower(name) + ":");
  if (at == std::string::npos) return {};
  at += name.size() + 3;
  std::size_t end = request.find("\r\n", at);
  std::string v = request.substr(at, end - at);
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

}  // namespace

std::vector<std::uint8_t> encode_ws_frame(const WsFrame& f) {
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>((f.fin ? 0x80 : 0) | f.opcode));
  std::size_t n = f.payload.size();
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i)
      out.push_back(static_cast<std::uint8_t>(std::uint64_t(n) >> (8 * i)));
  }
  out.insert(out.end(), f.payload.begin(), f.payload.end());
  return out;
}

std::string ws_request_path(const std::string& request) {
  std::size_t first = request.find(' ');
  if (first == std::string::npos) return {};
  std::size_t second = request.find(' ', first + 1);
  if (second == std::string::npos) return {};
  return request.substr(first + 1, second - first - 1);
}

WsServerConnection::WsServerConnection(tcp::socket socket, ssl::context& ctx)
    : stream_(std::move(socket), ctx) {}

asio::awaitable<std::optional<std::string>> WsServerConnection::accept_request() {
  auto [hec] = co_await stream_.async_handshake(ssl::stream_base::server, use_tuple);
  if (hec) co_return std::nullopt;
  std::string buf;
  std::array<char, 16384> chunk{};
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxRequest) co_return std::nullopt;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) co_return std::nullopt;
    buf.append(chunk.data(), n);
  }
  in_.assign(buf.begin() + static_cast<std::ptrdiff_t>(end + 4), buf.end());
  co_return buf.substr(0, end + 4);
}

asio::awaitable<bool> WsServerConnection::send_upgrade_response(
    const std::string& request, const std::vector<WsFrame>& greeting) {
  std::string key =
      header_value(request, "Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  std::string response =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      base64(digest, sizeof digest) + "\r\n\r\n";
  std::vector<std::uint8_t> out(response.begin(), response.end());
  for (const auto& f : greeting) {
    auto bytes = encode_ws_frame(f);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  co_return co_await write_bytes(std::move(out));
}

asio::awaitable<std::optional<WsFrame>> WsServerConnection::read_frame() {
  std::array<std::uint8_t, 16384> chunk{};
  // Each pass either takes one whole frame out of the buffer or reads more bytes.
  for (;;) {
    if (in_.size() >= 2) {
      std::size_t header = 2;
      std::uint64_t len = in_[1] & 0x7F;
      bool masked = (in_[1] & 0x80) != 0;
      bool complete = true;
      if (len == 126) {
        complete = in_.size() >= 4;
        if (complete) {
          len = (std::uint64_t(in_[2]) << 8) | in_[3];
          header = 4;
        }
      } else if (len == 127) {
        complete = in_.size() >= 10;
        if (complete) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | in_[2 + i];
          header = 10;
        }
      }
      if (len > kMaxFramePayload) co_return std::nullopt;
      std::size_t total = header + (masked ? 4 : 0) + static_cast<std::size_t>(len);
      if (complete && in_.size() >= total) {
        WsFrame f;
        f.fin = (in_[0] & 0x80) != 0;
        f.opcode = in_[0] & 0x0F;
        f.masked = masked;
        const std::uint8_t* mask = in_.data() + header;
        const std::uint8_t* data = in_.data() + header + (masked ? 4 : 0);
        f.payload.resize(static_cast<std::size_t>(len));
        for (std::size_t i = 0; i < f.payload.size(); ++i)
          f.payload[i] = masked ? data[i] ^ mask[i & 3] : data[i];
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(total));
        co_return f;
      }
    }
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) co_return std::nullopt;
    in_.insert(in_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

asio::awaitable<bool> WsServerConnection::write_frame(const WsFrame& frame) {
  // Named first: g++ 12 may destroy a temporary handed to a coroutine inside co_await twice.
  auto bytes = encode_ws_frame(frame);
  co_return co_await write_bytes(std::move(bytes));
}

asio::awaitable<bool> WsServerConnection::write_bytes(std::vector<std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), use_tuple);
  co_return !ec;
}

void WsServerConnection::close() {
  boost::system::error_code ignored;
  stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.lowest_layer().close(ignored);
}

void WsServerConnection::reset() {
  boost::system::error_code ignored;
  stream_.lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
  stream_.lowest_layer().close(ignored);
}

}  // namespace qfh::testing
