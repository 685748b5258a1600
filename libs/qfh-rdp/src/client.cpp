#include "qfh/rdp/client.hpp"

#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <freerdp/codec/color.h>
#include <freerdp/error.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>
#include <freerdp/input.h>
#include <freerdp/scancode.h>
#include <freerdp/settings.h>
#include <winpr/synch.h>
#include <winpr/wlog.h>

#include "qfh/base/bytes.hpp"
#include "qfh/base/log.hpp"
#include "qfh/rdp/input.hpp"
#include "qfh/rdp/tls.hpp"

// X.h (through FreeRDP's headers) names a constant CursorShape.
#ifdef CursorShape
#undef CursorShape
#endif

namespace qfh::rdp {

namespace {

constexpr std::string_view kLog = "qfh_rdp::client";
constexpr std::string_view kLibraryLog = "qfh_rdp::freerdp";
constexpr std::string_view kClientName = "QuillFernHarbor";
constexpr std::uint32_t kMaxDesktop = 8192;
constexpr std::uint32_t kMinChunk = 1600;
constexpr std::uint32_t kMaxChunk = 16256;
constexpr std::uint32_t kProtocolHybrid = 0x02;    // CredSSP
constexpr std::uint32_t kProtocolHybridEx = 0x08;  // CredSSP with Early User Authorization
constexpr std::size_t kLookAhead = 32768;  // bytes of the server's first answers read for facts
constexpr const char* kRedirectText = "the server redirects to another one (Connection Broker)";
constexpr const char* kRedirectedText = "the server redirected the session elsewhere";

std::atomic<std::size_t> g_live_threads{0};

std::string unusable_size(std::uint32_t w, std::uint32_t h) {
  return "the server announced an unusable desktop size " + std::to_string(w) + "x" + std::to_string(h);
}

bool usable_size(std::uint32_t w, std::uint32_t h) {
  return w >= 1 && w <= kMaxDesktop && h >= 1 && h <= kMaxDesktop;
}

}  // namespace

// ---- errors ----

std::string RdpError::display() const {
  switch (kind) {
    case Kind::Io: return "i/o: " + text;
    case Kind::Tls: return "TLS: " + text;
    case Kind::CertificateRefused: return "the server certificate was refused: " + text;
    case Kind::Refused: return "the server refused the connection: " + text;
    case Kind::LoginFailed: return "login failed: " + text;
    case Kind::Protocol: return "protocol: " + text;
    case Kind::NotSupported: return "not supported: " + text;
    case Kind::Timeout: return "the server did not complete the connection in time";
  }
  return text;
}

std::string negotiation_failure_text(std::uint32_t code) {
  switch (code) {
    case 1: return "server requires Enhanced RDP Security with TLS or CredSSP";
    case 2: return "server only supports Standard RDP Security";
    case 3: return "server lacks valid authentication certificate";
    case 4: return "inconsistent security protocol flags";
    case 5: return "server requires Enhanced RDP Security with CredSSP";
    case 6: return "server requires Enhanced RDP Security with TLS and client certificate";
    case 7: return "server requires Enhanced RDP Security with Microsoft Entra authentication";
    default: break;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", code);
  return std::string("unknown negotiation failure (code: 0x") + hex + ")";
}

RdpError format_error_chain(const ConnectorError& error) {
  if (error.kind == ConnectorError::Kind::Negotiation)
    return RdpError{RdpError::Kind::Refused, negotiation_failure_text(error.negotiation_code)};
  std::string text = "[" + error.context + "] " + error.kind_text;
  for (const auto& cause : error.causes) text += ", caused by: " + cause;
  if (error.kind == ConnectorError::Kind::Login) return RdpError{RdpError::Kind::LoginFailed, std::move(text)};
  return RdpError{RdpError::Kind::Protocol, std::move(text)};
}

ConnectorError connector_error(std::uint32_t last_error, std::optional<std::string> cause) {
  ConnectorError out;
  const char* category = freerdp_get_last_error_category(last_error);
  const char* text = freerdp_get_last_error_string(last_error);
  out.context = category ? category : "connect";
  out.kind_text = text ? text : "the connection failed";
  switch (last_error) {
    case FREERDP_ERROR_AUTHENTICATION_FAILED:
    case FREERDP_ERROR_INSUFFICIENT_PRIVILEGES:
    case FREERDP_ERROR_CONNECT_PASSWORD_EXPIRED:
    case FREERDP_ERROR_CONNECT_PASSWORD_CERTAINLY_EXPIRED:
    case FREERDP_ERROR_CONNECT_CLIENT_REVOKED:
    case FREERDP_ERROR_CONNECT_ACCOUNT_DISABLED:
    case FREERDP_ERROR_CONNECT_PASSWORD_MUST_CHANGE:
    case FREERDP_ERROR_CONNECT_LOGON_FAILURE:
    case FREERDP_ERROR_CONNECT_WRONG_PASSWORD:
    case FREERDP_ERROR_CONNECT_ACCESS_DENIED:
    case FREERDP_ERROR_CONNECT_ACCOUNT_RESTRICTION:
    case FREERDP_ERROR_CONNECT_ACCOUNT_LOCKED_OUT:
    case FREERDP_ERROR_CONNECT_ACCOUNT_EXPIRED:
    case FREERDP_ERROR_CONNECT_LOGON_TYPE_NOT_GRANTED:
    case FREERDP_ERROR_CONNECT_NO_OR_MISSING_CREDENTIALS:
      out.kind = ConnectorError::Kind::Login;
      break;
    default:
      break;
  }
  if (cause) out.causes.push_back(std::move(*cause));
  return out;
}

ConnectorError refuse_kerberos() {
  ConnectorError out;
  out.context = "Kerberos";
  out.kind_text = "reason: Kerberos is not supported; use a local or NTLM account";
  return out;
}

std::pair<std::string, std::optional<std::string>> split_rdp_user(std::string_view user) {
  const auto slash = user.find('\\');
  if (slash != std::string_view::npos && slash > 0 && slash + 1 < user.size())
    return {std::string(user.substr(slash + 1)), std::string(user.substr(0, slash))};
  return {std::string(user), std::nullopt};
}

void wipe_whole(std::string& text) {
  base::secure_wipe(text.data(), text.capacity());
  text.clear();
}

void RdpPassword::wipe() { wipe_whole(text_); }

// ---- the links between the runtime and the session thread ----

struct SessionLink {
  explicit SessionLink(base::Executor ex)
      : input(ex, kRdpInputCapacity),
        events(std::make_shared<base::BoundedQueue<RdpEvent>>(ex, kRdpEventCapacity)),
        pictures(std::make_shared<PictureWatch>(ex, PictureState{})),
        wake(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~SessionLink() {
    if (wake) CloseHandle(wake);
  }
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  void signal() {
    if (wake) SetEvent(wake);
  }
  // Ends the session; during the connect the library is told to give up.
  void request_stop() {
    stop.store(true);
    {
      std::lock_guard lock(mutex);
      if (connecting != nullptr) freerdp_abort_connect(connecting);
    }
    signal();
  }

  base::BoundedQueue<transport::InputEvent> input;
  std::shared_ptr<base::BoundedQueue<RdpEvent>> events;
  std::shared_ptr<PictureWatch> pictures;
  HANDLE wake;
  std::atomic<bool> stop{false};
  std::atomic<bool> input_closed{false};
  std::mutex mutex;
  freerdp* connecting = nullptr;  // under mutex, while freerdp_connect runs
};

RdpInputSender& RdpInputSender::operator=(RdpInputSender&& other) noexcept {
  if (this != &other) {
    release();
    link_ = std::move(other.link_);
  }
  return *this;
}

RdpInputSender::~RdpInputSender() { release(); }

void RdpInputSender::release() {
  if (auto link = std::exchange(link_, nullptr)) {
    link->input_closed.store(true);
    link->signal();
  }
}

bool RdpInputSender::try_send(transport::InputEvent event) {
  if (!link_ || link_->stop.load()) return false;
  if (!link_->input.try_send(std::move(event))) return false;
  link_->signal();
  return true;
}

RdpStopSender& RdpStopSender::operator=(RdpStopSender&& other) noexcept {
  if (this != &other) {
    stop();
    link_ = std::move(other.link_);
  }
  return *this;
}

RdpStopSender::~RdpStopSender() { stop(); }

void RdpStopSender::stop() {
  if (auto link = std::exchange(link_, nullptr)) link->request_stop();
}

base::Task<std::optional<std::optional<media::Frame>>> PictureReceiver::changed() {
  if (!watch_) co_return std::nullopt;
  auto [state, version] = co_await watch_->changed(seen_);
  seen_ = version;
  if (state.closed) co_return std::nullopt;
  co_return std::optional<std::optional<media::Frame>>(std::move(state.frame));
}

std::size_t live_session_threads() { return g_live_threads.load(); }

// ---- the session's rules ----

SessionRules::SessionRules(std::shared_ptr<PictureWatch> pictures,
                           std::shared_ptr<base::BoundedQueue<RdpEvent>> events, RdpTimings timings,
                           Clock::time_point now)
    : pictures_(std::move(pictures)), events_(std::move(events)), timings_(timings), next_publish_(now) {}

void SessionRules::maybe_publish(const ImageView& image, Clock::time_point now) {
  if (dirty_ && now >= next_publish_) publish(image, now);
}

void SessionRules::publish(const ImageView& image, Clock::time_point now) {
  dirty_ = false;
  next_publish_ = now + timings_.publish_interval;
  const std::size_t row = std::size_t{image.width} * 4;
  const std::size_t n = row * image.height;
  const std::size_t stride = image.stride == 0 ? row : image.stride;
  // The last row need not carry the stride's padding.
  const std::size_t needed = image.height == 0 ? 0 : stride * (image.height - 1) + row;
  if (image.data == nullptr || stride < row || image.size < needed) {
    log::warn(kLog, "framebuffer smaller than its size; picture skipped");
    return;
  }
  std::vector<std::uint8_t> bytes(n);
  if (stride == row) {
    std::memcpy(bytes.data(), image.data, n);
  } else {
    for (std::size_t y = 0; y < image.height; ++y) std::memcpy(bytes.data() + y * row, image.data + y * stride, row);
  }
  auto frame = media::Frame::create(image.width, image.height, std::move(bytes));
  if (!frame) {
    log::warn(kLog, "picture skipped", {{"e", frame.error().display()}});
    return;
  }
  pictures_->set(PictureState{std::move(*frame), false});
}

std::optional<SessionRules::Clock::time_point> SessionRules::next_wake() const {
  std::optional<Clock::time_point> out;
  if (dirty_) out = next_publish_;
  if (deadline_ && (!out || *deadline_ < *out)) out = deadline_;
  return out;
}

void SessionRules::send_event(RdpEvent event) {
  if (events_->try_send(std::move(event))) return;
  if (events_->is_open()) log::debug(kLog, "event dropped: the consumer is not keeping up");
}

void SessionRules::pointer_image(std::expected<media::CursorShape, media::MediaError> shape) {
  if (!shape) {
    log::debug(kLog, "unusable pointer image", {{"e", shape.error().display()}});
    return;
  }
  send_event(event::CursorShape{std::move(*shape)});
}

void SessionRules::left_active(Clock::time_point now) {
  if (!deadline_) deadline_ = now + timings_.reactivation_limit;
}

std::optional<std::string> SessionRules::check_deadline(Clock::time_point now) const {
  if (deadline_ && now >= *deadline_) return "reactivation failed: the server did not complete it in time";
  return std::nullopt;
}

std::variant<std::monostate, std::string, SessionRules::Resize> SessionRules::reactivated(
    std::uint32_t chunk_size, std::uint32_t width, std::uint32_t height, std::uint16_t image_width,
    std::uint16_t image_height) {
  deadline_.reset();
  if (chunk_size < kMinChunk || chunk_size > kMaxChunk) return std::string("the server sent an invalid channel chunk size");
  if (!usable_size(width, height)) return unusable_size(width, height);
  dirty_ = true;
  if (width == image_width && height == image_height) return std::monostate{};
  return Resize{static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
}

void SessionRules::resized(std::uint16_t width, std::uint16_t height) {
  dirty_ = true;
  send_event(event::Resized{width, height});
}

bool SessionRules::finish(const ImageView& image, std::string reason, Clock::time_point now,
                          const std::function<Clock::time_point(std::chrono::milliseconds)>& pause) {
  if (dirty_) publish(image, now);
  const auto until = now + timings_.closed_wait;
  RdpEvent closed{event::Closed{std::move(reason)}};
  for (;;) {
    if (events_->try_send(closed)) return true;
    if (!events_->is_open() || now >= until) return false;
    now = pause(std::chrono::milliseconds(10));
  }
}

// ---- the pump between our TCP connection and the library's end of a socket pair ----

namespace {

namespace asio = boost::asio;
using LocalSocket = asio::local::stream_protocol::socket;

// What the server's first answers said, read as they pass.
struct Sniffed {
  std::optional<std::uint32_t> selected_protocol;
  std::optional<std::uint32_t> failure_code;
  std::optional<std::string> tls_version;
  int negotiations = 0;  // X.224 Connection Confirms seen
};

class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(base::Executor strand, transport::tcp::socket server, asio::local::stream_protocol::acceptor acceptor,
       std::filesystem::path folder, RdpTimings timings)
      : strand_(strand), server_(std::move(server)), acceptor_(std::move(acceptor)), local_(strand),
        folder_(std::move(folder)), timings_(timings) {}
  ~Pump() { remove_folder(); }

  void start() { base::spawn(strand_, run(shared_from_this())); }
  void close() {
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      boost::system::error_code ec;
      self->server_.close(ec);
      self->local_.close(ec);
      self->acceptor_.close(ec);
      self->remove_folder();
    });
  }
  Sniffed sniffed() {
    std::lock_guard lock(mutex_);
    return sniffed_;
  }
  // The server's end of the stream or i/o error, once there was one.
  std::optional<std::string> end_reason() {
    std::lock_guard lock(mutex_);
    return end_reason_;
  }
  std::optional<std::string> io_error() {
    std::lock_guard lock(mutex_);
    return io_error_;
  }

 private:
  // The library's one connection, then the socket goes: nothing can connect there again.
  static base::Task<void> run(std::shared_ptr<Pump> self) {
    auto [ec] = co_await self->acceptor_.async_accept(self->local_, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->remove_folder();
    if (ec) {
      self->server_.close(ignored);
      co_return;
    }
    base::spawn(self->strand_, downstream(self));
    base::spawn(self->strand_, upstream(self));
  }

  void remove_folder() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }

  static base::Task<void> downstream(std::shared_ptr<Pump> self) {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      auto [ec, n] = co_await self->server_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        self->server_failed(ec);
        boost::system::error_code ignored;
        self->local_.shutdown(asio::socket_base::shutdown_send, ignored);
        co_return;
      }
      self->sniff(std::span<const std::uint8_t>(buf.data(), n));
      auto [wec, written] = co_await asio::async_write(self->local_, asio::buffer(buf.data(), n),
                                                       asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (wec) co_return;  // the library let go of its end
    }
  }

  static base::Task<void> upstream(std::shared_ptr<Pump> self) {
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
      auto [ec, n] = co_await self->local_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, written] = co_await asio::async_write(self->server_, asio::buffer(buf.data(), n),
                                                       asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (wec) {
        self->server_failed(wec);
        boost::system::error_code ignored;
        self->local_.shutdown(asio::socket_base::shutdown_both, ignored);
        co_return;
      }
    }
    // The library closed its end: our side of the TCP connection follows, after the server has
    // had the close limit to end it too.
    boost::system::error_code ignored;
    self->server_.shutdown(asio::socket_base::shutdown_send, ignored);
    asio::steady_timer timer(self->strand_, self->timings_.close_limit);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    self->server_.close(ignored);
  }

