// The tunnel's WebSocket client on its TLS stream: the state behind a TunnelStream. tunnel.cpp
// opens the TCP connection, the proxy tunnel and the TLS session; websocket.cpp has the frames,
// the opening handshake, and the reads and writes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qfh/transport/tunnel.hpp"

#include "path_room.hpp"

namespace qfh::transport {

using bsys_error = boost::system::error_code;

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

inline IoError io_from(const bsys_error& ec) { return IoError::from(std::error_code(ec)); }

// The reason of a TLS failure: the certificate check's when it failed, else OpenSSL's.
std::string ssl_error_text(const bsys_error& ec, SSL* ssl);

struct TunnelStream::Impl {
  enum class MessageKind { Binary, Text, Close, Ended };

  struct Message {
    MessageKind kind = MessageKind::Ended;
    base::Bytes payload;
  };

  Impl(tcp::socket socket, TlsConfigPtr config, SSL* ssl)
      : tls(std::move(config)),
        strand(boost::asio::make_strand(socket.get_executor())),
        stream(std::move(socket), ssl),
        write_lock(strand) {}

  TlsConfigPtr tls;  // kept alive for the connection's lifetime
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::ssl::stream<tcp::socket> stream;
  base::AsyncMutex write_lock;      // frames of two writers never interleave on the TLS stream
  detail::InFlightLimit in_flight;  // under write_lock
  bool bulk = false;                // the writer's: what it queues next is file data
  boost::asio::steady_timer room_wait{strand};

  base::Bytes in;  // received, not yet parsed
  base::Bytes pending;
  std::size_t pending_at = 0;
  bool ended = false;

  // Message being assembled from fragments.
  int message_opcode = -1;
  base::Bytes message;

  base::Bytes out;          // queued frames
  base::Bytes control_out;  // the reader's answers, queued while a writer held the lock
  bool close_sent = false;
  bool close_received = false;
  bool connection_closed = false;  // the closing handshake finished or the connection ended

  // ---- reading

  // Appends what the TLS stream has; an error code on failure.
  base::Task<bsys_error> read_more();

  // Writes out what is queued, within the path's in-flight bound when `bounded`.
  base::Task<std::expected<void, IoError>> write_out_locked(bool bounded = true);

  // Queues a control frame answering the relay and writes it out.
  base::Task<std::expected<void, IoError>> send_control(std::uint8_t opcode, base::Bytes payload);

  base::Task<std::expected<Message, IoError>> next_message();

  std::size_t take_pending(std::span<std::uint8_t> buffer);

  base::Task<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buffer);

  // ---- writing

  base::Task<std::expected<void, IoError>> write(base::Bytes payload);

  base::Task<std::expected<void, IoError>> flush();

  base::Task<std::expected<void, IoError>> shutdown();

  // ---- opening handshake

  base::Task<std::expected<void, std::string>> upgrade(const std::string& host_header,
                                                       const std::string& path);
};

}  // namespace qfh::transport
