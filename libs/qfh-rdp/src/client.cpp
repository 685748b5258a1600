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
#include "qfh/base/sockets.hpp"
#include "qfh/rdp/input.hpp"
#include "qfh/rdp/tls.hpp"

#include "desktop_size.hpp"
#include "pump.hpp"

// X.h (through FreeRDP's headers) names a constant CursorShape.
#ifdef CursorShape
#undef CursorShape
#endif

namespace qfh::rdp {

namespace {

constexpr std::string_view kLog = "qfh_rdp::client";
constexpr std::string_view kLibraryLog = "qfh_rdp::freerdp";
constexpr std::string_view kClientName = "QuillFernHarbor";
constexpr std::uint32_t kProtocolHybrid = 0x02;    // CredSSP
constexpr std::uint32_t kProtocolHybridEx = 0x08;  // CredSSP with Early User Authorization
constexpr const char* kRedirectText = "the server redirects to another one (Connection Broker)";
constexpr const char* kRedirectedText = "the server redirected the session elsewhere";

std::atomic<std::size_t> g_live_threads{0};

}  // namespace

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

// ---- the session thread ----

namespace {

namespace asio = boost::asio;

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
      : args(std::move(a)),
        rules(args.link->pictures, args.link->events, args.timings, base::Clock::now()) {}

  ThreadArgs args;
  SessionRules rules;
  InputState input_state;
  freerdp* instance = nullptr;
  bool connected = false;
  bool was_active = false;
  bool disconnecting = false;
  std::optional<RdpError> failure;        // our own reason for a failed connect
  std::optional<std::string> end_reason;  // our own reason for the end of the session
  std::optional<VerifiedCertificate> certificate;

  ImageView image() const {
    rdpGdi* gdi = instance && instance->context ? instance->context->gdi : nullptr;
    if (gdi == nullptr || gdi->primary_buffer == nullptr) return {};
    return ImageView{gdi->primary_buffer, std::size_t{gdi->stride} * gdi->height, gdi->stride,
                     static_cast<std::uint16_t>(gdi->width),
                     static_cast<std::uint16_t>(gdi->height)};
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
    if (wLog* connection = WLog_Get("com.freerdp.core.connection"))
      WLog_SetLogLevel(connection, WLOG_DEBUG);
  });
}