  void server_failed(const boost::system::error_code& ec) {
    std::lock_guard lock(mutex_);
    if (end_reason_) return;
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      end_reason_ = "the server closed the connection";
      io_error_ = end_reason_;
    } else if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
      end_reason_ = "connection lost: " + ec.message();
      io_error_ = ec.message();
    }
  }

  // Reads the X.224 Connection Confirm and the TLS ServerHello out of the first bytes.
  void sniff(std::span<const std::uint8_t> bytes) {
    if (sniff_done_) return;
    head_.insert(head_.end(), bytes.begin(), bytes.end());
    parse_head();
    if (head_.size() > kLookAhead) sniff_done_ = true;
    if (sniff_done_) std::vector<std::uint8_t>().swap(head_);
  }

  void parse_head() {
    std::lock_guard lock(mutex_);
    const auto& h = head_;
    if (!confirm_len_) {
      if (h.size() < 4) return;
      if (h[0] != 3) { sniff_done_ = true; return; }
      const std::size_t len = (std::size_t{h[2]} << 8) | h[3];
      if (h.size() < len) return;
      confirm_len_ = len;
      ++sniffed_.negotiations;
      if (len >= 19 && (h[5] & 0xF0) == 0xD0) {
        const std::uint32_t value = h[15] | (std::uint32_t{h[16]} << 8) | (std::uint32_t{h[17]} << 16) |
                                    (std::uint32_t{h[18]} << 24);
        if (h[11] == 0x02) sniffed_.selected_protocol = value;
        if (h[11] == 0x03) sniffed_.failure_code = value;
      } else {
        sniffed_.selected_protocol = 0;
      }
      if (sniffed_.failure_code || sniffed_.selected_protocol.value_or(0) == 0) { sniff_done_ = true; return; }
    }
    const std::size_t off = *confirm_len_;
    if (h.size() < off + 5) return;
    if (h[off] != 0x16) { sniff_done_ = true; return; }
    const std::size_t rec = (std::size_t{h[off + 3]} << 8) | h[off + 4];
    if (h.size() < off + 5 + rec) return;
    sniff_done_ = true;
    const std::size_t end = off + 5 + rec;
    std::size_t p = off + 5;
    if (p + 4 > end || h[p] != 0x02) return;
    p += 4 + 2 + 32;
    if (p + 1 > end) return;
    p += 1 + h[p];
    p += 2 + 1;
    bool v13 = false;
    if (p + 2 <= end) {
      std::size_t ext_end = std::min(end, p + 2 + ((std::size_t{h[p]} << 8) | h[p + 1]));
      p += 2;
      while (p + 4 <= ext_end) {
        const unsigned type = (unsigned{h[p]} << 8) | h[p + 1];
        const std::size_t len = (std::size_t{h[p + 2]} << 8) | h[p + 3];
        p += 4;
        if (p + len > ext_end) break;
        if (type == 0x002b && len >= 2 && h[p] == 0x03 && h[p + 1] == 0x04) v13 = true;
        p += len;
      }
    }
    sniffed_.tls_version = v13 ? "TLS 1.3" : "TLS 1.2";
  }

  base::Executor strand_;
  transport::tcp::socket server_;
  asio::local::stream_protocol::acceptor acceptor_;
  LocalSocket local_;
  std::filesystem::path folder_;  // strand only
  RdpTimings timings_;
  std::vector<std::uint8_t> head_;  // strand only
  bool sniff_done_ = false;         // strand only
  std::optional<std::size_t> confirm_len_;
  std::mutex mutex_;
  Sniffed sniffed_;
  std::optional<std::string> end_reason_;
  std::optional<std::string> io_error_;
};

