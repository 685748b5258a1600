#include "shell/shell.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <poll.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib-unix.h>

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "qfh/base/log.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray.hpp"

namespace qfh::shell {

namespace {

constexpr const char* kTarget = "app_lib::shell";
constexpr const char* kHandlerName = "qfh";
// The drag grip's handler: a message on it starts moving the window with the pointer.
constexpr const char* kDragHandlerName = "qfhDrag";
// How long the informational form of an attention request keeps the urgency hint.
constexpr guint kInformationalAttentionMs = 3000;

std::string executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("app") : p.string();
}

// The JSON text of a JavaScript value, or JSON null when it has none.
std::string js_to_json(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return "null";
  char* text = jsc_value_to_json(value, 0);
  if (!text) return "null";
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// One page window: a GtkWindow holding a WebKitWebView.

class PageWindow final : public PageHost {
 public:
  PageWindow(Shell::Impl& shell, WindowConfig config) : shell_(shell), config_(std::move(config)) {}
  ~PageWindow() override;

  std::string label() const override { return config_.label; }
  void run_script(const std::string& script) override {
    if (view_) {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  }

  std::expected<void, std::string> open();
  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  const WindowConfig& config() const { return config_; }
  void destroy();
  void set_inner_size(int width, int height);
  void size_hints(int width, int height);
  void request_attention(AttentionKind kind);
  void focus();

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_drag_message(WebKitUserContentManager*, JSCValue*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_attention_timeout(gpointer self);
  void clear_attention();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                      guint, guint time, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);

  Shell::Impl& shell_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  guint attention_timer_ = 0;       // informational urgency still shown
  bool urgent_until_focus_ = false;  // critical urgency shown until the window is focused
};

// ---------------------------------------------------------------------------------------

struct Shell::Impl {
  Shell* self = nullptr;
  Context context;
  std::vector<std::string> args;
  Bridge bridge;
  WebKitWebContext* web = nullptr;
  bool automation = false;
  std::map<std::string, std::unique_ptr<PageWindow>> windows;
  std::unique_ptr<SingleInstance> instance;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<Autostart> autostart;
  std::unique_ptr<Dialogs> dialogs;
  SetupFn setup;
  WindowEventFn window_event;
  SecondInstanceFn second_instance;
  MenuEventFn menu_event;
  std::string runtime_folder;
  int exit_code = 0;
  bool running = false;
  bool exit_requested = false;

  PageWindow* find(const std::string& label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  std::string label_of(WebKitWebView* view) const {
    for (const auto& [label, w] : windows) {
      if (w->view() == view) return label;
    }
    return {};
  }

  void setup_web_context();
  static void serve_asset_request(WebKitURISchemeRequest* request, gpointer self);
  static void serve_ipc_request(WebKitURISchemeRequest* request, gpointer self);
  void serve_raw_invoke(WebKitURISchemeRequest* request, const std::string& label, std::string name,
                        std::vector<std::pair<std::string, std::string>> headers);
};

// ---------------------------------------------------------------------------------------
// The channel stream: a pollable GInputStream, so WebKit reads it on the window loop as the
// back-end queues bytes (blocking reads on GIO's worker threads remain for other readers).

struct QfhChannelStream {
  GInputStream parent;
  std::shared_ptr<Bridge::StreamSource>* source;
};
struct QfhChannelStreamClass {
  GInputStreamClass parent_class;
};
static void qfh_channel_stream_pollable_init(GPollableInputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(QfhChannelStream, qfh_channel_stream, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM,
                                              qfh_channel_stream_pollable_init))

static gboolean qfh_channel_stream_can_poll(GPollableInputStream*) { return TRUE; }

static gboolean qfh_channel_stream_is_readable(GPollableInputStream* stream) {
  auto* self = reinterpret_cast<QfhChannelStream*>(stream);
  pollfd p{(*self->source)->wake_fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

static GSource* qfh_channel_stream_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  auto* self = reinterpret_cast<QfhChannelStream*>(stream);
  GSource* base = g_pollable_source_new(G_OBJECT(stream));
  GSource* wake = g_unix_fd_source_new((*self->source)->wake_fd(), G_IO_IN);
  g_source_set_dummy_callback(wake);
  g_source_add_child_source(base, wake);
  g_source_unref(wake);
  if (cancellable) {
    GSource* c = g_cancellable_source_new(cancellable);
    g_source_set_dummy_callback(c);
    g_source_add_child_source(base, c);
    g_source_unref(c);
  }
  return base;
}

static gssize qfh_channel_stream_read_nonblocking(GPollableInputStream* stream, void* buffer,
                                                  gsize count, GError** error) {
  auto* self = reinterpret_cast<QfhChannelStream*>(stream);
  auto n = (*self->source)->try_read(static_cast<std::uint8_t*>(buffer), count);
  if (n == Bridge::StreamSource::kWouldBlock) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "nothing queued yet");
    return -1;
  }
  return n;
}

static void qfh_channel_stream_pollable_init(GPollableInputStreamInterface* iface) {
  iface->can_poll = qfh_channel_stream_can_poll;
  iface->is_readable = qfh_channel_stream_is_readable;
  iface->create_source = qfh_channel_stream_create_source;
  iface->read_nonblocking = qfh_channel_stream_read_nonblocking;
}

static gssize qfh_channel_stream_read(GInputStream* stream, void* buffer, gsize count,
                                      GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<QfhChannelStream*>(stream);
  auto n = (*self->source)->read(static_cast<std::uint8_t*>(buffer), count, [cancellable] {
    return cancellable && g_cancellable_is_cancelled(cancellable);
  });
  if (n < 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the page stopped reading");
    return -1;
  }
  return n;
}

static gboolean qfh_channel_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<QfhChannelStream*>(stream);
  (*self->source)->abandon();
  return TRUE;
}

static void qfh_channel_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<QfhChannelStream*>(object);
  if (self->source) {
    (*self->source)->abandon();
    delete self->source;
    self->source = nullptr;
  }
  G_OBJECT_CLASS(qfh_channel_stream_parent_class)->finalize(object);
}

static void qfh_channel_stream_class_init(QfhChannelStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = qfh_channel_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = qfh_channel_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = qfh_channel_stream_close;
}

static void qfh_channel_stream_init(QfhChannelStream* self) { self->source = nullptr; }

static GInputStream* channel_stream_new(std::shared_ptr<Bridge::StreamSource> source) {
  auto* s = static_cast<QfhChannelStream*>(g_object_new(qfh_channel_stream_get_type(), nullptr));
  s->source = new std::shared_ptr<Bridge::StreamSource>(std::move(source));
  return G_INPUT_STREAM(s);
}

// ---------------------------------------------------------------------------------------
// Schemes

namespace {

void finish(WebKitURISchemeRequest* request, int status, const std::string& reason,
            const std::string& mime, const std::vector<std::pair<std::string, std::string>>& headers,
            GInputStream* stream, gint64 length) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason.c_str());
  // WebKit takes the bare media type here; the charset travels in the header.
  auto semi = mime.find(';');
  webkit_uri_scheme_response_set_content_type(response, mime.substr(0, semi).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, const std::string& reason,
                  const std::string& mime,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  qfh::base::Bytes body) {
  auto* owned = new qfh::base::Bytes(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<qfh::base::Bytes*>(p); },
                                             owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish(request, status, reason, mime, headers, stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
  g_object_unref(stream);
}

bool host_is_localhost(const char* uri, const char* scheme) {
  std::string prefix = std::string(scheme) + "://localhost/";
  return uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

}  // namespace

void Shell::Impl::serve_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!host_is_localhost(uri, kAssetScheme)) {
    auto r = serve_asset(AssetTable{nullptr, 0}, "/");  // a 404 with the policy
    finish_bytes(request, r.status, r.reason, r.mime, r.headers, std::move(r.body));
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto r = serve_asset(impl->context.assets, path ? path : "/");
  finish_bytes(request, r.status, r.reason, r.mime, r.headers, std::move(r.body));
}

void Shell::Impl::serve_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Origin", kAppOrigin},
      {"Cache-Control", "no-store"},
  };
  auto refuse = [&](int status, const char* reason) {
    std::string_view text = reason;
    finish_bytes(request, status, reason, "text/plain; charset=utf-8", headers,
                 qfh::base::Bytes(text.begin(), text.end()));
  };
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::string label = impl->label_of(view);
  if (!host_is_localhost(uri, kIpcScheme) || label.empty() || !path) return refuse(404, "Not Found");
  std::string_view p = path;
  constexpr std::string_view kInvokePrefix = "/invoke/";
  if (p.substr(0, kInvokePrefix.size()) == kInvokePrefix) {
    return impl->serve_raw_invoke(request, label, std::string(p.substr(kInvokePrefix.size())), headers);
  }
  constexpr std::string_view kChannelPrefix = "/channel/";
  if (p.substr(0, kChannelPrefix.size()) != kChannelPrefix) return refuse(404, "Not Found");
  auto digits = p.substr(kChannelPrefix.size());
  std::uint64_t id = 0;
  if (digits.empty() || digits.size() > 19) return refuse(400, "Bad Request");
  for (char c : digits) {
    if (c < '0' || c > '9') return refuse(400, "Bad Request");
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  auto source = impl->bridge.open_stream(label, id);
  if (!source) return refuse(409, "Conflict");
  GInputStream* stream = channel_stream_new(std::move(source));
  finish(request, 200, "OK", "application/octet-stream", headers, stream, -1);
  g_object_unref(stream);
}

