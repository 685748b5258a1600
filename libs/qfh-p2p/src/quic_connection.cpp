// The connection core's own work: its set-up (ngtcp2 and GnuTLS), the loop on its strand and
// the ways it closes; and the handles that hold it (QuicConnection, QuicEndpoint).
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>
#include <type_traits>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "quic_core.hpp"

namespace qfh::p2p {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kRecvSlots = 16;          // datagrams per receive call
constexpr std::size_t kRecvSlotBytes = 65536;   // a whole datagram, or a coalesced run of them
constexpr int kSocketBuffer = 4 * 1024 * 1024;  // asked of the kernel, which may give less
constexpr int kTurnsPerDrive = 4;               // then the strand's other work comes first

// Runs `f` on the core's strand and resumes the caller on its own executor. Not a coroutine
// itself, so the function object is moved into the spawned task, never passed as a temporary.
template <class F>
auto on_strand(QuicCore& core, F f) {
  using R = std::invoke_result_t<F&>;
  auto call = [](F f) -> Task<R> { co_return f(); };
  return base::run_on(core.strand(), call(std::move(f)));
}

}  // namespace

ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(Clock::now().time_since_epoch().count());
}

std::uint64_t ns(Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

bool runtime_alive(const base::Executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return !io->context().stopped();
  return true;
}

QuicCore::QuicCore(udp::socket socket, QuicConfigPtr config)
    : io_(socket.get_executor()),
      strand_(asio::make_strand(socket.get_executor())),
      socket_(std::move(socket)),
      config_(std::move(config)),
      timer_(strand_),
      rx_signal_(strand_),
      tx_signal_(strand_),
      state_signal_(strand_),
      closed_signal_(strand_) {
  ref_.ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
    return reinterpret_cast<SessionRef*>(r)->core->conn_;
  };
  ref_.ref.user_data = nullptr;
  ref_.core = this;
}

QuicCore::~QuicCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

std::expected<void, P2pError> QuicCore::prepare() {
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
  batch_ = std::make_unique<detail::DatagramBatch>(kRecvSlots, kRecvSlotBytes);
  return {};
}

void QuicCore::start() {
  asio::post(strand_, [self = shared_from_this()] { self->drive(); });
}

void QuicCore::request_close() {
  auto self = shared_from_this();
  if (!runtime_alive(io_)) {
    close_without_runtime();
    return;
  }
  asio::post(strand_, [self] {
    self->close_requested_ = true;
    self->drive();
  });
}

udp::endpoint QuicCore::remote() const {
  std::lock_guard lock(remote_mutex_);
  return remote_copy_;
}

std::expected<void, P2pError> QuicCore::start_client(udp::endpoint peer) {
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
  drive();
  return {};
}

QuicCore::Ready QuicCore::readiness() const {
  if (conn_ && handshake_done_ && stream_id_ >= 0) return Ready::Stream;
  if (finished_) return conn_ ? Ready::Failed : Ready::Stopped;
  if (error_) return Ready::Failed;
  return Ready::Wait;
}

bool QuicCore::can_open(bool bidi) {
  if (!conn_ || finished_) return false;
  int64_t id = -1;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv != 0) return false;
  // Opened only to see that it could be: shut it at once.
  ngtcp2_conn_shutdown_stream(conn_, id, 0);
  drive();
  return true;
}

std::optional<QuicPathStats> QuicCore::stats() const {
  if (!conn_ || finished_) return std::nullopt;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  auto dur = [](ngtcp2_duration d) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(d));
  };
  QuicPathStats out;
  out.bytes_in_flight = st.bytes_in_flight;
  out.congestion_window = st.cwnd;
  out.delivery_rate = st.delivery_rate_sec;
  out.latest_rtt = dur(st.latest_rtt);
  out.smoothed_rtt = dur(st.smoothed_rtt);
  out.min_rtt = st.min_rtt == UINT64_MAX ? Clock::duration{} : dur(st.min_rtt);
  return out;
}