// ---- the session thread ----

struct Connected {
  std::uint16_t width = 0, height = 0;
  bool credssp = false;
  tls::CertTrust trust = tls::CertTrust::PinnedNow;
  std::vector<std::uint8_t> certificate;
  std::string tls_version;
};
using Outcome = std::expected<Connected, RdpError>;

struct ThreadArgs {
  std::shared_ptr<SessionLink> link;
  std::shared_ptr<Pump> pump;
  base::OneShot<Outcome>::Sender outcome;
  std::string socket_path;  // where the library connects to our pump, once
  std::string user;
  std::optional<std::string> domain;
  std::shared_ptr<RdpPassword> password;
  std::uint16_t width = 0, height = 0;
  std::string server_name;
  std::string client_address;
  tls::CertPinPolicyPtr pin_policy;
  RdpTimings timings;
};

struct Session;

struct Context {
  rdpContext base;
  Session* session;
};

struct Pointer {
  rdpPointer base;
  std::expected<media::CursorShape, media::MediaError>* decoded;
};

struct Session {
  explicit Session(ThreadArgs a)
      : args(std::move(a)), rules(args.link->pictures, args.link->events, args.timings, base::Clock::now()) {}

  ThreadArgs args;
  SessionRules rules;
  InputState input_state;
  freerdp* instance = nullptr;
  bool connected = false;
  bool was_active = false;
  bool disconnecting = false;
  std::optional<RdpError> failure;           // our own reason for a failed connect
  std::optional<std::string> end_reason;     // our own reason for the end of the session
  std::optional<VerifiedCertificate> certificate;