std::expected<qfh::base::Bytes, std::string> read_request_body(GInputStream* in) {
  qfh::base::Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &error);
    if (n == 0) return out;
    if (n < 0) {
      std::string text = error != nullptr ? error->message : "the stream failed";
      g_clear_error(&error);
      return std::unexpected("cannot read the request body: " + text);
    }
    out.insert(out.end(), buf, buf + n);
  }
}

// A command with a raw byte body: the page POSTs the body with its headers; the answer is
// the same envelope the message handler gives.
void Shell::Impl::serve_raw_invoke(WebKitURISchemeRequest* request, const std::string& label,
                                   std::string name,
                                   std::vector<std::pair<std::string, std::string>> headers) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    headers.emplace_back("Access-Control-Allow-Methods", "POST");
    headers.emplace_back("Access-Control-Allow-Headers", "*");
    headers.emplace_back("Access-Control-Max-Age", "600");
    finish_bytes(request, 204, "No Content", "text/plain", headers, {});
    return;
  }
  if (!method || std::strcmp(method, "POST") != 0 || name.empty()) {
    std::string_view text = "Method Not Allowed";
    finish_bytes(request, 405, "Method Not Allowed", "text/plain; charset=utf-8", headers,
                 qfh::base::Bytes(text.begin(), text.end()));
    return;
  }
  RawBody body;
  if (GInputStream* in = webkit_uri_scheme_request_get_http_body(request)) {
    auto read = read_request_body(in);
    g_object_unref(in);
    // A body cut short is not a shorter body: the command fails and sees none of it.
    if (!read) {
      std::string envelope = "{\"ok\":false,\"error\":" +
                             qfh::base::Json(read.error()).dump(-1, ' ', false, qfh::base::Json::error_handler_t::replace) + "}";
      finish_bytes(request, 200, "OK", "application/json", headers,
                   qfh::base::Bytes(envelope.begin(), envelope.end()));
      return;
    }
    body.bytes = std::move(*read);
  }
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* k = nullptr;
    const char* v = nullptr;
    while (soup_message_headers_iter_next(&it, &k, &v)) {
      std::string key(k);
      for (auto& c : key) c = static_cast<char>(g_ascii_tolower(c));
      body.headers[key] = v;
    }
  }
  g_object_ref(request);
  Call call;
  call.name = std::move(name);
  call.window = label;
  call.payload = std::move(body);
  call.reply = Reply([request, headers](bool ok, std::string payload) {
    std::string envelope = ok ? "{\"ok\":true,\"value\":" + payload + "}"
                              : "{\"ok\":false,\"error\":" + payload + "}";
    finish_bytes(request, 200, "OK", "application/json", headers,
                 qfh::base::Bytes(envelope.begin(), envelope.end()));
    g_object_unref(request);
  });
  bridge.deliver(std::move(call));
}

