#include "qfh/p2p/quic.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "udp_io.hpp"

namespace qfh::p2p {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using transport::IoError;

// ---- errors ---------------------------------------------------------------------------------

std::string P2pError::display() const {
  switch (kind) {
    case Kind::Socket: return "socket: " + text;
    case Kind::Tls: return "tls: " + text;
    case Kind::Quic: return "quic: " + text;
    case Kind::NoPairAnswered: return "no candidate pair answered";
    case Kind::PeerTimeout: return "the peer did not finish in time";
    case Kind::PathClosed: return "the path closed";
    case Kind::WrongSession: return "the stream did not prove it belongs to this session";
  }
  return {};
}

std::string format_p2p_error(const P2pError& error) { return error.display(); }

namespace {

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

Digest32 sha256(ByteView bytes) {
  Digest32 d{};
  SHA256(bytes.data(), bytes.size(), d.data());
  return d;
}

gnutls_datum_t datum(ByteView bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

Bytes take_datum(gnutls_datum_t& d) {
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

}  // namespace

// ---- certificate ----------------------------------------------------------------------------

std::expected<P2pCertificate, P2pError> make_p2p_certificate() {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  auto fail = [&](int rv) {
    cleanup();
    return std::unexpected(P2pError::tls(gnutls_text(rv)));
  };
  int rv = gnutls_x509_privkey_init(&key);
  if (rv < 0) return fail(rv);
  rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return fail(rv);
  if ((rv = gnutls_x509_crt_init(&crt)) < 0) return fail(rv);
  std::uint8_t serial[16];
  detail::fill_random(serial);
  serial[0] &= 0x7f;  // a positive serial number
  const std::time_t now = std::time(nullptr);
  const char* name = kP2pServerName;
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 60)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + 365 * 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name, std::strlen(name))) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name, std::strlen(name),
                                                 GNUTLS_FSAN_SET)) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, key)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0)
    return fail(rv);
  gnutls_datum_t der{}, pkcs8{};
  if ((rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der)) < 0) return fail(rv);
  P2pCertificate out;
  out.certificate = take_datum(der);
  if ((rv = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pkcs8)) < 0)
    return fail(rv);
  out.private_key = take_datum(pkcs8);
  out.digest = sha256(out.certificate);
  cleanup();
  return out;
}

// ---- configuration --------------------------------------------------------------------------

TransportConfig p2p_transport_config(Role role, std::optional<Clock::duration> measured_rtt,
                                     const P2pTimings& timings) {
  TransportConfig c;
  c.idle_timeout = timings.idle_timeout;
  c.keep_alive = timings.keep_alive;
  if (role == Role::Controller && measured_rtt)
    c.initial_rtt = std::max<Clock::duration>(*measured_rtt, kMinimumInitialRtt);
  else
    c.initial_rtt = kDefaultInitialRtt;
  return c;
}

bool Pinned::accepts(std::span<const ByteView> peer_chain) const {
  if (peer_chain.size() != 1) return false;
  const Digest32 d = sha256(peer_chain[0]);
  return base::constant_time_equal(d, pin);
}

std::string Pinned::debug() const {
  return fmt::format("Pinned {{ pin: {}, provider: \"{}\" }}", base::to_hex(pin), provider);
}

struct QuicTls {
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  ~QuicTls() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
    if (priority) gnutls_priority_deinit(priority);
  }
};

namespace {

// TLS 1.3 only (QUIC), without the middlebox compatibility mode.
constexpr const char* kPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

int verify_peer(gnutls_session_t session);

}  // namespace

std::expected<QuicConfigPtr, P2pError> build_quic_config(Role role, const TlsIdentity& identity,
                                                         const Digest32& peer_digest,
                                                         std::optional<Clock::duration> measured_rtt,
                                                         const P2pTimings& timings) {
  auto tls = std::make_shared<QuicTls>();
  int rv = gnutls_certificate_allocate_credentials(&tls->credentials);
  if (rv < 0) return std::unexpected(P2pError::tls(gnutls_text(rv)));
  if (!identity.chain.empty()) {
    std::vector<gnutls_x509_crt_t> crts;
    gnutls_x509_privkey_t key = nullptr;
    auto release = [&] {
      for (auto c : crts) gnutls_x509_crt_deinit(c);
      if (key) gnutls_x509_privkey_deinit(key);
    };
    for (const auto& der : identity.chain) {
      gnutls_x509_crt_t c = nullptr;
      if ((rv = gnutls_x509_crt_init(&c)) < 0) break;
      crts.push_back(c);
      auto d = datum(der);
      if ((rv = gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER)) < 0) break;
    }
    if (rv >= 0 && (rv = gnutls_x509_privkey_init(&key)) >= 0) {
      auto d = datum(identity.private_key);
      rv = gnutls_x509_privkey_import_pkcs8(key, &d, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    }
    if (rv >= 0)
      rv = gnutls_certificate_set_x509_key(tls->credentials, crts.data(),
                                           static_cast<unsigned>(crts.size()), key);
    release();
    if (rv < 0) return std::unexpected(P2pError::tls(gnutls_text(rv)));
  }
  gnutls_certificate_set_verify_function(tls->credentials, verify_peer);
  const char* err_pos = nullptr;
  if ((rv = gnutls_priority_init(&tls->priority, kPriorities, &err_pos)) < 0)
    return std::unexpected(P2pError::tls(gnutls_text(rv)));
  // QUIC's initial packets need TLS_AES_128_GCM_SHA256.
  const unsigned* ciphers = nullptr;
  int n = gnutls_priority_cipher_list(tls->priority, &ciphers);
  if (n <= 0 || std::find(ciphers, ciphers + n, GNUTLS_CIPHER_AES_128_GCM) == ciphers + n)
    return std::unexpected(P2pError::tls("the TLS 1.3 suite TLS_AES_128_GCM_SHA256 is not available"));

  auto config = std::make_shared<QuicConfig>();
  config->role = role;
  config->transport = p2p_transport_config(role, measured_rtt, timings);
  config->pinned.pin = peer_digest;
  config->close_grace = timings.close_grace;
  config->tls = std::move(tls);
  return QuicConfigPtr(std::move(config));
}

