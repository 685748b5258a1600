// What the QUIC files share beyond the public header: the connection core behind a
// QuicEndpoint, its QuicConnection handles and its QuicStream, the GnuTLS side of a config, and
// a few helpers. The core's code lies in quic_connection.cpp (set-up, the loop, closing),
// quic_stream.cpp (the stream's buffers) and quic_packets.cpp (datagrams in and out).
#pragma once
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "qfh/p2p/quic.hpp"
#include "qfh/transport/path_bound.hpp"
#include "udp_io.hpp"

namespace qfh::p2p {

constexpr std::size_t kCidLen = 18;
constexpr std::size_t kMaxPacket = 65527;

struct QuicTls {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  ~QuicTls() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
    if (priority) gnutls_priority_deinit(priority);
  }
};

// GnuTLS's text for an error code.
std::string gnutls_text(int rv);

// What ngtcp2 is given as the time: the steady clock, and durations, in nanoseconds.
ngtcp2_tstamp timestamp();
std::uint64_t ns(Clock::duration d);

// Whether the runtime behind `ex` still runs handlers (an io_context that was stopped does not).
bool runtime_alive(const base::Executor& ex);

// The certificate check of every TLS session of a config: the peer's chain against the pin of
// the session's core.
int verify_peer(gnutls_session_t session);

class QuicCore : public std::enable_shared_from_this<QuicCore> {
 public:
  // ---- the connection (quic_connection.cpp) ----

  QuicCore(udp::socket socket, QuicConfigPtr config);
  ~QuicCore();

  struct SessionRef {
    ngtcp2_crypto_conn_ref ref;  // first: ngtcp2's crypto layer reads the session pointer as it
    QuicCore* core;
  };

  std::expected<void, P2pError> prepare();
  void start();

  // Called from any thread: the last handle went away.
  void request_close();
  udp::endpoint remote() const;
  bool finished_flag() const { return finished_atomic_.load(); }

  // ---- strand-only ----

  std::expected<void, P2pError> start_client(udp::endpoint peer);

  enum class Ready { Wait, Stream, Failed, Stopped };
  Ready readiness() const;
  std::string error_text() const { return error_.value_or("the connection closed"); }
  bool can_open(bool bidi);
  std::optional<QuicPathStats> stats() const;

  // ---- the stream (quic_stream.cpp) ----

  // Stream side, from any thread: the buffers are shared with the loop under io_mutex_, so a
  // read or write that finds data or room does not hop to the strand. nullopt: wait for
  // rx_signal_ (take_rx) or tx_signal_ (put_tx). put_tx takes at most what keeps the bytes
  // not yet sent within transport::kUnsentLimit, whatever the sizes of the calls.
  std::optional<std::expected<std::size_t, transport::IoError>> take_rx(
      std::span<std::uint8_t> out);
  std::optional<std::expected<std::size_t, transport::IoError>> put_tx(ByteView data);
  // Whether the writes that follow carry bulk data: put_tx then keeps what the stream holds
  // unacknowledged within the path's shorter bulk bound (transport::kBulkAllowance).
  void set_tx_bulk(bool bulk);
  std::expected<void, transport::IoError> finish_send();
  void request_finish_send();

  base::Notify& rx_signal() { return rx_signal_; }
  base::Notify& tx_signal() { return tx_signal_; }
  base::Notify& state_signal() { return state_signal_; }
  base::Notify& closed_signal() { return closed_signal_; }
  bool finished() const { return finished_; }
  const QuicConfig& config() const { return *config_; }
  base::Executor strand() const { return strand_; }
  base::Executor io() const { return io_; }

 private:
  // ---- set-up (quic_connection.cpp) ----