void Shell::Impl::setup_web_context() {
  web = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  for (const char* scheme : {kAssetScheme, kIpcScheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(web, kAssetScheme, &Impl::serve_asset_request, this, nullptr);
  webkit_web_context_register_uri_scheme(web, kIpcScheme, &Impl::serve_ipc_request, this, nullptr);
  if (automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* impl = static_cast<Shell::Impl*>(data);
                       auto* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, impl->context.config.product_name.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                          auto* impl = static_cast<Shell::Impl*>(data);
                                          auto* main = impl->windows.empty() ? nullptr
                                                                             : impl->find(impl->context.config.windows.front().label);
                                          return main ? main->view() : nullptr;
                                        }),
                                        data);
                     }),
                     this);
  }
}

// ---------------------------------------------------------------------------------------
// PageWindow

namespace {
// Turns on the WebKit features of these identifiers that this WebKitGTK lists (the viewer
// decodes H.264 with WebCodecs and falls back to pictures where the engine has none).
void enable_feature_if_listed(WebKitSettings* settings, std::initializer_list<std::string_view> identifiers) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (std::ranges::find(identifiers, id) != identifiers.end())
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  webkit_feature_list_unref(features);
}
}  // namespace

std::expected<void, std::string> PageWindow::open() {
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName, nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::qfh", G_CALLBACK(&PageWindow::on_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, kDragHandlerName);
  g_signal_connect(content_, "script-message-received::qfhDrag", G_CALLBACK(&PageWindow::on_drag_message), this);
  // The page learns its window label and the channel origin before any of its scripts run.
  std::string boot = "window.__QFH_WINDOW__=Object.freeze({label:" +
                     Json(config_.label).dump(-1, ' ', true) + ",ipc:" + Json(kIpcOrigin).dump() + "});";
  WebKitUserScript* script = webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                    nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Older engines list WebCodecs video under the first name, 2.50 under the second.
  enable_feature_if_listed(settings, {"WebCodecsVideoEnabled", "WebCodecsVideo"});
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.web,
                                       "user-content-manager", content_, "settings", settings,
                                       "is-controlled-by-automation", shell_.automation ? TRUE : FALSE,
                                       nullptr));
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&PageWindow::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&PageWindow::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&PageWindow::on_web_process_terminated), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&PageWindow::on_drop), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config_.title.c_str());
  // The label as role names the window to the window manager (and to tests) whatever its title.
  gtk_window_set_role(w, config_.label.c_str());
  gtk_window_set_default_size(w, config_.width, config_.height);
  // GTK sizes a window that is not resizable by its content's natural size, which a web view
  // takes from its page; so such a window stays resizable to GTK and is pinned by size hints.
  size_hints(config_.width, config_.height);
  gtk_window_set_decorated(w, config_.decorated);
  gtk_window_set_deletable(w, config_.closable);
  gtk_window_set_keep_above(w, config_.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, config_.skip_taskbar);
  gtk_window_set_focus_on_map(w, config_.focused);
  if (config_.position) gtk_window_move(w, config_.position->x, config_.position->y);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&PageWindow::on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&PageWindow::on_focus_in), this);
  shell_.bridge.attach_page(this);

  // The functions the window manager offers; GTK sets them for "closable" when realizing,
  // so all of them are set here, after that.
  gtk_widget_realize(window_);
  unsigned removed = 0;
  if (!config_.minimizable) removed |= GDK_FUNC_MINIMIZE;
  if (!config_.maximizable) removed |= GDK_FUNC_MAXIMIZE;
  if (!config_.closable) removed |= GDK_FUNC_CLOSE;
  if (!config_.resizable) removed |= GDK_FUNC_RESIZE;
  if (removed != 0) {
    // With GDK_FUNC_ALL set, the other bits name the functions taken away.
    gdk_window_set_functions(gtk_widget_get_window(window_),
                             static_cast<GdkWMFunction>(GDK_FUNC_ALL | removed));
  }

  std::string url = std::string(kAppOrigin) + "/" + config_.url;
  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (config_.visible) {
    gtk_widget_show(window_);
    if (config_.focused) focus();
  }
  return {};
}

