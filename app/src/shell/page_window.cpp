// One page window: a GtkWindow holding a WebKitWebView, its size, focus, attention and
// navigation.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "qfh/base/log.hpp"
#include "shell/shell_private.hpp"

namespace qfh::shell {

namespace {

constexpr const char* kHandlerName = "qfh";
// The drag grip's handler: a message on it starts moving the window with the pointer.
constexpr const char* kDragHandlerName = "qfhDrag";
// How long the informational form of an attention request keeps the urgency hint.
constexpr guint kInformationalAttentionMs = 3000;
// Event scripts kept for a page that is loading again: the newest ones, up to this many bytes
// (a session's last pictures may come as large events before its end does).
constexpr std::size_t kHeldScriptBytes = 8u << 20;
// How long after a page has loaded the spare page process is started: not while pages load.
constexpr guint kSpareDelayMs = 3000;

// Turns on the WebKit features of these identifiers that this WebKitGTK lists (the viewer
// decodes H.264 with WebCodecs and falls back to pictures where the engine has none).
void enable_feature_if_listed(WebKitSettings* settings,
                              std::initializer_list<std::string_view> identifiers) {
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

WebKitSettings* Shell::Impl::new_page_settings() const {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Older engines list WebCodecs video under the first name, 2.50 under the second.
  enable_feature_if_listed(settings, {"WebCodecsVideoEnabled", "WebCodecsVideo"});
  // The remote screen is drawn on the CPU: the engine's GPU 2D canvas (over the display's GL,
  // a software renderer where there is no GPU) corrupts its resource cache under load while
  // pictures are put in, and the page's process crashes.
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  // Without hardware GL the page is painted and composited on the CPU: only what changed is
  // drawn again, and no software GL runs on the engine's painting threads.
  if (cpu_painting)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

void Shell::Impl::prepare_spare_later() {
  if (spare || spare_timer != 0 || spares_given_up) return;
  spare_timer = g_timeout_add(
      kSpareDelayMs,
      +[](gpointer data) -> gboolean {
        auto* impl = static_cast<Shell::Impl*>(data);
        impl->spare_timer = 0;
        if (impl->spare || impl->windows.empty()) return G_SOURCE_REMOVE;
        WebKitSettings* settings = impl->new_page_settings();
        // Under automation as the pages are: a view related to it is, and a driver then
        // reaches the page that comes back in it.
        impl->spare = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web, "settings", settings,
                         "is-controlled-by-automation", impl->automation ? TRUE : FALSE, nullptr));
        g_object_unref(settings);
        g_object_ref_sink(impl->spare);
        g_signal_connect(impl->spare, "web-process-terminated",
                         G_CALLBACK(&Shell::Impl::on_spare_ended), impl);
        // An empty document of the app's origin: the process is the one its pages go to.
        const std::string base = std::string(kAppOrigin) + "/";
        webkit_web_view_load_html(impl->spare, "", base.c_str());
        qfh::log::debug(kTarget, "a spare page process is started", {});
        return G_SOURCE_REMOVE;
      },
      this);
}

void Shell::Impl::on_spare_ended(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                 gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  g_signal_handlers_disconnect_by_data(view, impl);
  if (impl->spare != view) return;
  impl->spare = nullptr;
  // Not destroyed while it emits; a spare that keeps ending is not started again.
  g_idle_add(
      +[](gpointer v) -> gboolean {
        destroy_view(static_cast<WebKitWebView*>(v));
        return G_SOURCE_REMOVE;
      },
      view);
  qfh::log::warn(kTarget, "the spare page process ended", {});
  if (!impl->spare_ends.page_ended(ReloadBound::Clock::now())) impl->spares_given_up = true;
  impl->prepare_spare_later();
}

WebKitWebView* Shell::Impl::take_spare() {
  WebKitWebView* taken = std::exchange(spare, nullptr);
  if (taken) g_signal_handlers_disconnect_by_data(taken, this);
  return taken;
}

void Shell::Impl::drop_spare() {
  if (spare_timer != 0) g_source_remove(spare_timer);
  spare_timer = 0;
  if (WebKitWebView* view = take_spare()) destroy_view(view);
}

void destroy_view(WebKitWebView* view) {
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
}

WebKitWebView* PageWindow::new_view(WebKitWebView* related) {
  WebKitSettings* settings = shell_.new_page_settings();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.web, "user-content-manager",
                   content_, "settings", settings, "is-controlled-by-automation",
                   shell_.automation ? TRUE : FALSE, "related-view", related, nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&PageWindow::on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&PageWindow::on_load_changed), this);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(&PageWindow::on_web_process_terminated), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&PageWindow::on_drop), this);
  return view;
}