std::expected<QuicConfigPtr, P2pError> quic_client_config(const P2pCertificate& own,
                                                          const Digest32& peer_digest,
                                                          std::optional<Clock::duration> measured_rtt,
                                                          const P2pTimings& timings) {
  TlsIdentity id{{own.certificate}, own.private_key};
  return build_quic_config(Role::Controller, id, peer_digest, measured_rtt, timings);
}

std::expected<QuicConfigPtr, P2pError> quic_server_config(const P2pCertificate& own,
                                                          const Digest32& peer_digest,
                                                          const P2pTimings& timings) {
  TlsIdentity id{{own.certificate}, own.private_key};
  return build_quic_config(Role::Host, id, peer_digest, std::nullopt, timings);
}

// ---- the connection core --------------------------------------------------------------------

namespace {

constexpr std::size_t kCidLen = 18;
constexpr std::size_t kMaxPacket = 65527;
constexpr std::size_t kMaxVecs = 16;
constexpr int kPacketsPerFlush = 1024;  // then the loop turns once, so reads are not starved
constexpr int kDatagramsPerTurn = 256;
constexpr std::size_t kMaxSegments = 64;        // packets in one GSO send (the kernel's limit)
constexpr std::size_t kMaxBatchBytes = 65000;   // and their bytes, below the IP length limit
constexpr std::size_t kRecvSlots = 16;          // datagrams per receive call
constexpr std::size_t kRecvSlotBytes = 65536;   // a whole datagram, or a coalesced run of them
constexpr std::size_t kSpareChunks = 64;        // acknowledged send buffers kept for reuse
constexpr std::size_t kRxBlock = 256 * 1024;    // received bytes are buffered in blocks of this
constexpr std::size_t kSpareBlocks = 4;         // emptied blocks kept for reuse
constexpr std::uint64_t kCreditStep = 256 * 1024;  // consumed bytes before new credit goes out
constexpr int kSocketBuffer = 4 * 1024 * 1024;  // asked of the kernel, which may give less

ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(Clock::now().time_since_epoch().count());
}

std::uint64_t ns(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Whether the runtime behind `ex` still runs handlers (an io_context that was stopped does not).
bool runtime_alive(const base::Executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return !io->context().stopped();
  return true;
}

std::string describe_close(const ngtcp2_connection_close_error& ccerr) {
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  std::string text;
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && ccerr.error_code >= 0x100 &&
      ccerr.error_code <= 0x1ff) {
    const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ccerr.error_code - 0x100));
    text = fmt::format("the peer ended the handshake (TLS alert {})", alert ? alert : "unknown");
  } else if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    text = fmt::format("the peer closed the connection (application code {})", ccerr.error_code);
  } else {
    text = fmt::format("the peer closed the connection (transport error 0x{:x})", ccerr.error_code);
  }
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace

