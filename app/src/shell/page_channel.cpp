// The page channel: the asset and ipc schemes that serve the page, the binary channel
// streams, commands with a raw byte body and the script messages that carry command calls.
#include <cstring>
#include <poll.h>

#include <gio/gio.h>
#include <glib-unix.h>

#include <jsc/jsc.h>
#include <libsoup/soup.h>

#include "shell/shell_private.hpp"

namespace qfh::shell {

namespace {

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

static GSource* qfh_channel_stream_create_source(GPollableInputStream* stream,
                                                 GCancellable* cancellable) {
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
            const std::string& mime,
            const std::vector<std::pair<std::string, std::string>>& headers, GInputStream* stream,
            gint64 length) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason.c_str());
  // WebKit takes the bare media type here; the charset travels in the header.
  auto semi = mime.find(';');
  webkit_uri_scheme_response_set_content_type(response, mime.substr(0, semi).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  for (const auto& [name, value] : headers)
    soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, const std::string& reason,
                  const std::string& mime,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  qfh::base::Bytes body) {
  auto* owned = new qfh::base::Bytes(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<qfh::base::Bytes*>(p); },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish(request, status, reason, mime, headers, stream,
         static_cast<gint64>(g_bytes_get_size(bytes)));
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
  if (!host_is_localhost(uri, kIpcScheme) || label.empty() || !path)
    return refuse(404, "Not Found");
  std::string_view p = path;
  constexpr std::string_view kInvokePrefix = "/invoke/";
  if (p.substr(0, kInvokePrefix.size()) == kInvokePrefix) {
    return impl->serve_raw_invoke(request, label, std::string(p.substr(kInvokePrefix.size())),
                                  headers);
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
                             qfh::base::Json(read.error())
                                 .dump(-1, ' ', false, qfh::base::Json::error_handler_t::replace) +
                             "}";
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
    std::string envelope =
        ok ? "{\"ok\":true,\"value\":" + payload + "}" : "{\"ok\":false,\"error\":" + payload + "}";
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
  webkit_web_context_register_uri_scheme(web, kAssetScheme, &Impl::serve_asset_request, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(web, kIpcScheme, &Impl::serve_ipc_request, this, nullptr);
  if (automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(
        web, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
          auto* impl = static_cast<Shell::Impl*>(data);
          auto* info = webkit_application_info_new();
          webkit_application_info_set_name(info, impl->context.config.product_name.c_str());
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(
              session, "create-web-view",
              G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                auto* impl = static_cast<Shell::Impl*>(data);
                auto* main = impl->windows.empty()
                                 ? nullptr
                                 : impl->find(impl->context.config.windows.front().label);
                return main ? main->view() : nullptr;
              }),
              data);
        }),
        this);
  }
}

// ---------------------------------------------------------------------------------------
// Command calls from the page's script messages

gboolean PageWindow::on_message(WebKitUserContentManager*, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  self->page_called();
  webkit_script_message_reply_ref(reply);
  // The answer is made in the context the message came in: a JavaScript context of our own
  // would run a second engine in this process, which corrupted its heap under load.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  Reply answer([reply, context](bool ok, std::string payload) {
    // The page reads one JSON envelope: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
    std::string envelope =
        ok ? "{\"ok\":true,\"value\":" + payload + "}" : "{\"ok\":false,\"error\":" + payload + "}";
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

}  // namespace qfh::shell