  ImageView image() const {
    rdpGdi* gdi = instance && instance->context ? instance->context->gdi : nullptr;
    if (gdi == nullptr || gdi->primary_buffer == nullptr) return {};
    return ImageView{gdi->primary_buffer, std::size_t{gdi->stride} * gdi->height, gdi->stride,
                     static_cast<std::uint16_t>(gdi->width), static_cast<std::uint16_t>(gdi->height)};
  }

  void redirected() {
    if (connected) {
      if (!end_reason) end_reason = kRedirectedText;
    } else if (!failure) {
      failure = RdpError{RdpError::Kind::NotSupported, kRedirectText};
    }
    block_restart();
  }

  // The library starts over after a failure (it retries) or a redirection (it follows). Neither
  // may reach the network: a retry finds our socket gone, and a proxy hop, which would come first
  // for any other server, points at the same gone socket; the connect is aborted as well.
  void block_restart() {
    rdpSettings* st = instance->settings;
    freerdp_settings_set_uint32(st, FreeRDP_ProxyType, PROXY_TYPE_HTTP);
    freerdp_settings_set_string(st, FreeRDP_ProxyHostname, args.socket_path.c_str());
    freerdp_settings_set_uint16(st, FreeRDP_ProxyPort, 1);
    restart_blocked = true;
    freerdp_abort_connect(instance);
  }

  void restarted(int previous_state) {
    const std::uint32_t last = freerdp_get_last_error(instance->context);
    if (last == 0 && previous_state >= CONNECTION_STATE_MCS_CONNECT) {
      redirected();
      return;
    }
    if (!failed_state) {
      failed_state = previous_state;
      failed_error = last;
    }
    block_restart();
  }

  int last_state = CONNECTION_STATE_INITIAL;
  std::optional<int> failed_state;  // where the connect first failed, and the library's error
  std::uint32_t failed_error = 0;
  bool restart_blocked = false;
};

Session& session_of(rdpContext* context) { return *reinterpret_cast<Context*>(context)->session; }

// The session whose library calls run on this thread.
thread_local Session* t_session = nullptr;

void on_state_change(Session& s, int state);

// This library version publishes no connection-state events; its own message about each
// transition is the only place where they show.
void track_transition(std::string_view text) {
  constexpr std::string_view kPrefix = "rdp_client_transition_to_state ";
  if (t_session == nullptr || !text.starts_with(kPrefix)) return;
  const auto arrow = text.find(" --> ");
  if (arrow == std::string_view::npos) return;
  const std::string_view to = text.substr(arrow + 5);
  for (int state = CONNECTION_STATE_INITIAL; state <= CONNECTION_STATE_ACTIVE; ++state) {
    const char* name = freerdp_state_string(static_cast<CONNECTION_STATE>(state));
    if (name != nullptr && to == name) {
      on_state_change(*t_session, state);
      return;
    }
  }
}

BOOL forward_wlog(const wLogMessage* msg) {
  if (msg && msg->TextString) {
    track_transition(msg->TextString);
    log::debug(kLibraryLog, msg->TextString);
  }
  return TRUE;
}