class QuicCore : public std::enable_shared_from_this<QuicCore> {
 public:
  QuicCore(udp::socket socket, QuicConfigPtr config)
      : io_(socket.get_executor()),
        strand_(asio::make_strand(socket.get_executor())),
        socket_(std::move(socket)),
        config_(std::move(config)),
        wake_(strand_),
        rx_signal_(strand_),
        tx_signal_(strand_),
        state_signal_(strand_),
        closed_signal_(strand_) {
    ref_.ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return reinterpret_cast<SessionRef*>(r)->core->conn_; };
    ref_.ref.user_data = nullptr;
    ref_.core = this;
  }
  ~QuicCore() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
  }

  struct SessionRef {
    ngtcp2_crypto_conn_ref ref;  // first: ngtcp2's crypto layer reads the session pointer as it
    QuicCore* core;
  };

  std::expected<void, P2pError> prepare() {
    boost::system::error_code ec;
    auto local = socket_.local_endpoint(ec);
    if (ec) return std::unexpected(P2pError::socket(ec));
    socket_.non_blocking(true, ec);
    if (ec) return std::unexpected(P2pError::socket(ec));
    local_ = local;
    // Room for a window's bursts; segmentation offload where the kernel has it.
    socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
    socket_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
    gso_ = detail::can_send_segments(socket_);
    detail::receive_coalesced(socket_);
    return {};
  }

  void start() {
    asio::co_spawn(strand_, run(shared_from_this()), asio::detached);
  }

  // Runs `f` on the strand and resumes the caller on its own executor. Not a coroutine itself,
  // so the function object is moved into the spawned task, never passed as a temporary.
  template <class F>
  auto on_strand(F f) {
    using R = std::invoke_result_t<F&>;
    auto call = [](F f) -> Task<R> { co_return f(); };
    return base::run_on(strand_, call(std::move(f)));
  }

  // Called from any thread: the last handle went away.
  void request_close() {
    auto self = shared_from_this();
    if (!runtime_alive(io_)) {
      close_without_runtime();
      return;
    }
    asio::post(strand_, [self] {
      self->close_requested_ = true;
      self->wake_.notify_one();
    });
  }
  void request_finish_send() {
    if (!runtime_alive(io_)) return;
    {
      std::lock_guard lock(io_mutex_);
      fin_requested_ = true;
    }
    wake_.notify_one();
  }

  udp::endpoint remote() const {
    std::lock_guard lock(remote_mutex_);
    return remote_copy_;
  }
  bool finished_flag() const { return finished_atomic_.load(); }

  // ---- strand-only ----

  std::expected<void, P2pError> start_client(udp::endpoint peer) {
    if (conn_) return std::unexpected(P2pError::tls("the endpoint is connected already"));
    set_remote(peer);
    ngtcp2_cid dcid, scid;
    random_cid(dcid);
    random_cid(scid);
    ngtcp2_path path = current_path(peer);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params);
    ngtcp2_callbacks cb = callbacks();
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                    &params, nullptr, this);
    if (rv != 0) {
      conn_ = nullptr;
      return std::unexpected(P2pError::tls(ngtcp2_strerror(rv)));
    }
    if (auto t = setup_tls(); !t) return t;
    ngtcp2_conn_set_keep_alive_timeout(conn_, ns(config_->transport.keep_alive));
    wake_.notify_one();
    return {};
  }

  enum class Ready { Wait, Stream, Failed, Stopped };
  Ready readiness() const {
    if (conn_ && handshake_done_ && stream_id_ >= 0) return Ready::Stream;
    if (finished_) return conn_ ? Ready::Failed : Ready::Stopped;
    if (error_) return Ready::Failed;
    return Ready::Wait;
  }
  std::string error_text() const { return error_.value_or("the connection closed"); }

  // Stream side, from any thread: the buffers are shared with the loop under io_mutex_, so a
  // read or write that finds data or room does not hop to the strand. nullopt: wait for
  // rx_signal_ (take_rx) or tx_signal_ (put_tx).
  std::optional<std::expected<std::size_t, IoError>> take_rx(std::span<std::uint8_t> out) {
    bool credit = false;
    std::optional<std::expected<std::size_t, IoError>> result;
    {
      std::lock_guard lock(io_mutex_);
      if (!rx_.empty()) {
        std::size_t n = 0;
        while (n < out.size() && !rx_.empty()) {
          Bytes& front = rx_.front();
          const std::size_t step = std::min(front.size() - rx_pos_, out.size() - n);
          std::memcpy(out.data() + n, front.data() + rx_pos_, step);
          n += step;
          rx_pos_ += step;
          if (rx_pos_ == front.size()) {
            if (rx_spares_.size() < kSpareBlocks) rx_spares_.push_back(std::move(front));
            rx_.pop_front();
            rx_pos_ = 0;
          }
        }
        consumed_unreported_ += n;
        // The loop hands the peer new credit in steps, far below the window, so the peer is
        // never held up by it and the loop is not woken for every read.
        credit = consumed_unreported_ >= kCreditStep;
        result = n;
      } else if (rx_fin_) {
        result = std::size_t{0};
      } else if (rx_error_) {
        result = std::unexpected(IoError::other(*rx_error_));
      } else if (stream_error_) {
        result = std::unexpected(IoError::other(*stream_error_));
      }
    }
    if (credit) wake_.notify_one();
    return result;
  }

  std::optional<std::expected<std::size_t, IoError>> put_tx(ByteView data) {
    std::size_t n = 0;
    {
      std::lock_guard lock(io_mutex_);
      if (stream_error_) return std::unexpected(IoError::other(*stream_error_));
      if (tx_error_) return std::unexpected(IoError::other(*tx_error_));
      if (fin_requested_) return std::unexpected(IoError::other("the sending half is finished"));
      const std::uint64_t window = config_->transport.send_window;
      if (tx_unacked_ >= window) {
        tx_waiting_ = true;
        return std::nullopt;
      }
      n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), window - tx_unacked_));
      // Copied once, into a buffer that stays until the peer acknowledges it: ngtcp2 sends and
      // resends from the application's bytes, and the caller reuses its own at once.
      Bytes chunk;
      if (!tx_spares_.empty()) {
        chunk = std::move(tx_spares_.back());
        tx_spares_.pop_back();
      }
      chunk.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      tx_incoming_.push_back(std::move(chunk));
      tx_unacked_ += n;
    }
    wake_.notify_one();
    return n;
  }

  std::expected<void, IoError> finish_send() {
    {
      std::lock_guard lock(io_mutex_);
      if (stream_error_) return std::unexpected(IoError::other(*stream_error_));
      fin_requested_ = true;
    }
    wake_.notify_one();
    return {};
  }

  bool can_open(bool bidi) {
    if (!conn_ || finished_) return false;
    int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv != 0) return false;
    // Opened only to see that it could be: shut it at once.
    ngtcp2_conn_shutdown_stream(conn_, id, 0);
    wake_.notify_one();
    return true;
  }

  base::Notify& rx_signal() { return rx_signal_; }
  base::Notify& tx_signal() { return tx_signal_; }
  base::Notify& state_signal() { return state_signal_; }
  base::Notify& closed_signal() { return closed_signal_; }
  bool finished() const { return finished_; }
  const QuicConfig& config() const { return *config_; }
  base::Executor strand() const { return strand_; }
  base::Executor io() const { return io_; }

 private:
  // Under io_mutex_: the bytes go at the end of the last block, or into new blocks, so that
  // neither side ever moves what is buffered.
  void append_rx(const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
      if (rx_.empty() || rx_.back().size() == kRxBlock) {
        Bytes block;
        if (!rx_spares_.empty()) {
          block = std::move(rx_spares_.back());
          rx_spares_.pop_back();
          block.clear();
        }
        block.reserve(kRxBlock);
        rx_.push_back(std::move(block));
      }
      Bytes& back = rx_.back();
      const std::size_t step = std::min(len, kRxBlock - back.size());
      back.insert(back.end(), data, data + step);
      data += step;
      len -= step;
    }
  }

  // ---- setup ----

  static void random_cid(ngtcp2_cid& cid) {
    std::uint8_t data[kCidLen];
    detail::fill_random(data);
    ngtcp2_cid_init(&cid, data, kCidLen);
  }

  ngtcp2_path current_path(const udp::endpoint& remote) {
    remote_sa_ = remote;
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
    p.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote_sa_.data());
    p.remote.addrlen = static_cast<ngtcp2_socklen>(remote_sa_.size());
    return p;
  }

  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    const auto& t = config_->transport;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    settings.initial_rtt = ns(t.initial_rtt);
    settings.max_stream_window = t.stream_receive_window;
    settings.max_window = t.connection_receive_window;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = t.peer_bidi_streams;
    params.initial_max_streams_uni = t.peer_uni_streams;
    params.initial_max_stream_data_bidi_local = t.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = t.stream_receive_window;
    params.initial_max_stream_data_uni = t.stream_receive_window;
    params.initial_max_data = t.connection_receive_window;
    params.max_idle_timeout = ns(t.idle_timeout);
    params.max_datagram_frame_size = t.max_datagram_frame_size;
  }

  ngtcp2_callbacks callbacks() {
    ngtcp2_callbacks cb{};
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) {
      auto* self = static_cast<QuicCore*>(ud);
      self->handshake_done_ = true;
      self->state_signal_.notify_one();
      return 0;
    };
    // The client counts its handshake done only when the server confirms it: with TLS 1.3 the
    // server checks the client's certificate after the client has finished.
    cb.handshake_confirmed = [](ngtcp2_conn*, void* ud) {
      auto* self = static_cast<QuicCore*>(ud);
      self->handshake_confirmed_ = true;
      self->state_signal_.notify_one();
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                             size_t len, void* ud, void*) {
      auto* self = static_cast<QuicCore*>(ud);
      if (id != self->stream_id_) {
        // Not ours (never expected within the stream limits): keep its credit flowing.
        ngtcp2_conn_extend_max_stream_offset(conn, id, len);
        ngtcp2_conn_extend_max_offset(conn, len);
        return 0;
      }
      {
        std::lock_guard lock(self->io_mutex_);
        self->append_rx(data, len);
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) self->rx_fin_ = true;
      }
      self->rx_arrived_ = true;  // the reader is woken once per batch of datagrams
      return 0;
    };
    cb.stream_open = [](ngtcp2_conn* conn, int64_t id, void* ud) {
      auto* self = static_cast<QuicCore*>(ud);
      const bool bidi = (id & 0x2) == 0;
      const bool from_client = (id & 0x1) == 0;
      if (self->config_->role == Role::Host && bidi && from_client && self->stream_id_ < 0) {
        self->stream_id_ = id;
        self->state_signal_.notify_one();
      }
      (void)conn;
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
      auto* self = static_cast<QuicCore*>(ud);
      if (id == self->stream_id_) self->acked(offset + len);
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void*) {
      auto* self = static_cast<QuicCore*>(ud);
      if (id == self->stream_id_) {
        {
          std::lock_guard lock(self->io_mutex_);
          if (!self->rx_fin_ && !self->rx_error_) self->rx_error_ = "the stream was closed";
        }
        self->stream_closed_ = true;
        self->rx_signal_.notify_one();
        self->tx_signal_.notify_one();
      }
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* ud, void*) {
      auto* self = static_cast<QuicCore*>(ud);
      if (id != self->stream_id_) return 0;
      std::lock_guard lock(self->io_mutex_);
      if (!self->rx_fin_) {
        self->rx_error_ = "the peer reset the stream";
        self->rx_signal_.notify_one();
      }
      return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
      auto* self = static_cast<QuicCore*>(ud);
      if (id == self->stream_id_) {
        {
          std::lock_guard lock(self->io_mutex_);
          self->tx_error_ = "the peer stopped reading the stream";
        }
        self->tx_signal_.notify_one();
      }
      return 0;
    };
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
      detail::fill_random(std::span<std::uint8_t>(dest, len));
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
      detail::fill_random(std::span<std::uint8_t>(cid->data, cidlen));
      cid->datalen = cidlen;
      detail::fill_random(std::span<std::uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
      return 0;
    };
    return cb;
  }

  std::expected<void, P2pError> setup_tls() {
    const bool server = config_->role == Role::Host;
    int rv = gnutls_init(&session_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS |
                                        GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv < 0) {
      session_ = nullptr;
      return std::unexpected(P2pError::tls(gnutls_text(rv)));
    }
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                : ngtcp2_crypto_gnutls_configure_client_session(session_);
    if (rv != 0) return std::unexpected(P2pError::tls("cannot prepare the TLS session for QUIC"));
    if ((rv = gnutls_priority_set(session_, config_->tls->priority)) < 0 ||
        (rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, config_->tls->credentials)) < 0)
      return std::unexpected(P2pError::tls(gnutls_text(rv)));
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kP2pAlpn)),
                        static_cast<unsigned>(std::strlen(kP2pAlpn))};
    if ((rv = gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0)
      return std::unexpected(P2pError::tls(gnutls_text(rv)));
    if (server) {
      gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
      gnutls_certificate_send_x509_rdn_sequence(session_, 1);  // no issuer hints
    } else if ((rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, kP2pServerName,
                                            std::strlen(kP2pServerName))) < 0) {
      return std::unexpected(P2pError::tls(gnutls_text(rv)));
    }
    gnutls_session_set_ptr(session_, &ref_.ref);
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    return {};
  }

  // ---- the loop ----

  Task<void> run(std::shared_ptr<QuicCore> self) {
    (void)self;
    detail::DatagramBatch batch(kRecvSlots, kRecvSlotBytes);
    asio::steady_timer timer(strand_);
    try {
      while (!finished_) {
        if (close_requested_) {
          close_locally("the connection was closed");
          break;
        }
        after_progress();
        co_await flush_out();
        if (finished_) break;
        const ngtcp2_tstamp expiry = conn_ ? ngtcp2_conn_get_expiry(conn_) : UINT64_MAX;
        // Datagrams already queued or a wake-up already given need no wait: turn at once, and
        // look at the timers on the way, since a busy loop may not wait for a while.
        const bool queued = read_datagrams(batch) > 0;
        if (finished_) break;
        if (queued || wake_.try_take()) {
          if (conn_ && expiry != UINT64_MAX && timestamp() >= expiry) on_expiry();
          // Let the strand's other work (handshake queries, a close) in between turns.
          co_await asio::post(strand_, asio::use_awaitable);
          continue;
        }
        if (expiry == UINT64_MAX)
          timer.expires_at(Clock::time_point::max());
        else
          timer.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
        auto wake = [this]() -> Task<void> { co_await wake_.wait(); };
        auto event = co_await (socket_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)) || wake());
        if (event.index() == 0) {
          auto [ec] = std::get<0>(event);
          if (ec) {
            fail_quietly("the socket failed: " + ec.message());
            break;
          }
          read_datagrams(batch);
        } else if (event.index() == 1) {
          if (conn_ && expiry != UINT64_MAX && timestamp() >= expiry) on_expiry();
        }
      }
    } catch (const std::exception&) {
      // cancelled with the runtime
    }
    if (!finished_) fail_quietly("the connection was closed");
  }

  void after_progress() {
    if (!conn_ || finished_) return;
    std::uint64_t consumed = 0;
    {
      std::lock_guard lock(io_mutex_);
      if (stream_id_ >= 0) std::swap(consumed, consumed_unreported_);
    }
    if (consumed > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn_, stream_id_, consumed);
      ngtcp2_conn_extend_max_offset(conn_, consumed);
    }
    if (config_->role == Role::Controller && handshake_confirmed_ && stream_id_ < 0) {
      int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv != 0) {
        close_with_liberr(rv, std::string("cannot open the stream: ") + ngtcp2_strerror(rv));
        return;
      }
      stream_id_ = id;
      state_signal_.notify_one();
    }
  }

  // Up to kDatagramsPerTurn datagrams that are queued now, several per system call; the
  // number read. The reader hears of new stream data once per batch.
  int read_datagrams(detail::DatagramBatch& batch) {
    int done = 0;
    while (done < kDatagramsPerTurn && !finished_) {
      const std::size_t got = batch.receive(socket_);
      if (got == 0) break;  // nothing queued, or an error the next wait reports
      for (std::size_t m = 0; m < got && !finished_; ++m) {
        const auto& d = batch.datagram(m);
        if (d.truncated) continue;
        // A coalesced read holds segments of one size, the last one possibly shorter.
        const std::uint8_t* data = batch.data(m);
        const std::size_t step = d.segment ? d.segment : d.size;
        for (std::size_t at = 0; at < d.size && !finished_; at += step, ++done)
          on_datagram(data + at, std::min(step, d.size - at), d.source);
      }
    }
    if (rx_arrived_) {
      rx_arrived_ = false;
      rx_signal_.notify_one();
    }
    return done;
  }

  void on_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& source) {
    if (!conn_) {
      if (config_->role != Role::Host || !accept_first(data, len, source)) return;
    } else if (config_->role == Role::Host && !ours(data, len)) {
      return;  // another connection: only the first one is served
    }
    udp::endpoint from = source;
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
    path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(from.data());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, timestamp());
    if (rv == 0) {
      if (auto* p = ngtcp2_conn_get_path(conn_)) {
        udp::endpoint r;
        std::memcpy(r.data(), p->remote.addr, p->remote.addrlen);
        r.resize(p->remote.addrlen);
        set_remote(r);
      }
      return;
    }
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      fail_quietly(describe_close(ccerr));
      return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
      fail_quietly("the connection was dropped");
      return;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      close_with(ccerr, fmt::format("the handshake failed (TLS alert {})", name ? name : "unknown"));
      return;
    }
    close_with_liberr(rv, ngtcp2_strerror(rv));
  }

  bool accept_first(const std::uint8_t* data, std::size_t len, const udp::endpoint& source) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0 || hd.version != NGTCP2_PROTO_VER_V1) return false;
    set_remote(source);
    ngtcp2_cid scid;
    random_cid(scid);
    original_dcid_ = hd.dcid;
    ngtcp2_path path = current_path(source);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params);
    params.original_dcid = hd.dcid;
    ngtcp2_callbacks cb = callbacks();
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                                    nullptr, this);
    if (rv != 0) {
      conn_ = nullptr;
      return false;
    }
    if (auto t = setup_tls(); !t) {
      error_ = t.error().text;
      finish();
      return false;
    }
    ngtcp2_conn_set_keep_alive_timeout(conn_, ns(config_->transport.keep_alive));
    state_signal_.notify_one();
    return true;
  }

  // Whether a packet belongs to the connection already served (its destination id is one of
  // ours, or the client's original one while the handshake runs).
  bool ours(const std::uint8_t* data, std::size_t len) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return false;
    auto same = [&](const ngtcp2_cid& c) {
      return c.datalen == vc.dcidlen && std::memcmp(c.data, vc.dcid, vc.dcidlen) == 0;
    };
    if (same(original_dcid_)) return true;
    std::vector<ngtcp2_cid> scids(ngtcp2_conn_get_num_scid(conn_));
    scids.resize(ngtcp2_conn_get_scid(conn_, scids.data()));
    return std::any_of(scids.begin(), scids.end(), same);
  }

  void on_expiry() {
    int rv = ngtcp2_conn_handle_expiry(conn_, timestamp());
    if (rv == 0) return;
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      fail_quietly("the connection timed out: nothing came from the peer");
      return;
    }
    close_with_liberr(rv, ngtcp2_strerror(rv));
  }

  void acked(std::uint64_t upto) {
    acked_offset_ = std::max(acked_offset_, upto);
    bool wake = false;
    std::lock_guard lock(io_mutex_);
    while (!tx_chunks_.empty() && tx_base_ + tx_chunks_.front().size() <= acked_offset_) {
      const std::size_t size = tx_chunks_.front().size();
      tx_base_ += size;
      tx_unacked_ -= size;
      if (tx_spares_.size() < kSpareChunks) tx_spares_.push_back(std::move(tx_chunks_.front()));
      tx_chunks_.pop_front();
      if (send_idx_ > 0) --send_idx_;
      wake = wake || tx_waiting_;
    }
    if (wake) {
      tx_waiting_ = false;
      tx_signal_.notify_one();
    }
  }

  void advance_sent(std::size_t n) {
    sent_offset_ += n;
    while (n > 0 && send_idx_ < tx_chunks_.size()) {
      const std::size_t left = tx_chunks_[send_idx_].size() - send_off_;
      const std::size_t step = std::min(left, n);
      send_off_ += step;
      n -= step;
      if (send_off_ == tx_chunks_[send_idx_].size()) {
        ++send_idx_;
        send_off_ = 0;
      }
    }
  }

  Task<void> flush_out() {
    if (!conn_ || finished_) co_return;
    bool fin_requested = false;
    {
      std::lock_guard lock(io_mutex_);
      for (auto& chunk : tx_incoming_) {
        tx_end_ += chunk.size();
        tx_chunks_.push_back(std::move(chunk));
      }
      tx_incoming_.clear();
      fin_requested = fin_requested_;
    }
    // Packets of one size go out together, one system call for a batch (GSO); a shorter
    // packet ends its batch, as the kernel requires of all but the last segment.
    const std::size_t packet = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kMaxPacket);
    const std::size_t cap = std::max<std::size_t>(1, std::min(kMaxSegments, kMaxBatchBytes / packet));
    const std::size_t most = gso_ ? std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / packet, 1, cap) : 1;
    bool skip_stream = false;
    std::size_t batched = 0, segments = 0;
    udp::endpoint batch_to;
    for (int i = 0; i < kPacketsPerFlush; ++i) {
      if (!conn_ || finished_) co_return;
      ngtcp2_vec vec[kMaxVecs];
      std::size_t count = 0;
      std::int64_t id = -1;
      std::uint32_t flags = 0;
      if (stream_id_ >= 0 && !skip_stream && !stream_closed_ && !fin_sent_) {
        std::size_t idx = send_idx_, off = send_off_;
        std::uint64_t total = 0;
        while (count < kMaxVecs && idx < tx_chunks_.size()) {
          auto& chunk = tx_chunks_[idx];
          vec[count].base = chunk.data() + off;
          vec[count].len = chunk.size() - off;
          total += vec[count].len;
          ++count;
          ++idx;
          off = 0;
        }
        const bool everything = sent_offset_ + total == tx_end_;
        if (count > 0 || fin_requested) {
          id = stream_id_;
          if (fin_requested && everything) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize taken = -1;
      std::uint8_t* at = out_.data() + batched;
      const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, at, packet, &taken, flags, id,
                                               count ? vec : nullptr, count, timestamp());
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          skip_stream = true;
          continue;
        }
        close_with_liberr(static_cast<int>(n), ngtcp2_strerror(static_cast<int>(n)));
        co_return;
      }
      if (id >= 0 && taken >= 0) {
        advance_sent(static_cast<std::size_t>(taken));
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && sent_offset_ == tx_end_) fin_sent_ = true;
      } else if (id >= 0) {
        skip_stream = true;  // blocked by flow control: the rest of this turn goes without
      }
      if (n == 0) {
        if (segments > 0) co_await send_batch(batch_to, batched, packet, segments);
        co_return;
      }
      udp::endpoint to;
      std::memcpy(to.data(), ps.path.remote.addr, ps.path.remote.addrlen);
      to.resize(ps.path.remote.addrlen);
      if (segments > 0 && to != batch_to) {
        // Another destination: what is batched goes first, this packet starts the next batch.
        co_await send_batch(batch_to, batched, packet, segments);
        std::memmove(out_.data(), at, static_cast<std::size_t>(n));
        batched = segments = 0;
        at = out_.data();
      }
      batch_to = to;
      batched += static_cast<std::size_t>(n);
      ++segments;
      if (static_cast<std::size_t>(n) < packet || segments >= most) {
        co_await send_batch(batch_to, batched, packet, segments);
        batched = segments = 0;
      }
    }
    if (segments > 0) co_await send_batch(batch_to, batched, packet, segments);
    wake_.notify_one();  // more to write: turn once before going on
  }

  // Sends `segments` packets that lie back to back in out_, each `packet` bytes but the last:
  // in one call with UDP_SEGMENT where the kernel takes it, else one call each. A full socket
  // buffer is waited for once; a packet that still finds no room is lost, as on the network.
  Task<void> send_batch(const udp::endpoint& to, std::size_t len, std::size_t packet, std::size_t segments) {
    if (segments > 1 && gso_) {
      for (int attempt = 0; attempt < 2; ++attempt) {
        const int e = detail::send_segments(socket_, to, ByteView(out_.data(), len), packet);
        if (e == 0) co_return;
        if (e != EAGAIN) {
          if (!detail::segmentation_refused(e)) co_return;  // lost, as on the network
          gso_ = false;  // this socket cannot: one packet per call from now on
          break;
        }
        auto [wait_ec] = co_await socket_.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (wait_ec) co_return;
      }
      if (gso_) co_return;
    }
    for (std::size_t at = 0; at < len; at += packet)
      co_await send_packet(to, ByteView(out_.data() + at, std::min(packet, len - at)));
  }

  Task<void> send_packet(const udp::endpoint& to, ByteView data) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      boost::system::error_code ec;
      socket_.send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return;  // sent, or lost
      auto [wait_ec] = co_await socket_.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
      if (wait_ec) co_return;
    }
  }

  void send_now(std::size_t len) {
    if (len == 0) return;
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(out_.data(), len), remote_sa_, 0, ec);
  }

  void close_with_liberr(int liberr, std::string text) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    close_with(ccerr, std::move(text));
  }

  void close_with(const ngtcp2_connection_close_error& ccerr, std::string text) {
    if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, out_.data(), out_.size(), &ccerr,
                                                  timestamp());
      if (n > 0) {
        std::memcpy(remote_sa_.data(), ps.path.remote.addr, ps.path.remote.addrlen);
        remote_sa_.resize(ps.path.remote.addrlen);
        send_now(static_cast<std::size_t>(n));
      }
    }
    if (!error_) error_ = std::move(text);
    finish();
  }

  void close_locally(std::string text) {
    if (finished_) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    if (conn_ && handshake_done_) {
      close_with(ccerr, std::move(text));
    } else {
      if (!error_) error_ = std::move(text);
      finish();
    }
  }

  // The runtime has stopped (nothing else runs the strand any more): say goodbye to the peer
  // and close the socket, without waking tasks that will never run.
  void close_without_runtime() {
    if (finished_) return;
    if (conn_ && handshake_done_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
        !ngtcp2_conn_is_in_draining_period(conn_)) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, out_.data(), out_.size(), &ccerr,
                                                  timestamp());
      if (n > 0) send_now(static_cast<std::size_t>(n));
    }
    finished_ = true;
    finished_atomic_ = true;
    {
      std::lock_guard lock(io_mutex_);
      stream_error_ = error_text();
    }
    boost::system::error_code ec;
    socket_.close(ec);
  }

  void fail_quietly(std::string text) {
    if (!error_) error_ = std::move(text);
    finish();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    finished_atomic_ = true;
    {
      std::lock_guard lock(io_mutex_);
      stream_error_ = error_text();
    }
    boost::system::error_code ec;
    socket_.close(ec);
    rx_signal_.notify_one();
    tx_signal_.notify_one();
    state_signal_.notify_one();
    closed_signal_.notify_one();
    wake_.notify_one();
  }

  void set_remote(const udp::endpoint& r) {
    std::lock_guard lock(remote_mutex_);
    remote_copy_ = r;
  }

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
  bool gso_ = false;          // sends batches with UDP_SEGMENT
  bool rx_arrived_ = false;   // stream data came in the current batch of datagrams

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
  std::deque<Bytes> rx_;  // blocks of at most kRxBlock bytes, oldest first
  std::size_t rx_pos_ = 0;  // read so far in the first block
  std::vector<Bytes> rx_spares_;
  bool rx_fin_ = false;
  std::optional<std::string> rx_error_;
  std::uint64_t consumed_unreported_ = 0;
  std::vector<Bytes> tx_incoming_;
  std::vector<Bytes> tx_spares_;
  std::uint64_t tx_unacked_ = 0;  // taken from writers, not yet acknowledged
  bool tx_waiting_ = false;       // a writer waits for room in the window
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

  base::Notify wake_, rx_signal_, tx_signal_, state_signal_, closed_signal_;
  mutable std::mutex remote_mutex_;
  udp::endpoint remote_copy_;
};

