// QUIC over a punched UDP socket (ngtcp2 with GnuTLS), with mutually pinned self-signed
// certificates.
//
//   auto cert = make_p2p_certificate();                       // fresh P-256 key, SAN "qfh-p2p"
//   auto config = quic_client_config(*cert, peer_digest, rtt); // or quic_server_config(...)
//   auto endpoint = QuicEndpoint::create(std::move(socket), *config);
//   auto stream = co_await (*endpoint)->connect(peer);        // or ->accept()
//
// A QuicEndpoint drives one connection on the socket it owns (a server takes the first one);
// every ngtcp2 and GnuTLS call of that connection runs on the endpoint's strand, while the
// stream's bytes are handed over under a lock, without a hop to that strand. A QuicStream
// is the first bidirectional stream as a transport::ByteStream: flush does nothing, shutdown
// finishes the send half, and dropping it finishes the send half and leaves
// quic_connection_task behind, which closes the connection after the closing grace.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "qfh/base/bytes.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/transport/framed.hpp"
#include "qfh/transport/ids.hpp"

namespace qfh::p2p {

using udp = boost::asio::ip::udp;
using base::Bytes;
using base::ByteView;
using base::Clock;
using base::Task;
using transport::Role;
using Digest32 = std::array<std::uint8_t, 32>;
using CheckId = std::array<std::uint8_t, 16>;

using namespace std::chrono_literals;

// Every time of the peer-to-peer path; tests shorten them.
struct P2pTimings {
  Clock::duration stun_limit = 800ms;   // per STUN server
  Clock::duration check_deadline = 8s;  // the whole check phase
  Clock::duration probe_tick = 20ms;    // one probe per tick
  Clock::duration host_hold = 1500ms;   // host: probing the selected peer before QUIC
  Clock::duration quic_phase = 6s;      // handshake, stream and proof
  Clock::duration idle_timeout = 8s;    // QUIC idle time-out
  Clock::duration keep_alive = 2s;      // QUIC keep-alive interval
  Clock::duration close_grace = 2s;     // a dropped path's connection lingers this long
};

struct P2pError {
  enum class Kind { Socket, Tls, Quic, NoPairAnswered, PeerTimeout, PathClosed, WrongSession };
  Kind kind = Kind::NoPairAnswered;
  std::string text;  // Socket: the system error's text; Tls, Quic: the inner text

  static P2pError socket(std::error_code ec) { return {Kind::Socket, ec.message()}; }
  static P2pError tls(std::string t) { return {Kind::Tls, std::move(t)}; }
  static P2pError quic(std::string t) { return {Kind::Quic, std::move(t)}; }
  static P2pError no_pair_answered() { return {Kind::NoPairAnswered, {}}; }
  static P2pError peer_timeout() { return {Kind::PeerTimeout, {}}; }
  static P2pError path_closed() { return {Kind::PathClosed, {}}; }
  static P2pError wrong_session() { return {Kind::WrongSession, {}}; }