void route_library_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    wLog* root = WLog_GetRoot();
    if (root == nullptr) return;
    WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
    wLogAppender* appender = WLog_GetLogAppender(root);
    wLogCallbacks callbacks{};
    callbacks.message = forward_wlog;
    WLog_ConfigureAppender(appender, "callbacks", &callbacks);
    WLog_SetLogLevel(root, log::enabled(log::Level::Debug, kLibraryLog) ? WLOG_DEBUG : WLOG_WARN);
    // The transitions are read from this logger's messages, so it always speaks.
    if (wLog* connection = WLog_Get("com.freerdp.core.connection")) WLog_SetLogLevel(connection, WLOG_DEBUG);
  });
}

void on_state_change(Session& s, int state) {
  if (state == CONNECTION_STATE_MCS_CONNECT) {
    // Before the client info goes out: our TCP connection's address, not the socket's.
    freerdp_settings_set_string(s.instance->settings, FreeRDP_ClientAddress, s.args.client_address.c_str());
  }
  if (state == CONNECTION_STATE_INITIAL && s.last_state != CONNECTION_STATE_INITIAL && !s.disconnecting)
    s.restarted(s.last_state);
  if (state == CONNECTION_STATE_ACTIVE) {
    s.was_active = true;
  } else if (s.was_active && s.last_state == CONNECTION_STATE_ACTIVE) {
    s.rules.left_active(base::Clock::now());
  }
  s.last_state = state;
}

void on_activated(void* context, ActivatedEventArgs* e) {
  if (e->firstActivation) return;
  Session& s = session_of(static_cast<rdpContext*>(context));
  rdpSettings* settings = s.instance->settings;
  rdpGdi* gdi = s.instance->context->gdi;
  if (gdi == nullptr) return;
  auto outcome = s.rules.reactivated(freerdp_settings_get_uint32(settings, FreeRDP_VirtualChannelChunkSize),
                                     freerdp_settings_get_uint32(settings, FreeRDP_DesktopWidth),
                                     freerdp_settings_get_uint32(settings, FreeRDP_DesktopHeight),
                                     static_cast<std::uint16_t>(gdi->width), static_cast<std::uint16_t>(gdi->height));
  if (auto* reason = std::get_if<std::string>(&outcome)) {
    if (!s.end_reason) s.end_reason = *reason;
    return;
  }
  if (auto* resize = std::get_if<SessionRules::Resize>(&outcome)) {
    if (!gdi_resize(gdi, resize->width, resize->height)) {
      if (!s.end_reason) s.end_reason = "reactivation failed: the picture could not take the new size";
      return;
    }
    std::memset(gdi->primary_buffer, 0, std::size_t{gdi->stride} * gdi->height);
    s.rules.resized(resize->width, resize->height);
  }
}

BOOL end_paint(rdpContext* context) {
  session_of(context).rules.mark_dirty();
  return TRUE;
}

// The size is taken when the reactivation completes, with its checks.
BOOL desktop_resize(rdpContext*) { return TRUE; }

BOOL pointer_new(rdpContext* context, rdpPointer* pointer) {
  auto* p = reinterpret_cast<Pointer*>(pointer);
  const std::uint32_t w = pointer->width, h = pointer->height;
  std::expected<media::CursorShape, media::MediaError> decoded =
      std::unexpected(media::MediaError::codec("the pointer image is empty"));
  if (w > 0 && h > 0 && w <= 384 && h <= 384 && context->gdi != nullptr) {
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    if (freerdp_image_copy_from_pointer_data(rgba.data(), PIXEL_FORMAT_RGBA32, w * 4, 0, 0, w, h,
                                             pointer->xorMaskData, pointer->lengthXorMask,
                                             pointer->andMaskData, pointer->lengthAndMask,
                                             pointer->xorBpp, &context->gdi->palette))
      decoded = media::CursorShape::create(w, h, pointer->xPos, pointer->yPos, std::move(rgba));
    else
      decoded = std::unexpected(media::MediaError::codec("the pointer image could not be decoded"));
  } else if (w > 0 && h > 0) {
    decoded = media::CursorShape::create(w, h, pointer->xPos, pointer->yPos, {});
  }
  log::trace(kLog, "pointer image", {{"width", w}, {"height", h}, {"bpp", pointer->xorBpp}});
  p->decoded = new std::expected<media::CursorShape, media::MediaError>(std::move(decoded));
  return TRUE;
}

void pointer_free(rdpContext*, rdpPointer* pointer) {
  auto* p = reinterpret_cast<Pointer*>(pointer);
  delete p->decoded;
  p->decoded = nullptr;
}

BOOL pointer_set(rdpContext* context, const rdpPointer* pointer) {
  const auto* p = reinterpret_cast<const Pointer*>(pointer);
  if (p->decoded) session_of(context).rules.pointer_image(*p->decoded);
  return TRUE;
}

BOOL pointer_set_null(rdpContext* context) {
  session_of(context).rules.send_event(event::CursorHidden{});
  return TRUE;
}

BOOL pointer_set_default(rdpContext* context) {
  session_of(context).rules.send_event(event::CursorDefault{});
  return TRUE;
}

BOOL pointer_set_position(rdpContext* context, UINT32 x, UINT32 y) {
  session_of(context).rules.send_event(
      event::CursorPosition{static_cast<std::uint16_t>(std::min<UINT32>(x, 0xFFFF)),
                            static_cast<std::uint16_t>(std::min<UINT32>(y, 0xFFFF))});
  return TRUE;
}

BOOL pre_connect(freerdp* instance) {
  PubSub_SubscribeActivated(instance->context->pubSub, on_activated);
  return TRUE;
}

BOOL post_connect(freerdp* instance) {
  if (!gdi_init(instance, PIXEL_FORMAT_BGRA32)) return FALSE;
  rdpUpdate* update = instance->context->update;
  update->EndPaint = end_paint;
  update->DesktopResize = desktop_resize;
  rdpPointer pointer{};
  pointer.size = sizeof(Pointer);
  pointer.New = pointer_new;
  pointer.Free = pointer_free;
  pointer.Set = pointer_set;
  pointer.SetNull = pointer_set_null;
  pointer.SetDefault = pointer_set_default;
  pointer.SetPosition = pointer_set_position;
  graphics_register_pointer(instance->context->graphics, &pointer);
  return TRUE;
}