namespace {

int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<QuicCore::SessionRef*>(gnutls_session_get_ptr(session));
  if (!ref || !ref->core) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  std::vector<ByteView> chain;
  for (unsigned i = 0; certs && i < count; ++i) chain.emplace_back(certs[i].data, certs[i].size);
  return ref->core->config().pinned.accepts(chain) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace

// ---- handles, endpoint, stream ---------------------------------------------------------------

QuicConnection::~QuicConnection() {
  if (core_) core_->request_close();
}

udp::endpoint QuicConnection::remote_endpoint() const { return core_->remote(); }
bool QuicConnection::closed() const { return core_->finished_flag(); }

std::expected<std::shared_ptr<QuicEndpoint>, P2pError> QuicEndpoint::create(udp::socket socket,
                                                                           QuicConfigPtr config) {
  if (!socket.is_open()) return std::unexpected(P2pError::socket(std::make_error_code(std::errc::bad_file_descriptor)));
  auto core = std::make_shared<QuicCore>(std::move(socket), std::move(config));
  if (auto ok = core->prepare(); !ok) return std::unexpected(ok.error());
  core->start();
  return std::make_shared<QuicEndpoint>(std::move(core));
}

QuicEndpoint::~QuicEndpoint() {
  if (!handed_out_) core_->request_close();
}

Task<std::expected<std::unique_ptr<QuicStream>, P2pError>> QuicEndpoint::connect(udp::endpoint peer) {
  QuicCore* core = core_.get();
  auto started = co_await core->on_strand([core, peer] { return core->start_client(peer); });
  if (!started) co_return std::unexpected(started.error());
  co_return co_await stream_when_ready();
}

Task<std::expected<std::unique_ptr<QuicStream>, P2pError>> QuicEndpoint::accept() {
  co_return co_await stream_when_ready();
}

Task<std::expected<std::unique_ptr<QuicStream>, P2pError>> QuicEndpoint::stream_when_ready() {
  auto core = core_;
  QuicCore* raw = core.get();
  for (;;) {
    auto [ready, text] = co_await raw->on_strand([raw] {
      return std::pair{raw->readiness(), raw->error_text()};
    });
    switch (ready) {
      case QuicCore::Ready::Stream: {
        handed_out_ = true;
        auto connection = std::make_shared<QuicConnection>(core);
        co_return std::make_unique<QuicStream>(shared_from_this(), std::move(connection));
      }
      case QuicCore::Ready::Failed: co_return std::unexpected(P2pError::quic(text));
      case QuicCore::Ready::Stopped: co_return std::unexpected(P2pError::path_closed());
      case QuicCore::Ready::Wait: break;
    }
    co_await core->state_signal().wait();
  }
}

QuicStream::~QuicStream() {
  if (!connection) return;
  auto& core = connection->core();
  core.request_finish_send();
  auto ex = core.io();
  if (!runtime_alive(ex)) return;  // the connection handle goes with this stream: closed at once
  auto task = quic_connection_task(std::move(connection), core.config().close_grace);
  asio::co_spawn(ex, std::move(task), asio::detached);
}

Task<std::expected<std::size_t, IoError>> QuicStream::read_some(std::span<std::uint8_t> buffer) {
  auto& core = connection->core();
  for (;;) {
    if (auto r = core.take_rx(buffer)) co_return std::move(*r);
    co_await core.rx_signal().wait();
  }
}

std::optional<std::expected<std::size_t, IoError>> QuicStream::try_read_some(std::span<std::uint8_t> buffer) {
  return connection->core().take_rx(buffer);
}

Task<std::expected<std::size_t, IoError>> QuicStream::write_some(ByteView data) {
  auto& core = connection->core();
  for (;;) {
    if (auto r = core.put_tx(data)) co_return std::move(*r);
    co_await core.tx_signal().wait();
  }
}

Task<std::expected<void, IoError>> QuicStream::flush() { co_return std::expected<void, IoError>{}; }

Task<std::expected<void, IoError>> QuicStream::shutdown() { co_return connection->core().finish_send(); }

Task<bool> QuicStream::can_open_stream(bool bidirectional) {
  auto& core = connection->core();
  co_return co_await core.on_strand([&core, bidirectional] { return core.can_open(bidirectional); });
}

Task<void> quic_connection_task(std::shared_ptr<QuicConnection> connection, Clock::duration grace) {
  const auto deadline = Clock::now() + grace;
  auto& core = connection->core();
  while (!connection->closed()) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto closed = [&core]() -> Task<void> { co_await core.closed_signal().wait(); };
    co_await (closed() || base::sleep_for(left));
  }
  connection.reset();
}