  std::string display() const;
  bool operator==(const P2pError&) const = default;
};
std::string format_p2p_error(const P2pError& error);

struct P2pCertificate {
  Bytes certificate;  // DER of the self-signed X.509 certificate
  Bytes private_key;  // PKCS#8 DER
  Digest32 digest{};  // SHA-256 of `certificate`
};
std::expected<P2pCertificate, P2pError> make_p2p_certificate();

inline constexpr const char* kP2pServerName = "qfh-p2p";
inline constexpr const char* kP2pAlpn = "qfh-p2p/1";
inline constexpr std::uint32_t kQuicVersion = 1;

// How a connection paces and bounds what it has in flight. The rate-based kinds keep a slow
// link's router queue short and ride out random loss; the loss-based one fills the queue.
enum class CongestionControl { Cubic, Bbr, Bbr2 };

// The transport settings both sides use.
struct TransportConfig {
  Clock::duration idle_timeout = 8s;
  Clock::duration keep_alive = 2s;
  std::uint64_t peer_bidi_streams = 1;
  std::uint64_t peer_uni_streams = 0;
  std::uint64_t stream_receive_window = 16 * 1024 * 1024;
  std::uint64_t connection_receive_window = 32 * 1024 * 1024;
  std::uint64_t send_window = 32 * 1024 * 1024;
  std::uint64_t max_datagram_frame_size = 0;  // no DATAGRAM frames
  Clock::duration initial_rtt = 333ms;
  CongestionControl congestion_control = CongestionControl::Bbr;
  // On top of the congestion control, at most the path's recent delivery rate x (its quickest
  // round trip + 40 ms) in flight, as on the session's TCP paths (benchmarks turn it off).
  bool bound_in_flight = true;
};
inline constexpr Clock::duration kDefaultInitialRtt = 333ms;
inline constexpr Clock::duration kMinimumInitialRtt = 1ms;
// The client's initial estimate is the measured round-trip time raised to 1 ms, 333 ms without
// one; the server always starts from 333 ms.
TransportConfig p2p_transport_config(Role role, std::optional<Clock::duration> measured_rtt,
                                     const P2pTimings& timings = {});

// The certificate check of both sides: exactly one certificate whose DER hashes to `pin`.
// Name, dates, usages and the certificate's own signature are not looked at.
struct Pinned {
  Digest32 pin{};
  std::string provider = "gnutls-default";  // whose algorithms check handshake signatures

  bool accepts(std::span<const ByteView> peer_chain) const;
  std::string debug() const;  // Pinned { pin: <hex>, provider: "..." }
};

struct QuicTls;  // GnuTLS credentials and priorities, shared by the connections of a config

struct QuicConfig {
  Role role = Role::Controller;  // Controller: client, Host: server
  TransportConfig transport;
  Pinned pinned;
  Clock::duration close_grace = 2s;  // how long a dropped stream's connection lingers
  std::shared_ptr<QuicTls> tls;
};
using QuicConfigPtr = std::shared_ptr<const QuicConfig>;

// What a side presents: the certificate chain (normally one) and its PKCS#8 key; an empty
// chain presents nothing.
struct TlsIdentity {
  std::vector<Bytes> chain;
  Bytes private_key;
};

std::expected<QuicConfigPtr, P2pError> quic_client_config(
    const P2pCertificate& own, const Digest32& peer_digest,
    std::optional<Clock::duration> measured_rtt, const P2pTimings& timings = {});
std::expected<QuicConfigPtr, P2pError> quic_server_config(const P2pCertificate& own,
                                                          const Digest32& peer_digest,
                                                          const P2pTimings& timings = {});
// The builder behind both, for any identity (tests present odd chains with it).
std::expected<QuicConfigPtr, P2pError> build_quic_config(
    Role role, const TlsIdentity& identity, const Digest32& peer_digest,
    std::optional<Clock::duration> measured_rtt, const P2pTimings& timings);

class QuicCore;
class QuicStream;

// A look at a connection's path, as its congestion control sees it.
struct QuicPathStats {
  std::uint64_t bytes_in_flight = 0;  // sent, neither acknowledged nor declared lost
  std::uint64_t congestion_window = 0;
  std::uint64_t delivery_rate = 0;  // the congestion control's latest sample, bytes per second
  Clock::duration latest_rtt{}, smoothed_rtt{}, min_rtt{};
};

// The connection handle: the connection closes when the last one is dropped.
class QuicConnection {
 public:
  explicit QuicConnection(std::shared_ptr<QuicCore> core) : core_(std::move(core)) {}
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;
  udp::endpoint remote_endpoint() const;
  bool closed() const;
  QuicCore& core() { return *core_; }