void post_disconnect(freerdp* instance) { gdi_free(instance); }

// Credentials come only from the connect; the library asks when one is empty.
BOOL authenticate(freerdp*, char**, char**, char**) { return FALSE; }

int verify_certificate(freerdp* instance, const BYTE* data, size_t length, const char*, UINT16, DWORD flags) {
  Session& s = session_of(instance->context);
  if ((flags & VERIFY_CERT_FLAG_REDIRECT) != 0 || s.restart_blocked) {
    s.redirected();
    return 0;
  }
  auto verified = verify_server_chain(std::string_view(reinterpret_cast<const char*>(data), length),
                                      s.args.server_name, *s.args.pin_policy, tls::shared_root_store());
  if (!verified) {
    if (!s.failure) s.failure = verified.error();
    return 0;
  }
  s.certificate = std::move(*verified);
  return 2;  // for this connection only: the library keeps no store of its own
}

// Every setting of the connection is given here, so no default of the library decides.
bool configure(Session& s) {
  rdpSettings* st = s.instance->settings;
  const auto& a = s.args;
  bool ok = true;
  auto check = [&](std::size_t id, BOOL done) {
    if (!done && ok) log::warn(kLog, "setting refused", {{"id", static_cast<unsigned long>(id)}});
    ok = ok && done;
  };
  auto b = [&](std::size_t id, bool v) { check(id, freerdp_settings_set_bool(st, id, v ? TRUE : FALSE)); };
  auto u32 = [&](std::size_t id, std::uint32_t v) { check(id, freerdp_settings_set_uint32(st, id, v)); };
  auto str = [&](std::size_t id, const char* v) { check(id, freerdp_settings_set_string(st, id, v)); };

  // Our connection, through a local socket of the pump that takes one connection only (the
  // library's socket-path host form): a library that starts over finds nothing there.
  str(FreeRDP_ServerHostname, a.socket_path.c_str());
  u32(FreeRDP_ServerPort, 3389);
  // Otherwise the library reads https_proxy, HTTPS_PROXY and NO_PROXY itself.
  u32(FreeRDP_ProxyType, PROXY_TYPE_IGNORE);
  b(FreeRDP_GatewayEnabled, false);
  b(FreeRDP_TcpKeepAlive, false);
  b(FreeRDP_AutoReconnectionEnabled, false);

  u32(FreeRDP_DesktopWidth, a.width);
  u32(FreeRDP_DesktopHeight, a.height);
  u32(FreeRDP_DesktopScaleFactor, 0);
  u32(FreeRDP_DeviceScaleFactor, 0);
  u32(FreeRDP_DesktopPhysicalWidth, 0);
  u32(FreeRDP_DesktopPhysicalHeight, 0);
  check(FreeRDP_DesktopOrientation, freerdp_settings_set_uint16(st, FreeRDP_DesktopOrientation, 0));
  b(FreeRDP_UseMultimon, false);
  b(FreeRDP_SupportMonitorLayoutPdu, false);
  u32(FreeRDP_MonitorCount, 0);
  b(FreeRDP_DesktopResize, true);
  u32(FreeRDP_ColorDepth, 32);

  b(FreeRDP_TlsSecurity, true);
  b(FreeRDP_NlaSecurity, true);
  b(FreeRDP_RdpSecurity, false);
  b(FreeRDP_ExtSecurity, false);
  b(FreeRDP_UseRdpSecurityLayer, false);
  b(FreeRDP_NegotiateSecurityLayer, true);
  check(FreeRDP_TLSMinVersion, freerdp_settings_set_uint16(st, FreeRDP_TLSMinVersion, 0x0303));
  check(FreeRDP_TLSMaxVersion, freerdp_settings_set_uint16(st, FreeRDP_TLSMaxVersion, 0x0304));
  b(FreeRDP_ExternalCertificateManagement, true);
  b(FreeRDP_IgnoreCertificate, false);

  str(FreeRDP_Username, a.user.c_str());
  str(FreeRDP_Password, a.password ? a.password->reveal().c_str() : "");
  str(FreeRDP_Domain, a.domain ? a.domain->c_str() : nullptr);
  b(FreeRDP_AutoLogonEnabled, true);

  u32(FreeRDP_ClientBuild, 0);
  str(FreeRDP_ClientHostname, std::string(kClientName).c_str());
  u32(FreeRDP_KeyboardType, 4);
  u32(FreeRDP_KeyboardSubType, 0);
  u32(FreeRDP_KeyboardFunctionKey, 12);
  u32(FreeRDP_KeyboardLayout, 0);
  u32(FreeRDP_ConnectionType, CONNECTION_TYPE_LAN);
  str(FreeRDP_ImeFileName, "");
  str(FreeRDP_ClientProductId, "");
  str(FreeRDP_ClientDir, "");
  str(FreeRDP_AlternateShell, "");
  str(FreeRDP_ShellWorkingDirectory, "");

  b(FreeRDP_RemoteFxCodec, false);
  b(FreeRDP_NSCodec, false);
  b(FreeRDP_JpegCodec, false);
  b(FreeRDP_SupportGraphicsPipeline, false);
  b(FreeRDP_GfxH264, false);
  b(FreeRDP_CompressionEnabled, false);
  b(FreeRDP_RemoteApplicationMode, false);
  u32(FreeRDP_RemoteApplicationSupportLevel, 0);
  u32(FreeRDP_OsMajorType, OSMAJORTYPE_WINDOWS);
  b(FreeRDP_AudioPlayback, false);
  b(FreeRDP_AudioCapture, false);
  b(FreeRDP_RemoteConsoleAudio, false);
  b(FreeRDP_DisableWallpaper, false);
  b(FreeRDP_DisableFullWindowDrag, true);
  b(FreeRDP_DisableMenuAnims, true);
  b(FreeRDP_DisableThemes, false);
  b(FreeRDP_AllowFontSmoothing, true);
  b(FreeRDP_AllowDesktopComposition, false);
  u32(FreeRDP_PerformanceFlags, 0x86);
  b(FreeRDP_SupportMultitransport, false);
  b(FreeRDP_SupportDynamicChannels, false);
  b(FreeRDP_DeviceRedirection, false);
  b(FreeRDP_RedirectClipboard, false);
  b(FreeRDP_SupportHeartbeatPdu, false);
  b(FreeRDP_NetworkAutoDetect, false);
  // No time zone: zero bias, no names, no dates.
  if (st->ClientTimeZone != nullptr) std::memset(st->ClientTimeZone, 0, sizeof(*st->ClientTimeZone));
  return ok;
}