void QuicCore::random_cid(ngtcp2_cid& cid) {
  std::uint8_t data[kCidLen];
  detail::fill_random(data);
  ngtcp2_cid_init(&cid, data, kCidLen);
}

ngtcp2_path QuicCore::current_path(const udp::endpoint& remote) {
  remote_sa_ = remote;
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
  p.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote_sa_.data());
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote_sa_.size());
  return p;
}

void QuicCore::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  const auto& t = config_->transport;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();
  settings.initial_rtt = ns(t.initial_rtt);
  settings.max_stream_window = t.stream_receive_window;
  settings.max_window = t.connection_receive_window;
  switch (t.congestion_control) {
    case CongestionControl::Cubic:
      settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
      break;
    case CongestionControl::Bbr:
      settings.cc_algo = NGTCP2_CC_ALGO_BBR;
      break;
    case CongestionControl::Bbr2:
      settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
      break;
  }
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

ngtcp2_callbacks QuicCore::callbacks() {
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
  cb.recv_stream_data = [](ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                           const uint8_t* data, size_t len, void* ud, void*) {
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
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len,
                                   void* ud, void*) {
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
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                void*) {
    detail::fill_random(std::span<std::uint8_t>(cid->data, cidlen));
    cid->datalen = cidlen;
    detail::fill_random(std::span<std::uint8_t>(token, NGTCP2_STATELESS_RESET_TOKENLEN));
    return 0;
  };
  return cb;
}

std::expected<void, P2pError> QuicCore::setup_tls() {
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
      (rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, config_->tls->credentials)) <
          0)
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

bool QuicCore::accept_first(const std::uint8_t* data, std::size_t len,
                            const udp::endpoint& source) {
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
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, this);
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

void QuicCore::kick() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->drive(); });
}

void QuicCore::drive() {
  if (driving_) {
    drive_again_ = true;  // called from within a turn: that turn goes round once more
    return;
  }
  if (finished_) return;
  driving_ = true;
  bool idle = false;
  ngtcp2_tstamp expiry = UINT64_MAX;
  for (int turn = 0; turn < kTurnsPerDrive && !idle; ++turn) {
    drive_again_ = false;
    if (close_requested_) {
      close_locally("the connection was closed");
      break;
    }
    if (conn_ && ngtcp2_conn_get_expiry(conn_) <= timestamp()) on_expiry();
    if (finished_) break;
    after_progress();
    const bool more = !pending_ && !finished_ && flush_out();
    if (finished_) break;
    const bool queued = read_datagrams(*batch_) > 0;
    if (finished_) break;
    idle = !more && !queued && !drive_again_;
  }
  driving_ = false;
  if (finished_) return;
  if (!idle && !drive_posted_) {
    // Still busy: let the strand's other work (handshake queries, a close) in first.
    drive_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->drive_posted_ = false;
      self->drive();
    });
  }
  arm_read();
  retry_pending();
  if (conn_) expiry = ngtcp2_conn_get_expiry(conn_);
  arm_timer(expiry);
}

void QuicCore::arm_read() {
  if (read_armed_ || finished_) return;
  read_armed_ = true;
  socket_.async_wait(
      udp::socket::wait_read,
      asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
        self->read_armed_ = false;
        if (self->finished_) return;
        if (ec) {
          self->fail_quietly("the socket failed: " + ec.message());
          return;
        }
        self->drive();
      }));
}

void QuicCore::arm_timer(ngtcp2_tstamp expiry) {
  // An armed timer that fires too early only drives once for nothing, so it is moved only
  // when the connection's next expiry comes sooner.
  if (expiry == UINT64_MAX || finished_ || (timer_at_ != UINT64_MAX && timer_at_ <= expiry)) return;
  timer_at_ = expiry;
  timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;  // moved or cancelled: the newer wait or the close takes over
    self->timer_at_ = UINT64_MAX;
    self->drive();
  });
}

