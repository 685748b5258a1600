// The server side of one TLS WebSocket connection, for the test servers: the TLS handshake, the
// upgrade request and its answer, then frames read from the client (unmasked) and frames or raw
// bytes written to it. One read and one write may run at the same time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

namespace qfh::testing {

struct WsFrame {
  std::uint8_t opcode = 2;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::vector<std::uint8_t> payload;
  bool fin = true;
  bool masked = false;  // as received from the client
  bool operator==(const WsFrame&) const = default;

  static WsFrame binary(const std::string& text) { return {2, {text.begin(), text.end()}}; }
  static WsFrame binary(std::vector<std::uint8_t> bytes) { return {2, std::move(bytes)}; }
  static WsFrame text(const std::string& text) { return {1, {text.begin(), text.end()}}; }
  static WsFrame ping(const std::string& text) { return {9, {text.begin(), text.end()}}; }
  static WsFrame close() { return {8, {0x03, 0xE8}}; }  // status 1000
};

// One unmasked server frame.
std::vector<std::uint8_t> encode_ws_frame(const WsFrame& frame);
// The path of an upgrade request ("/v1/relay"), empty when the request line has none.
std::string ws_request_path(const std::string& request);

class WsServerConnection {
 public:
  WsServerConnection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx);

  // TLS handshake, then the upgrade request up to and including its blank line.
  boost::asio::awaitable<std::optional<std::string>> accept_request();
  // The 101 answer to `request`, followed by `greeting` frames, in one write.
  boost::asio::awaitable<bool> send_upgrade_response(const std::string& request,
                                                     const std::vector<WsFrame>& greeting);
  // The next frame; nullopt at the end of the connection or on a malformed frame.
  boost::asio::awaitable<std::optional<WsFrame>> read_frame();
  boost::asio::awaitable<bool> write_frame(const WsFrame& frame);
  boost::asio::awaitable<bool> write_bytes(std::vector<std::uint8_t> bytes);
  // Closes the TCP connection; reset() makes the client see a connection reset.
  void close();
  void reset();

 private:
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  std::vector<std::uint8_t> in_;
};

}  // namespace qfh::testing