void PageWindow::focus() {
  gtk_window_present_with_time(window(), GDK_CURRENT_TIME);
  if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_focus(gw, GDK_CURRENT_TIME);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void PageWindow::size_hints(int width, int height) {
  GdkGeometry hints{};
  if (!config_.resizable) {
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(window(), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  } else if (config_.min_width > 0 || config_.min_height > 0) {
    hints.min_width = config_.min_width;
    hints.min_height = config_.min_height;
    gtk_window_set_geometry_hints(window(), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
}

void PageWindow::set_inner_size(int width, int height) {
  size_hints(width, height);
  gtk_window_resize(window(), width, height);
}

void PageWindow::clear_attention() {
  if (attention_timer_ != 0) g_source_remove(attention_timer_);
  attention_timer_ = 0;
  urgent_until_focus_ = false;
  if (window_) gtk_window_set_urgency_hint(window(), FALSE);
}

void PageWindow::request_attention(AttentionKind kind) {
  if (kind == AttentionKind::Critical) {
    if (attention_timer_ != 0) g_source_remove(attention_timer_);
    attention_timer_ = 0;
    // Already in front: there is nothing to draw the eye to.
    if (gtk_window_is_active(window())) return clear_attention();
    urgent_until_focus_ = true;
    gtk_window_set_urgency_hint(window(), TRUE);
    return;
  }
  if (urgent_until_focus_) return;  // the critical form outlasts this one
  if (attention_timer_ != 0) g_source_remove(attention_timer_);
  gtk_window_set_urgency_hint(window(), TRUE);
  attention_timer_ = g_timeout_add(kInformationalAttentionMs, &PageWindow::on_attention_timeout, this);
}

gboolean PageWindow::on_attention_timeout(gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  self->attention_timer_ = 0;
  if (!self->urgent_until_focus_ && self->window_) gtk_window_set_urgency_hint(self->window(), FALSE);
  return G_SOURCE_REMOVE;
}

gboolean PageWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  if (self->urgent_until_focus_) self->clear_attention();
  return FALSE;
}

void PageWindow::on_drag_message(WebKitUserContentManager*, JSCValue*, gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  if (!self->window_) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(self->window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(self->window(), 1, x, y, GDK_CURRENT_TIME);
}

void PageWindow::destroy() {
  shell_.bridge.detach_page(this);
  if (attention_timer_ != 0) g_source_remove(attention_timer_);
  attention_timer_ = 0;
  if (window_) {
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    window_ = nullptr;
    view_ = nullptr;
  }
  if (content_) {
    g_object_unref(content_);
    content_ = nullptr;
  }
}

PageWindow::~PageWindow() { destroy(); }

gboolean PageWindow::on_message(WebKitUserContentManager*, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  webkit_script_message_reply_ref(reply);
  // The answer is made in the context the message came in: a JavaScript context of our own
  // would run a second engine in this process, which corrupted its heap under load.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  Reply answer([reply, context](bool ok, std::string payload) {
    // The page reads one JSON envelope: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
    std::string envelope = ok ? "{\"ok\":true,\"value\":" + payload + "}"
                              : "{\"ok\":false,\"error\":" + payload + "}";
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    g_object_unref(context);
    webkit_script_message_reply_unref(reply);
  });

  if (!jsc_value_is_object(message)) {
    answer.reject("a command call must be an object");
    return TRUE;
  }
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  std::string name;
  if (jsc_value_is_string(cmd)) {
    char* s = jsc_value_to_string(cmd);
    name = s;
    g_free(s);
  }
  g_object_unref(cmd);
  if (name.empty()) {
    answer.reject("a command call needs a command name");
    return TRUE;
  }

  Call call;
  call.name = std::move(name);
  call.window = self->config_.label;
  JSCValue* args = jsc_value_object_get_property(message, "args");
  auto parsed = Json::parse(js_to_json(args), nullptr, false);
  g_object_unref(args);
  call.payload = parsed.is_discarded() ? Json() : std::move(parsed);
  call.reply = std::move(answer);
  self->shell_.bridge.deliver(std::move(call));
  return TRUE;
}

gboolean PageWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  WindowEvent event{WindowEventKind::CloseRequested, {}, false};
  auto label = self->config_.label;
  auto& shell = self->shell_;
  if (shell.window_event) shell.window_event(*shell.self, label, event);
  if (event.prevent_close) return TRUE;
  // Not kept: the window goes away (after this handler returns).
  run_on_window_thread([&shell, label] { shell.windows.erase(label); });
  return TRUE;
}

void PageWindow::on_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                         guint, guint time, gpointer self_ptr) {
  auto* self = static_cast<PageWindow*>(self_ptr);
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;  // not files: the page handles it
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  // Dropped files never become a navigation of the page.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  WindowEvent event{WindowEventKind::FilesDropped, std::move(paths), false};
  auto& shell = self->shell_;
  if (shell.window_event) shell.window_event(*shell.self, self->config_.label, event);
}