// ---- the QUIC phase of a punched path ---------------------------------------------------------

namespace {

using StreamResult = std::expected<std::unique_ptr<QuicStream>, P2pError>;

Task<StreamResult> client_steps(std::shared_ptr<QuicEndpoint> endpoint, udp::endpoint peer, CheckId proof) {
  auto stream = co_await endpoint->connect(peer);
  if (!stream) co_return std::unexpected(stream.error());
  std::size_t done = 0;
  while (done < proof.size()) {
    auto n = co_await (*stream)->write_some(ByteView(proof).subspan(done));
    if (!n) co_return std::unexpected(P2pError::path_closed());
    done += *n;
  }
  co_return std::move(*stream);
}

Task<StreamResult> server_steps(std::shared_ptr<QuicEndpoint> endpoint, CheckId proof) {
  auto stream = co_await endpoint->accept();
  if (!stream) co_return std::unexpected(stream.error());
  CheckId got{};
  std::size_t have = 0;
  while (have < got.size()) {
    auto n = co_await (*stream)->read_some(std::span<std::uint8_t>(got).subspan(have));
    if (!n || *n == 0) co_return std::unexpected(P2pError::path_closed());
    have += *n;
  }
  if (!base::constant_time_equal(got, proof)) co_return std::unexpected(P2pError::wrong_session());
  co_return std::move(*stream);
}

}  // namespace