std::string end_reason_of(Session& s) {
  if (s.end_reason) return *s.end_reason;
  if (auto r = s.args.pump->end_reason()) return *r;
  freerdp* instance = s.instance;
  const int ultimatum = freerdp_get_disconnect_ultimatum(instance->context);
  const std::uint32_t info = freerdp_error_info(instance);
  if (info == ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER || info == ERRINFO_LOGOFF_BY_USER || ultimatum == Disconnect_Ultimatum_user_requested)
    return "user initiated disconnect";
  if (info == ERRINFO_RPC_INITIATED_DISCONNECT || info == ERRINFO_RPC_INITIATED_LOGOFF || ultimatum == Disconnect_Ultimatum_provider_initiated)
    return "server initiated disconnect";
  if (info != 0) {
    const char* text = freerdp_get_error_info_string(info);
    return text ? text : "server initiated disconnect";
  }
  const std::uint32_t last = freerdp_get_last_error(instance->context);
  if (last != 0) {
    const char* text = freerdp_get_last_error_string(last);
    return std::string("protocol error: ") + (text ? text : "unknown");
  }
  return "the server closed the connection";
}

RdpError connect_failure(Session& s) {
  if (s.failure) return *s.failure;
  const Sniffed sniffed = s.args.pump->sniffed();
  if (sniffed.failure_code) {
    ConnectorError e;
    e.kind = ConnectorError::Kind::Negotiation;
    e.negotiation_code = *sniffed.failure_code;
    return format_error_chain(e);
  }
  const std::uint32_t last = s.failed_state ? s.failed_error : freerdp_get_last_error(s.instance->context);
  ConnectorError e = connector_error(last, s.args.pump->io_error());
  if (s.failed_state == CONNECTION_STATE_NLA) {
    // A failure inside CredSSP is a refused login: the server ends the exchange on bad credentials.
    e.kind = ConnectorError::Kind::Login;
    e.context = "CredSSP";
  }
  return format_error_chain(e);
}

void send_input(Session& s, const transport::InputEvent& ev) {
  rdpContext* context = s.instance->context;
  rdpGdi* gdi = context->gdi;
  const auto w = static_cast<std::uint16_t>(gdi ? gdi->width : 0);
  const auto h = static_cast<std::uint16_t>(gdi ? gdi->height : 0);
  const bool hwheel = freerdp_settings_get_bool(s.instance->settings, FreeRDP_HasHorizontalWheel);
  for (const auto& operation : rdp_input_operations(ev, w, h)) {
    for (const auto& pdu : s.input_state.apply(operation, hwheel)) {
      BOOL sent = FALSE;
      if (const auto* p = std::get_if<PointerEvent>(&pdu))
        sent = freerdp_input_send_mouse_event(context->input, p->flags, p->x, p->y);
      else if (const auto* k = std::get_if<KeyEvent>(&pdu))
        sent = freerdp_input_send_keyboard_event_ex(context->input, k->down ? TRUE : FALSE,
                                                    MAKE_RDP_SCANCODE(k->key.code, k->key.extended));
      if (!sent && !s.end_reason) {
        const char* text = freerdp_get_last_error_string(freerdp_get_last_error(context));
        s.end_reason = std::string("input: ") + (text ? text : "the input could not be sent");
      }
    }
  }
}

// The active session until an end reason; answers it.
std::string run_active(Session& s) {
  SessionLink& link = *s.args.link;
  rdpContext* context = s.instance->context;
  for (;;) {
    if (link.stop.load()) return "disconnected";
    while (auto ev = link.input.try_receive()) {
      send_input(s, *ev);
      if (s.end_reason) return *s.end_reason;
    }
    if (link.input_closed.load()) return "disconnected";
    const auto now = base::Clock::now();
    s.rules.maybe_publish(s.image(), now);
    if (auto late = s.rules.check_deadline(now)) return *late;
    if (s.end_reason) return *s.end_reason;

    DWORD wait_ms = 1000;
    if (auto wake = s.rules.next_wake()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now).count();
      wait_ms = static_cast<DWORD>(std::clamp<long long>(left, 0, 1000));
    }
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    DWORD count = freerdp_get_event_handles(context, handles, MAXIMUM_WAIT_OBJECTS - 1);
    if (count == 0) return end_reason_of(s);
    handles[count++] = link.wake;
    WaitForMultipleObjects(count, handles, FALSE, wait_ms);
    // WinPR has manual-reset events only: reset before looking at what woke us.
    ResetEvent(link.wake);
    if (!freerdp_check_event_handles(context) || freerdp_shall_disconnect(s.instance)) return end_reason_of(s);
  }
}