void on_state_change(Session& s, int state) {
  if (state == CONNECTION_STATE_MCS_CONNECT) {
    // Before the client info goes out: our TCP connection's address, not the socket's.
    freerdp_settings_set_string(s.instance->settings, FreeRDP_ClientAddress,
                                s.args.client_address.c_str());
  }
  if (state == CONNECTION_STATE_INITIAL && s.last_state != CONNECTION_STATE_INITIAL &&
      !s.disconnecting)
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
  auto outcome = s.rules.reactivated(
      freerdp_settings_get_uint32(settings, FreeRDP_VirtualChannelChunkSize),
      freerdp_settings_get_uint32(settings, FreeRDP_DesktopWidth),
      freerdp_settings_get_uint32(settings, FreeRDP_DesktopHeight),
      static_cast<std::uint16_t>(gdi->width), static_cast<std::uint16_t>(gdi->height));
  if (auto* reason = std::get_if<std::string>(&outcome)) {
    if (!s.end_reason) s.end_reason = *reason;
    return;
  }
  if (auto* resize = std::get_if<SessionRules::Resize>(&outcome)) {
    if (!gdi_resize(gdi, resize->width, resize->height)) {
      if (!s.end_reason)
        s.end_reason = "reactivation failed: the picture could not take the new size";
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

int verify_certificate(freerdp* instance, const BYTE* data, size_t length, const char*, UINT16,
                       DWORD flags) {
  Session& s = session_of(instance->context);
  if ((flags & VERIFY_CERT_FLAG_REDIRECT) != 0 || s.restart_blocked) {
    s.redirected();
    return 0;
  }
  auto verified =
      verify_server_chain(std::string_view(reinterpret_cast<const char*>(data), length),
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
  auto b = [&](std::size_t id, bool v) {
    check(id, freerdp_settings_set_bool(st, id, v ? TRUE : FALSE));
  };
  auto u32 = [&](std::size_t id, std::uint32_t v) {
    check(id, freerdp_settings_set_uint32(st, id, v));
  };
  auto str = [&](std::size_t id, const char* v) {
    check(id, freerdp_settings_set_string(st, id, v));
  };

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

  // The library names the user in the Connection Request's cookie; that request's length
  // indicator is one byte (at most 254), so a long name is cut to what fits: 6 fixed bytes,
  // "Cookie: mstshash=" with CR LF (19) and the negotiation request (8) leave 221.
  u32(FreeRDP_CookieMaxLength, 221);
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
  if (st->ClientTimeZone != nullptr)
    std::memset(st->ClientTimeZone, 0, sizeof(*st->ClientTimeZone));
  return ok;
}

std::string end_reason_of(Session& s) {
  if (s.end_reason) return *s.end_reason;
  if (auto r = s.args.pump->end_reason()) return *r;
  freerdp* instance = s.instance;
  const int ultimatum = freerdp_get_disconnect_ultimatum(instance->context);
  const std::uint32_t info = freerdp_error_info(instance);
  if (info == ERRINFO_RPC_INITIATED_DISCONNECT_BY_USER || info == ERRINFO_LOGOFF_BY_USER ||
      ultimatum == Disconnect_Ultimatum_user_requested)
    return "user initiated disconnect";
  if (info == ERRINFO_RPC_INITIATED_DISCONNECT || info == ERRINFO_RPC_INITIATED_LOGOFF ||
      ultimatum == Disconnect_Ultimatum_provider_initiated)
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
  const std::uint32_t last =
      s.failed_state ? s.failed_error : freerdp_get_last_error(s.instance->context);
  ConnectorError e = connector_error(last, s.args.pump->io_error());
  if (s.failed_state == CONNECTION_STATE_NLA) {
    // A failure inside CredSSP is a refused login: the server ends the exchange on bad
    // credentials, and the library's own words for that speak of the transport. A reason the
    // server named (a locked account, an expired password) is kept.
    const bool named =
        e.kind == ConnectorError::Kind::Login && last != FREERDP_ERROR_AUTHENTICATION_FAILED &&
        last != FREERDP_ERROR_CONNECT_LOGON_FAILURE && last != FREERDP_ERROR_CONNECT_WRONG_PASSWORD;
    e.kind = ConnectorError::Kind::Login;
    e.context = "CredSSP";
    if (named) return format_error_chain(e);
    log::info(kLog, "CredSSP failed", {{"error", format_error_chain(e).text}});
    return RdpError{RdpError::Kind::LoginFailed, "the server refused the user name or password"};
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
        sent =
            freerdp_input_send_keyboard_event_ex(context->input, k->down ? TRUE : FALSE,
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
    if (!freerdp_check_event_handles(context) || freerdp_shall_disconnect(s.instance))
      return end_reason_of(s);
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
    s.args.outcome.send(
        std::unexpected(RdpError{RdpError::Kind::Protocol, "the RDP library could not start"}));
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
    s.failure =
        RdpError{RdpError::Kind::Protocol, "the RDP library refused the connection settings"};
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
      if (!s.args.outcome.send(std::move(c)))
        reason = "disconnected";  // nobody waits any more
      else
        reason = run_active(s);
    }
  }
  if (!reason) {
    // The connect failed: the waiting connect hears why.
    RdpError failure = connected && !s.failure && link.stop.load()
                           ? RdpError{RdpError::Kind::Protocol, "connection cancelled"}
                           : connect_failure(s);
    s.args.outcome.send(std::unexpected(std::move(failure)));
  } else {
    const bool delivered =
        s.rules.finish(s.image(), *reason, base::Clock::now(), [](std::chrono::milliseconds d) {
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
  if (::mkdtemp(folder_template) == nullptr)
    co_return fail(RdpError::Kind::Io, std::strerror(errno));
  const std::filesystem::path folder(folder_template);
  const std::string socket_path = (folder / "s").string();
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  asio::local::stream_protocol::acceptor acceptor(strand);
  ec = base::open_socket(acceptor);
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(socket_path), ec);
  if (!ec) acceptor.listen(1, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    co_return fail(RdpError::Kind::Io, ec.message());
  }
  auto pump = std::make_shared<Pump>(strand, std::move(socket), std::move(acceptor), folder,
                                     request.timings);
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
  if (!*got)
    co_return fail(RdpError::Kind::Protocol, "the RDP session ended before it was connected");
  Outcome outcome = std::move(**got);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  RdpClient client;
  client.tls_version = outcome->tls_version;
  client.fingerprint =
      request.fingerprint ? request.fingerprint(outcome->certificate) : std::string();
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