Task<StreamResult> run_quic_client(udp::socket socket, udp::endpoint peer, const P2pCertificate& own,
                                   Digest32 peer_digest, std::optional<Clock::duration> measured_rtt,
                                   CheckId proof, P2pTimings timings) {
  auto config = quic_client_config(own, peer_digest, measured_rtt, timings);
  if (!config) co_return std::unexpected(config.error());
  auto endpoint = QuicEndpoint::create(std::move(socket), std::move(*config));
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto steps = client_steps(*endpoint, peer, proof);
  auto result = co_await base::with_timeout(std::move(steps), timings.quic_phase);
  if (!result) co_return std::unexpected(P2pError::peer_timeout());
  co_return std::move(*result);
}

Task<StreamResult> run_quic_server(udp::socket socket, const P2pCertificate& own, Digest32 peer_digest,
                                   CheckId proof, P2pTimings timings) {
  auto config = quic_server_config(own, peer_digest, timings);
  if (!config) co_return std::unexpected(config.error());
  auto endpoint = QuicEndpoint::create(std::move(socket), std::move(*config));
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto steps = server_steps(*endpoint, proof);
  auto result = co_await base::with_timeout(std::move(steps), timings.quic_phase);
  if (!result) co_return std::unexpected(P2pError::peer_timeout());
  co_return std::move(*result);
}

}  // namespace qfh::p2p