  static void random_cid(ngtcp2_cid& cid);
  ngtcp2_path current_path(const udp::endpoint& remote);
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params);
  ngtcp2_callbacks callbacks();
  std::expected<void, P2pError> setup_tls();
  bool accept_first(const std::uint8_t* data, std::size_t len, const udp::endpoint& source);

  // ---- the loop and closing (quic_connection.cpp) ----

  // The connection's work, on the strand, whenever something happened: timers that are due,
  // credit for the peer, the packets there is room for, and the datagrams queued. Then it arms
  // the socket and the timer for what comes next. Driven by callbacks rather than by a task
  // waiting on several things at once, so that a packet in or out costs no extra hop.
  void drive();
  // From any thread: drive on the strand, at once when the strand is free.
  void kick();
  void arm_read();
  void arm_timer(ngtcp2_tstamp expiry);
  void after_progress();
  void on_expiry();
  void close_with_liberr(int liberr, std::string text);
  void close_with(const ngtcp2_connection_close_error& ccerr, std::string text);
  void close_locally(std::string text);
  // The runtime has stopped (nothing else runs the strand any more): say goodbye to the peer
  // and close the socket, without waking tasks that will never run.
  void close_without_runtime();
  void fail_quietly(std::string text);
  void finish();
  void set_remote(const udp::endpoint& r);

  // ---- the stream's buffers (quic_stream.cpp) ----

  // Under io_mutex_: the bytes go at the end of the last block, or into new blocks, so that
  // neither side ever moves what is buffered.
  void append_rx(const std::uint8_t* data, std::size_t len);
  void acked(std::uint64_t upto);
  void advance_sent(std::size_t n);

  // ---- datagrams in and out (quic_packets.cpp) ----

  // Up to kDatagramsPerTurn datagrams that are queued now, several per system call; the
  // number read. The reader hears of new stream data once per batch.
  int read_datagrams(detail::DatagramBatch& batch);
  void on_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& source);
  // Whether a packet belongs to the connection already served (its destination id is one of
  // ours, or the client's original one while the handshake runs).
  bool ours(const std::uint8_t* data, std::size_t len);
  // Writes the packets ngtcp2 has for now; true when it stopped at its turn's limit with more
  // to write. Stops early when the socket buffer is full (see send_batch).
  bool flush_out();
  // What may still go in flight within the bound of TransportConfig::bound_in_flight;
  // nullopt: no bound (turned off, or no rate or round trip measured yet).
  std::optional<std::uint64_t> in_flight_room();
  // Sends `segments` packets that lie back to back in out_ from `start`, each `packet` bytes
  // but the last: in one call with UDP_SEGMENT where the kernel takes it, else one call each.
  // On a full socket buffer the rest is kept in pending_ and sent once the socket has room;
  // false then. A packet that finds no room the second time is lost, as on the network.
  bool send_batch(const udp::endpoint& to, std::size_t start, std::size_t len, std::size_t packet,
                  std::size_t segments);
  // Waits for room for pending_, once.
  void retry_pending();
  void send_now(std::size_t len);

  base::Executor io_;      // the runtime the socket belongs to
  base::Executor strand_;  // every ngtcp2 and GnuTLS call of the connection runs here
  udp::socket socket_;
  QuicConfigPtr config_;
  udp::endpoint local_;
  udp::endpoint remote_sa_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  SessionRef ref_{};
  ngtcp2_cid original_dcid_{};
  std::array<std::uint8_t, kMaxPacket> out_{};
  std::unique_ptr<detail::DatagramBatch> batch_;
  boost::asio::steady_timer timer_;
  ngtcp2_tstamp timer_at_ = UINT64_MAX;  // when the armed timer fires; UINT64_MAX: none armed
  bool read_armed_ = false, write_armed_ = false;
  bool driving_ = false, drive_again_ = false, drive_posted_ = false;
  struct Pending {
    udp::endpoint to;
    std::size_t start = 0, len = 0, packet = 0, segments = 0;
  };
  std::optional<Pending> pending_;  // packets waiting for room in the socket buffer
  bool gso_ = false;                // sends batches with UDP_SEGMENT
  // The delivery rate of the in-flight bound: bytes that left the path (sent and no longer in
  // flight) over spans of at least a round trip, the largest sample of the last one to two
  // windows.
  std::uint64_t tx_bytes_ = 0;  // every packet written
  transport::DeliveryRate delivery_rate_;
  ngtcp2_tstamp sample_start_ = 0;
  std::uint64_t sample_delivered_ = 0;
  bool rx_arrived_ = false;  // stream data came in the current batch of datagrams

  bool handshake_done_ = false;
  bool handshake_confirmed_ = false;
  std::int64_t stream_id_ = -1;
  bool stream_closed_ = false;
  std::optional<std::string> error_;
  bool finished_ = false;
  std::atomic<bool> finished_atomic_{false};
  bool close_requested_ = false;

  // Shared with the stream's reader and writer: the received bytes, the written ones not yet
  // taken by the loop, the window's count, and how the stream ended.
  std::mutex io_mutex_;
  std::deque<Bytes> rx_;    // blocks of at most kRxBlock bytes, oldest first
  std::size_t rx_pos_ = 0;  // read so far in the first block
  std::vector<Bytes> rx_spares_;
  bool rx_fin_ = false;
  std::optional<std::string> rx_error_;
  std::uint64_t consumed_unreported_ = 0;
  std::vector<Bytes> tx_incoming_;
  std::vector<Bytes> tx_spares_;
  std::uint64_t tx_unacked_ = 0;  // taken from writers, not yet acknowledged
  std::uint64_t tx_taken_ = 0;    // taken from writers in all
  std::uint64_t tx_sent_ = 0;     // of those, sent at least once (sent_offset_)
  bool tx_waiting_ = false;       // a writer waits for room in the window
  bool tx_bulk_ = false;          // the writer's next bytes are bulk data
  std::uint64_t bulk_bound_ = 0;  // what bulk data may keep unacknowledged; 0: not known
  // What bulk data may keep unsent (transport::bulk_unsent_limit); others keep kUnsentLimit.
  std::uint64_t bulk_unsent_ = transport::kUnsentLimit;
  // Under io_mutex_: what the writer's next bytes may keep unsent.
  std::uint64_t unsent_limit() const { return tx_bulk_ ? bulk_unsent_ : transport::kUnsentLimit; }
  bool fin_requested_ = false;
  std::optional<std::string> tx_error_;
  std::optional<std::string> stream_error_;  // the connection ended: the text every call gets

  // On the strand. Bytes handed to the stream stay here until acknowledged: ngtcp2 does not
  // copy them.
  std::deque<Bytes> tx_chunks_;
  std::uint64_t tx_base_ = 0;  // stream offset of the first kept chunk
  std::uint64_t tx_end_ = 0;   // stream offset after the last byte taken
  std::uint64_t sent_offset_ = 0;
  std::uint64_t acked_offset_ = 0;
  std::size_t send_idx_ = 0, send_off_ = 0;  // where sent_offset_ lies in tx_chunks_
  bool fin_sent_ = false;

  base::Notify rx_signal_, tx_signal_, state_signal_, closed_signal_;
  mutable std::mutex remote_mutex_;
  udp::endpoint remote_copy_;
};

}  // namespace qfh::p2p