void QuicCore::after_progress() {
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

void QuicCore::on_expiry() {
  int rv = ngtcp2_conn_handle_expiry(conn_, timestamp());
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail_quietly("the connection timed out: nothing came from the peer");
    return;
  }
  close_with_liberr(rv, ngtcp2_strerror(rv));
}

void QuicCore::close_with_liberr(int liberr, std::string text) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  close_with(ccerr, std::move(text));
}

void QuicCore::close_with(const ngtcp2_connection_close_error& ccerr, std::string text) {
  if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, out_.data(), out_.size(),
                                                &ccerr, timestamp());
    if (n > 0) {
      std::memcpy(remote_sa_.data(), ps.path.remote.addr, ps.path.remote.addrlen);
      remote_sa_.resize(ps.path.remote.addrlen);
      send_now(static_cast<std::size_t>(n));
    }
  }
  if (!error_) error_ = std::move(text);
  finish();
}

void QuicCore::close_locally(std::string text) {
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

void QuicCore::close_without_runtime() {
  if (finished_) return;
  if (conn_ && handshake_done_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, out_.data(), out_.size(),
                                                &ccerr, timestamp());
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

void QuicCore::fail_quietly(std::string text) {
  if (!error_) error_ = std::move(text);
  finish();
}

void QuicCore::finish() {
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
  timer_.cancel();
}

void QuicCore::set_remote(const udp::endpoint& r) {
  std::lock_guard lock(remote_mutex_);
  remote_copy_ = r;
}

QuicConnection::~QuicConnection() {
  if (core_) core_->request_close();
}

udp::endpoint QuicConnection::remote_endpoint() const { return core_->remote(); }
bool QuicConnection::closed() const { return core_->finished_flag(); }

std::expected<std::shared_ptr<QuicEndpoint>, P2pError> QuicEndpoint::create(udp::socket socket,
                                                                            QuicConfigPtr config) {
  if (!socket.is_open())
    return std::unexpected(P2pError::socket(std::make_error_code(std::errc::bad_file_descriptor)));
  auto core = std::make_shared<QuicCore>(std::move(socket), std::move(config));
  if (auto ok = core->prepare(); !ok) return std::unexpected(ok.error());
  core->start();
  return std::make_shared<QuicEndpoint>(std::move(core));
}

QuicEndpoint::~QuicEndpoint() {
  if (!handed_out_) core_->request_close();
}

Task<std::expected<std::unique_ptr<QuicStream>, P2pError>> QuicEndpoint::connect(
    udp::endpoint peer) {
  QuicCore* core = core_.get();
  auto started = co_await on_strand(*core, [core, peer] { return core->start_client(peer); });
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
    auto [ready, text] = co_await on_strand(*raw, [raw] {
      return std::pair{raw->readiness(), raw->error_text()};
    });
    switch (ready) {
      case QuicCore::Ready::Stream: {
        handed_out_ = true;
        auto connection = std::make_shared<QuicConnection>(core);
        co_return std::make_unique<QuicStream>(shared_from_this(), std::move(connection));
      }
      case QuicCore::Ready::Failed:
        co_return std::unexpected(P2pError::quic(text));
      case QuicCore::Ready::Stopped:
        co_return std::unexpected(P2pError::path_closed());
      case QuicCore::Ready::Wait:
        break;
    }
    co_await core->state_signal().wait();
  }
}

Task<std::optional<QuicPathStats>> QuicStream::path_stats() {
  auto& core = connection->core();
  co_return co_await on_strand(core, [&core] { return core.stats(); });
}

// A question to the connection's stream limits, asked on its strand: kept with the other calls
// that hop to the strand.
Task<bool> QuicStream::can_open_stream(bool bidirectional) {
  auto& core = connection->core();
  co_return co_await on_strand(core,
                               [&core, bidirectional] { return core.can_open(bidirectional); });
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

}  // namespace qfh::p2p
