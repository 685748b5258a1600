// The shell's windows by label, and the monitors they are on.
#include <algorithm>

#include "shell/shell_private.hpp"

namespace qfh::shell {

bool Shell::has_window(const std::string& label) const { return impl_->find(label) != nullptr; }

std::expected<void, std::string> Shell::create_window(const WindowConfig& config) {
  if (impl_->find(config.label))
    return std::unexpected("a window labelled " + config.label + " exists");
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

}  // namespace qfh::shell