void run_session(ThreadArgs args) {
  Session s(std::move(args));
  SessionLink& link = *s.args.link;
  freerdp* instance = freerdp_new();
  bool context_made = false;
  if (instance) {
    instance->ContextSize = sizeof(Context);
    context_made = freerdp_context_new(instance);
  }
  if (!context_made) {
    if (instance) freerdp_free(instance);
    s.args.password->wipe();
    s.args.outcome.send(std::unexpected(RdpError{RdpError::Kind::Protocol, "the RDP library could not start"}));
    link.pictures->set(PictureState{std::nullopt, true});
    g_live_threads.fetch_sub(1);
    return;
  }
  reinterpret_cast<Context*>(instance->context)->session = &s;
  t_session = &s;
  s.instance = instance;
  instance->PreConnect = pre_connect;
  instance->PostConnect = post_connect;
  instance->PostDisconnect = post_disconnect;
  instance->Authenticate = authenticate;
  instance->VerifyX509Certificate = verify_certificate;

  bool connected = false;
  if (configure(s)) {
    s.args.password->wipe();
    {
      std::lock_guard lock(link.mutex);
      link.connecting = instance;
    }
    if (!link.stop.load()) connected = freerdp_connect(instance);
    {
      std::lock_guard lock(link.mutex);
      link.connecting = nullptr;
    }
  } else {
    s.args.password->wipe();
    s.failure = RdpError{RdpError::Kind::Protocol, "the RDP library refused the connection settings"};
  }
  // The library's copy of the password goes as soon as the connect is over.
  if (const char* kept = freerdp_settings_get_string(instance->settings, FreeRDP_Password))
    base::secure_wipe(const_cast<char*>(kept), std::strlen(kept));

  std::optional<std::string> reason;
  if (connected && !s.failure && !link.stop.load()) {
    rdpSettings* st = instance->settings;
    const auto w = freerdp_settings_get_uint32(st, FreeRDP_DesktopWidth);
    const auto h = freerdp_settings_get_uint32(st, FreeRDP_DesktopHeight);
    if (!usable_size(w, h)) {
      s.failure = RdpError{RdpError::Kind::Protocol, unusable_size(w, h)};
    } else if (!s.certificate) {
      s.failure = RdpError{RdpError::Kind::Tls, "the server certificate was not checked"};
    } else {
      const Sniffed sniffed = s.args.pump->sniffed();
      Connected c;
      c.width = static_cast<std::uint16_t>(w);
      c.height = static_cast<std::uint16_t>(h);
      const std::uint32_t selected = sniffed.selected_protocol.value_or(
          freerdp_settings_get_uint32(st, FreeRDP_SelectedProtocol));
      c.credssp = (selected & (kProtocolHybrid | kProtocolHybridEx)) != 0;
      c.trust = s.certificate->trust;
      c.certificate = s.certificate->der;
      c.tls_version = sniffed.tls_version.value_or("TLS 1.2");
      s.connected = true;
      s.rules.mark_dirty();
      if (!s.args.outcome.send(std::move(c))) reason = "disconnected";  // nobody waits any more
      else reason = run_active(s);
    }
  }
  if (!reason) {
    // The connect failed: the waiting connect hears why.
    RdpError failure = connected && !s.failure && link.stop.load()
                           ? RdpError{RdpError::Kind::Protocol, "connection cancelled"}
                           : connect_failure(s);
    s.args.outcome.send(std::unexpected(std::move(failure)));
  } else {
    const bool delivered = s.rules.finish(s.image(), *reason, base::Clock::now(), [](std::chrono::milliseconds d) {
      std::this_thread::sleep_for(d);
      return base::Clock::now();
    });
    // The queue is closed only when Closed was lost, so that the viewer sees the end either way.
    if (!delivered) link.events->close();
  }
  s.disconnecting = true;
  // A client of this library version cannot ask for a Shutdown: the end is its disconnect,
  // after which the pump gives the server the close limit to end the connection.
  freerdp_disconnect(instance);
  freerdp_context_free(instance);
  freerdp_free(instance);
  t_session = nullptr;
  link.pictures->set(PictureState{std::nullopt, true});
  s.args.pump->close();
  g_live_threads.fetch_sub(1);
}

}  // namespace

base::Task<std::expected<RdpClient, RdpError>> connect(transport::tcp::socket socket,
                                                       RdpConnectRequest request) {
  auto fail = [](RdpError::Kind kind, std::string text) {
    return std::unexpected(RdpError{kind, std::move(text)});
  };
  if (!request.password) request.password = std::make_shared<RdpPassword>();
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return fail(RdpError::Kind::Io, ec.message());
  route_library_log();

  // A folder of our own (0700) for the pump's socket.
  char folder_template[] = "/tmp/qfh-rdp-XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) co_return fail(RdpError::Kind::Io, std::strerror(errno));
  const std::filesystem::path folder(folder_template);
  const std::string socket_path = (folder / "s").string();
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  asio::local::stream_protocol::acceptor acceptor(strand);
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(socket_path), ec);
  if (!ec) acceptor.listen(1, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    co_return fail(RdpError::Kind::Io, ec.message());
  }
  auto pump = std::make_shared<Pump>(strand, std::move(socket), std::move(acceptor), folder, request.timings);
  pump->start();

  auto link = std::make_shared<SessionLink>(ex);
  auto [outcome_tx, outcome_rx] = base::OneShot<Outcome>::make(ex);
  auto [user, domain] = split_rdp_user(request.user);
  ThreadArgs args;
  args.link = link;
  args.pump = pump;
  args.outcome = std::move(outcome_tx);
  args.socket_path = socket_path;
  args.user = std::move(user);
  args.domain = std::move(domain);
  args.password = request.password;
  args.width = request.width;
  args.height = request.height;
  args.server_name = request.server_name;
  args.client_address = local.address().to_string();
  args.pin_policy = request.pin_policy;
  args.timings = request.timings;
  request.password.reset();

  g_live_threads.fetch_add(1);
  std::thread(run_session, std::move(args)).detach();

  // Until the client is handed over, leaving this frame (time-out, cancellation) stops the
  // session thread and closes the connection.
  struct Guard {
    std::shared_ptr<SessionLink> link;
    std::shared_ptr<Pump> pump;
    ~Guard() {
      if (link) {
        link->request_stop();
        pump->close();
      }
    }
  } guard{link, pump};

  auto waiting = outcome_rx.receive();
  auto got = co_await base::with_timeout(std::move(waiting), request.timings.connect_limit);
  if (!got) co_return fail(RdpError::Kind::Timeout, "");
  if (!*got) co_return fail(RdpError::Kind::Protocol, "the RDP session ended before it was connected");
  Outcome outcome = std::move(**got);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  RdpClient client;
  client.tls_version = outcome->tls_version;
  client.fingerprint = request.fingerprint ? request.fingerprint(outcome->certificate) : std::string();
  client.width = outcome->width;
  client.height = outcome->height;
  client.credssp = outcome->credssp;
  client.verdict = outcome->trust;
  client.pictures = PictureReceiver(link->pictures);
  client.events = link->events;
  client.input = RdpInputSender(link);
  client.stop = RdpStopSender(link);
  guard.link.reset();
  co_return client;
}

}  // namespace qfh::rdp