 private:
  std::shared_ptr<QuicCore> core_;
};

class QuicEndpoint : public std::enable_shared_from_this<QuicEndpoint> {
 public:
  // Takes the socket over as it is (the same registration with the runtime).
  static std::expected<std::shared_ptr<QuicEndpoint>, P2pError> create(udp::socket socket,
                                                                       QuicConfigPtr config);
  ~QuicEndpoint();  // closes the connection unless a stream took it over
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  // Client: connect with server name "qfh-p2p", complete the handshake, open the stream.
  // A connect refused at once is Tls; a failed handshake or stream is Quic.
  Task<std::expected<std::unique_ptr<QuicStream>, P2pError>> connect(udp::endpoint peer);
  // Server: the first connection, its handshake and the first bidirectional stream the peer
  // opens. PathClosed when the endpoint stops before a connection arrives.
  Task<std::expected<std::unique_ptr<QuicStream>, P2pError>> accept();

  explicit QuicEndpoint(std::shared_ptr<QuicCore> core) : core_(std::move(core)) {}

 private:
  Task<std::expected<std::unique_ptr<QuicStream>, P2pError>> stream_when_ready();
  std::shared_ptr<QuicCore> core_;
  bool handed_out_ = false;
};

class QuicStream final : public transport::ByteStream {
 public:
  QuicStream(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<QuicConnection> connection)
      : _endpoint(std::move(endpoint)), connection(std::move(connection)) {}
  ~QuicStream() override;

  Task<std::expected<std::size_t, transport::IoError>> read_some(
      std::span<std::uint8_t> buffer) override;
  std::optional<std::expected<std::size_t, transport::IoError>> try_read_some(
      std::span<std::uint8_t> buffer) override;
  Task<std::expected<std::size_t, transport::IoError>> write_some(ByteView data) override;
  void set_bulk(bool bulk) override;
  Task<std::expected<void, transport::IoError>> flush() override;
  Task<std::expected<void, transport::IoError>> shutdown() override;

  udp::endpoint remote_endpoint() const { return connection->remote_endpoint(); }
  // Whether the connection lets this side open one more stream now (tests of the limits).
  Task<bool> can_open_stream(bool bidirectional);
  // The path's figures now; nullopt once the connection has ended.
  Task<std::optional<QuicPathStats>> path_stats();

  std::shared_ptr<QuicEndpoint> _endpoint;  // kept so the endpoint lives as long as the stream
  std::shared_ptr<QuicConnection> connection;
};

// What a dropped QuicStream leaves behind: holds the connection until it closes, at most
// `grace`, then lets go of it.
Task<void> quic_connection_task(std::shared_ptr<QuicConnection> connection, Clock::duration grace);

// The client's QUIC phase without the proof: connect and open the stream, within
// timings.quic_phase (else PeerTimeout). The proof is written apart, on the one stream kept.
Task<std::expected<std::unique_ptr<QuicStream>, P2pError>> connect_quic_client(
    udp::socket socket, udp::endpoint peer, const P2pCertificate& own, Digest32 peer_digest,
    std::optional<Clock::duration> measured_rtt, P2pTimings timings = {});
// Writes the 16-byte proof whole; PathClosed when the stream takes no more.
Task<std::expected<void, P2pError>> write_proof(QuicStream& stream, CheckId proof);

// The QUIC phase of a punched path. Client: connect, open the stream and write `proof`.
// Server: accept, read exactly 16 bytes and compare them with `proof`. Both within
// timings.quic_phase (else PeerTimeout).
Task<std::expected<std::unique_ptr<QuicStream>, P2pError>> run_quic_client(
    udp::socket socket, udp::endpoint peer, const P2pCertificate& own, Digest32 peer_digest,
    std::optional<Clock::duration> measured_rtt, CheckId proof, P2pTimings timings = {});
Task<std::expected<std::unique_ptr<QuicStream>, P2pError>> run_quic_server(
    udp::socket socket, const P2pCertificate& own, Digest32 peer_digest, CheckId proof,
    P2pTimings timings = {});

}  // namespace qfh::p2p
