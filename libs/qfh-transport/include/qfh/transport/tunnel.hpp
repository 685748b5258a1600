// The relay tunnel: TCP (racing the resolved addresses), an optional HTTP CONNECT through a
// proxy, TLS and a WebSocket whose binary messages carry one byte stream.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "qfh/base/bytes.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/transport/error.hpp"
#include "qfh/transport/hostport.hpp"
#include "qfh/transport/tls_config.hpp"

namespace qfh::transport {

using tcp = boost::asio::ip::tcp;

struct TunnelTimings {
  // A hanging connect attempt lets the next address start after this long.
  std::chrono::milliseconds connect_stagger{250};
  // The whole of open_tunnel, name resolution included.
  std::chrono::milliseconds open_deadline{15000};
};

// The fixed limits of the tunnel's WebSocket layer.
struct WebSocketLimits {
  static constexpr std::size_t kMaxMessage = 131072;
  static constexpr std::size_t kMaxFrame = 131072;
  static constexpr std::size_t kReadBuffer = 16384;
  static constexpr std::size_t kWriteBuffer = 16384;
  static constexpr std::size_t kMaxWriteBuffer = 1048576;
};

// Resolves `host` (a literal resolves to itself) and races the addresses, IPv6 and IPv4
// interleaved: a new attempt every `connect_stagger`, or at once after a failure; the first
// connection wins. Sets no socket option and has no time limit of its own.
base::Task<std::expected<tcp::socket, IoError>> connect_tcp(std::string host, std::uint16_t port,
                                                            TunnelTimings timings = {});

// The racing half of connect_tcp over addresses already resolved for `host` (used in messages).
base::Task<std::expected<tcp::socket, IoError>> connect_endpoints(std::vector<tcp::endpoint> addrs,
                                                                  std::string host,
                                                                  TunnelTimings timings = {});

// IPv6 first, then alternately IPv4 and IPv6, each family in its own order.
std::vector<tcp::endpoint> interleave_addresses(const std::vector<tcp::endpoint>& addrs);

// A byte stream over the tunnel's WebSocket: one write is one binary message; reads hand out
// the payloads of binary messages in order, never bytes of two messages in one read.
// One reader and one writer may use it at the same time; dropping it closes the connection
// without a closing handshake.
class TunnelStream {
 public:
  struct Impl;
  explicit TunnelStream(std::shared_ptr<Impl> impl);
  TunnelStream(TunnelStream&&) noexcept;
  TunnelStream& operator=(TunnelStream&&) noexcept;
  ~TunnelStream();

  // Bytes placed into `buffer`; 0 means the end of the stream.
  base::Task<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buffer);
  // Queues all of `bytes` as one binary message; written out once more than the write buffer
  // is queued, otherwise at the next flush.
  base::Task<std::expected<void, IoError>> write(base::ByteView bytes);
  // Whether the messages written next carry bulk data (ByteStream::set_bulk).
  void set_bulk(bool bulk);
  base::Task<std::expected<void, IoError>> flush();
  // Starts the closing handshake and writes it out.
  base::Task<std::expected<void, IoError>> shutdown();

 private:
  std::shared_ptr<Impl> impl_;
};

// Opens a tunnel to `target`'s WebSocket `path` (begins with "/"), through `proxy` when given,
// all within `timings.open_deadline`.
// With g++ 12, pass named HostPort values: a braced temporary (`HostPort{...}`) handed straight
// to a coroutine inside `co_await` is copied bitwise by that compiler and freed twice.
base::Task<std::expected<TunnelStream, TransportError>> open_tunnel(HostPort target,
                                                                    std::string path,
                                                                    TlsConfigPtr tls,
                                                                    std::optional<HostPort> proxy,
                                                                    TunnelTimings timings = {});

}  // namespace qfh::transport