std::expected<void, std::string> PageWindow::open() {
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName,
                                                                         nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::qfh",
                   G_CALLBACK(&PageWindow::on_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, kDragHandlerName);
  g_signal_connect(content_, "script-message-received::qfhDrag",
                   G_CALLBACK(&PageWindow::on_drag_message), this);
  // The page learns its window label and the channel origin before any of its scripts run.
  std::string boot =
      "window.__QFH_WINDOW__=Object.freeze({label:" + Json(config_.label).dump(-1, ' ', true) +
      ",ipc:" + Json(kIpcOrigin).dump() + "});";
  WebKitUserScript* script =
      webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  view_ = new_view(nullptr);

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

void PageWindow::run_script(const std::string& script) {
  if (!view_) return;
  if (holding_) {
    held_bytes_ += script.size();
    held_.push_back(script);
    while (held_bytes_ > kHeldScriptBytes && held_.size() > 1) {
      held_bytes_ -= held_.front().size();
      held_.pop_front();
    }
    return;
  }
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void PageWindow::release_held_scripts() {
  holding_ = false;
  reload_committed_ = false;
  std::deque<std::string> scripts;
  scripts.swap(held_);
  held_bytes_ = 0;
  for (const auto& script : scripts) run_script(script);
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
    gtk_window_set_geometry_hints(
        window(), nullptr, &hints,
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
  attention_timer_ =
      g_timeout_add(kInformationalAttentionMs, &PageWindow::on_attention_timeout, this);
}

gboolean PageWindow::on_attention_timeout(gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  self->attention_timer_ = 0;
  if (!self->urgent_until_focus_ && self->window_)
    gtk_window_set_urgency_hint(self->window(), FALSE);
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
  if (replace_source_ != 0) g_source_remove(replace_source_);
  replace_source_ = 0;
  drop_retiring_spare();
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
  if (event == WEBKIT_LOAD_COMMITTED && self->holding_) self->reload_committed_ = true;
  if (event == WEBKIT_LOAD_COMMITTED) self->drop_retiring_spare();
  if (event == WEBKIT_LOAD_FINISHED) self->shell_.prepare_spare_later();
}

void PageWindow::drop_retiring_spare() {
  if (WebKitWebView* spare = std::exchange(retiring_spare_, nullptr)) destroy_view(spare);
}

// A new view in the spare's running process takes the place of the one whose process ended;
// without a spare, the same view loads the page again in a new process.
gboolean PageWindow::on_replace_view(gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  self->replace_source_ = 0;
  const std::string url = std::string(kAppOrigin) + "/" + self->config_.url;
  WebKitWebView* spare = self->shell_.take_spare();
  if (!spare) {
    webkit_web_view_load_uri(self->view_, url.c_str());
    return G_SOURCE_REMOVE;
  }
  const bool focused = gtk_widget_has_focus(GTK_WIDGET(self->view_));
  WebKitWebView* view = self->new_view(spare);
  gtk_container_remove(GTK_CONTAINER(self->window_), GTK_WIDGET(self->view_));
  self->view_ = view;
  gtk_container_add(GTK_CONTAINER(self->window_), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (focused) gtk_widget_grab_focus(GTK_WIDGET(view));
  // The spare's own page goes once the new one has begun, so its process is never left empty.
  self->drop_retiring_spare();
  self->retiring_spare_ = spare;
  qfh::log::info(kTarget, "the new view runs in the spare page process",
                 {{"window", self->config_.label}});
  return G_SOURCE_REMOVE;
}

// The engine says why a page's process ended only here; nothing else would show it. The page
// is loaded again, in the spare process where there is one, unless it keeps ending; the
// program's handler then ends what the page showed.
void PageWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                        ? "exceeded the memory limit"
                        : "was ended by the program";
  const std::string label = self->config_.label;
  qfh::log::error(kTarget, "the page's web process ended", {{"window", label}, {"reason", why}});
  const bool reload = self->reloads_.page_ended(ReloadBound::Clock::now());
  if (reload) {
    qfh::log::warn(kTarget, "the page is loaded again", {{"window", label}});
    self->holding_ = true;
    self->reload_committed_ = false;
    // The view is not replaced while it emits this signal.
    if (self->replace_source_ == 0)
      self->replace_source_ = g_idle_add(&PageWindow::on_replace_view, self);
  } else {
    qfh::log::error(kTarget, "the page ended too often; it is not loaded again",
                    {{"window", label}});
    self->holding_ = false;
    self->reload_committed_ = false;
    self->held_.clear();
    self->held_bytes_ = 0;
  }
  WindowEvent event{WindowEventKind::PageEnded, {}, false, reload};
  auto& shell = self->shell_;
  if (shell.window_event) shell.window_event(*shell.self, label, event);
}

}  // namespace qfh::shell