gboolean PageWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The windows show only the application's own pages.
    std::string origin = std::string(kAppOrigin) + "/";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri ||
        std::strncmp(uri, origin.c_str(), origin.size()) != 0) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void PageWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  // A new document starts with no channels; the old page's ones end.
  if (event == WEBKIT_LOAD_COMMITTED) self->shell_.bridge.close_channels(self->config_.label);
}

// The engine says why a page's process ended only here; nothing else would show it.
void PageWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded the memory limit"
                                                                          : "was ended by the program";
  qfh::log::error(kTarget, "the page's web process ended", {{"window", self->config_.label}, {"reason", why}});
}

// ---------------------------------------------------------------------------------------
// Shell

Shell::Shell() : impl_(std::make_unique<Impl>()) { impl_->self = this; }
Shell::~Shell() {
  impl_->windows.clear();
  impl_->tray.reset();
}

const AppConfig& Shell::config() const { return impl_->context.config; }
const std::vector<std::string>& Shell::args() const { return impl_->args; }
Bridge& Shell::bridge() { return impl_->bridge; }
bool Shell::has_window(const std::string& label) const { return impl_->find(label) != nullptr; }

std::expected<void, std::string> Shell::create_window(const WindowConfig& config) {
  if (impl_->find(config.label)) return std::unexpected("a window labelled " + config.label + " exists");
  auto w = std::make_unique<PageWindow>(*impl_, config);
  auto opened = w->open();
  if (!opened) return opened;
  impl_->windows.emplace(config.label, std::move(w));
  return {};
}

bool Shell::show_window(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return false;
  gtk_widget_show(GTK_WIDGET(w->window()));
  return true;
}
bool Shell::hide_window(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return false;
  gtk_widget_hide(GTK_WIDGET(w->window()));
  return true;
}
bool Shell::unminimize_window(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w) return false;
  gtk_window_deiconify(w->window());
  return true;
}
bool Shell::focus_window(const std::string& label) {
  auto* w = impl_->find(label);
  if (!w || !gtk_widget_get_visible(GTK_WIDGET(w->window()))) return false;
  w->focus();
  return true;
}
bool Shell::close_window(const std::string& label) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return false;
  impl_->windows.erase(it);
  return true;
}
bool Shell::window_visible(const std::string& label) const {
  auto* w = impl_->find(label);
  return w && gtk_widget_get_visible(GTK_WIDGET(w->window()));
}
bool Shell::set_inner_size(const std::string& label, int width, int height) {
  auto* w = impl_->find(label);
  if (!w || width <= 0 || height <= 0) return false;
  w->set_inner_size(width, height);
  return true;
}
bool Shell::set_position(const std::string& label, WindowPoint position) {
  auto* w = impl_->find(label);
  if (!w) return false;
  gtk_window_move(w->window(), position.x, position.y);
  return true;
}
bool Shell::request_attention(const std::string& label, AttentionKind kind) {
  auto* w = impl_->find(label);
  if (!w) return false;
  w->request_attention(kind);
  return true;
}

namespace {

// GDK gives monitors in logical pixels; the physical ones are those times the scale.
MonitorGeometry geometry_of(GdkMonitor* monitor) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return {r.x * s, r.y * s, r.width * s, r.height * s, s};
}

}  // namespace

std::optional<MonitorGeometry> Shell::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // X servers without a marked primary output (Xvfb, many single-screen set-ups) still have
  // a first monitor, which is where new windows appear.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  return geometry_of(m);
}

std::optional<MonitorGeometry> Shell::monitor_of(const std::string& label) const {
  auto* w = impl_->find(label);
  if (!w) return std::nullopt;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window()));
  if (!gw) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
  if (!m) return std::nullopt;
  return geometry_of(m);
}

std::expected<void, std::string> Shell::create_tray(const std::string& tooltip,
                                                    std::vector<TrayItem> items, MenuEventFn on_menu) {
  std::vector<Tray::Item> entries;
  for (auto& i : items) entries.push_back({i.id, i.text});
  impl_->menu_event = std::move(on_menu);
  auto* impl = impl_.get();
  auto tray = Tray::create(impl_->context.config.identifier, tooltip, impl_->runtime_folder,
                           "quillfernharbor", entries, [impl](const std::string& id) {
                             if (impl->menu_event) impl->menu_event(*impl->self, id);
                           });
  if (!tray) return std::unexpected(tray.error());
  impl_->tray = std::move(*tray);
  return {};
}
bool Shell::has_tray() const { return impl_->tray != nullptr; }

Autostart* Shell::autostart() { return impl_->autostart.get(); }
Dialogs* Shell::dialogs() { return impl_->dialogs.get(); }

void Shell::request_exit(int code) {
  auto* impl = impl_.get();
  run_on_window_thread([impl, code] {
    if (impl->exit_requested) return;
    impl->exit_requested = true;
    impl->exit_code = code;
    if (impl->running) gtk_main_quit();
  });
}

namespace {

// The window icon, drawn from the embedded "icon.svg"; it is also written as a PNG for the
// tray host, which reads icons from files.
void install_icons(const AssetTable& assets, const std::string& folder) {
  const EmbeddedAsset* svg = nullptr;
  for (std::size_t i = 0; i < assets.count; ++i) {
    if (std::strcmp(assets.assets[i].path, "/icon.svg") == 0) svg = &assets.assets[i];
  }
  if (!svg) return;
  auto bytes = inflate_asset(*svg);
  if (!bytes) return;
  GList* icons = nullptr;
  for (int size : {32, 128, 256}) {
    GInputStream* in = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
    GdkPixbuf* pix = gdk_pixbuf_new_from_stream_at_scale(in, size, size, TRUE, nullptr, nullptr);
    g_object_unref(in);
    if (!pix) continue;
    if (size == 128 && !folder.empty()) {
      auto path = folder + "/quillfernharbor.png";
      gdk_pixbuf_save(pix, path.c_str(), "png", nullptr, nullptr);
    }
    icons = g_list_append(icons, pix);
  }
  if (icons) {
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
}

}  // namespace

int Shell::run() {
  auto& impl = *impl_;
  install_icons(impl.context.assets, impl.runtime_folder);
  if (impl.instance) {
    impl.instance->listen([this](Handover h) {
      if (impl_->second_instance) impl_->second_instance(*this, std::move(h.args), std::move(h.cwd));
    });
  }
  for (const auto& w : impl.context.config.windows) {
    if (auto made = create_window(w); !made) {
      qfh::log::error(kTarget, "a window could not be created", {{"label", w.label}, {"error", made.error()}});
    }
  }
  if (impl.setup) impl.setup(*this);
  if (!impl.exit_requested) {
    impl.running = true;
    gtk_main();
    impl.running = false;
  }
  return impl.exit_code;
}

// ---------------------------------------------------------------------------------------
// Builder

struct ShellBuilder::Parts {
  bool single_instance = false;
  SecondInstanceFn second_instance;
  std::optional<std::vector<std::string>> autostart_args;
  bool dialog = false;
  InvokeHandler invoke;
  SetupFn setup;
  WindowEventFn window_event;
};

ShellBuilder::ShellBuilder() : parts_(std::make_unique<Parts>()) {}
ShellBuilder::~ShellBuilder() = default;

ShellBuilder& ShellBuilder::single_instance(SecondInstanceFn fn) {
  parts_->single_instance = true;
  parts_->second_instance = std::move(fn);
  return *this;
}
ShellBuilder& ShellBuilder::autostart(std::vector<std::string> launch_args) {
  parts_->autostart_args = std::move(launch_args);
  return *this;
}
ShellBuilder& ShellBuilder::dialog() {
  parts_->dialog = true;
  return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
  parts_->invoke = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::setup(SetupFn fn) {
  parts_->setup = std::move(fn);
  return *this;
}
ShellBuilder& ShellBuilder::on_window_event(WindowEventFn fn) {
  parts_->window_event = std::move(fn);
  return *this;
}

std::expected<std::variant<std::unique_ptr<Shell>, HandedOver>, std::string> ShellBuilder::build(
    Context context, int argc, char** argv) {
  std::unique_ptr<Shell> shell(new Shell());
  auto& impl = *shell->impl_;
  for (int i = 1; i < argc; ++i) impl.args.emplace_back(argv[i]);
  impl.context = std::move(context);
  const auto& cfg = impl.context.config;

  if (parts_->single_instance) {
    char cwd[4096];
    Handover launch{impl.args, ::getcwd(cwd, sizeof cwd) ? cwd : ""};
    auto acquired = SingleInstance::acquire(cfg.identifier, launch);
    if (!acquired) {
      // Without the check the program still works; only a second launch is not caught.
      std::fprintf(stderr, "warning: no single-instance check: %s\n", acquired.error().c_str());
    } else if (std::holds_alternative<SingleInstance::HandedOff>(*acquired)) {
      return HandedOver{};
    } else {
      impl.instance = std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired));
    }
    if (auto folder = SingleInstance::folder(cfg.identifier)) impl.runtime_folder = folder->string();
  }
  impl.second_instance = std::move(parts_->second_instance);

  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display (is DISPLAY set?)"));
  }
  g_set_application_name(cfg.product_name.c_str());

  // Driven by WebKit's WebDriver, which starts the program with --automation and an
  // inspector address; never otherwise.
  impl.automation = std::find(impl.args.begin(), impl.args.end(), "--automation") != impl.args.end() &&
                    std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  impl.setup_web_context();

  if (parts_->autostart_args) {
    impl.autostart = std::make_unique<Autostart>(cfg.identifier, cfg.product_name, executable_path(),
                                                 *parts_->autostart_args);
  }
  if (parts_->dialog) {
    auto* impl_ptr = &impl;
    impl.dialogs = std::make_unique<Dialogs>([impl_ptr]() -> void* {
      if (impl_ptr->context.config.windows.empty()) return nullptr;
      auto* w = impl_ptr->find(impl_ptr->context.config.windows.front().label);
      return w ? static_cast<void*>(w->window()) : nullptr;
    });
  }
  impl.bridge.set_invoke_handler(std::move(parts_->invoke));
  impl.setup = std::move(parts_->setup);
  impl.window_event = std::move(parts_->window_event);
  return shell;
}

}  // namespace qfh::shell
