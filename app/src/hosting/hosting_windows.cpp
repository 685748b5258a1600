// The windows of a hosted session: the sharing indicator and the host-side session window.
// Every window step runs on the window thread through AppHandle::with_windows, and each
// step's failure is ignored.
#include <algorithm>

#include "hosting/hosting.hpp"
#include "qfh/base/log.hpp"

namespace qfh::app {

namespace {

constexpr const char* kTarget = "app_lib::hosting";

// A monitor's corner in logical pixels.
LogicalPosition origin(const MonitorInfo& m) {
  const double s = m.scale > 0 ? m.scale : 1;
  return {m.x / s, m.y / s};
}

double logical_width(const MonitorInfo& m) { return m.width / (m.scale > 0 ? m.scale : 1); }

bool session_recorded(HostingState& state) {
  return state.hosted_session.with(
      [](const std::optional<HostedSession>& s) { return s.has_value(); });
}

}  // namespace

// The monitor's own corner is added, so that a primary monitor that does not start at the
// origin of the desktop still gets the window.
LogicalPosition indicator_placement(const MonitorInfo& primary) {
  const LogicalPosition o = origin(primary);
  return {o.x + std::max(0.0, (logical_width(primary) - kIndicatorWidth) * 0.5), o.y + 12};
}

LogicalPosition session_window_placement(const MonitorInfo& primary) {
  const LogicalPosition o = origin(primary);
  return {o.x + std::max(0.0, logical_width(primary) - kSessionWidth - 24), o.y + 84};
}

LogicalPosition indicator_collapse_placement(const MonitorInfo& monitor, double width,
                                             bool collapsed) {
  const LogicalPosition o = origin(monitor);
  return {o.x + std::max(0.0, (logical_width(monitor) - width) * 0.5), o.y + (collapsed ? 0 : 12)};
}

WindowSpec indicator_window_spec(const std::optional<MonitorInfo>& primary) {
  WindowSpec w;
  w.label = kIndicatorWindow;
  w.title = kIndicatorTitle;
  w.width = kIndicatorWidth;
  w.height = kIndicatorHeight;
  if (primary) w.position = indicator_placement(*primary);
  w.decorations = false;
  w.resizable = false;
  w.minimizable = false;
  w.maximizable = false;
  w.closable = false;
  w.always_on_top = true;
  w.skip_taskbar = false;
  w.focused = false;
  return w;
}

WindowSpec session_window_spec(const std::optional<MonitorInfo>& primary, bool focus) {
  WindowSpec w;
  w.label = kSessionWindow;
  w.title = kSessionTitle;
  w.width = kSessionWidth;
  w.height = kSessionHeight;
  w.min_width = 420;
  w.min_height = 480;
  if (primary) w.position = session_window_placement(*primary);
  w.focused = focus;
  return w;
}

void open_session_window(AppHandle& app, bool focus) {
  auto state = hosting_state(app);
  if (!state || !session_recorded(*state)) return;
  app.with_windows([focus](WindowOps& w) {
    if (w.has(kSessionWindow)) {
      w.show(kSessionWindow);
      if (focus) {
        w.unminimize(kSessionWindow);
        w.focus(kSessionWindow);
      } else {
        w.request_attention(kSessionWindow, Attention::Informational);
      }
      return;
    }
    (void)w.create(session_window_spec(w.primary_monitor(), focus));
  });
}

void indicator_collapse(AppHandle& app, bool collapsed) {
  app.with_windows([collapsed](WindowOps& w) {
    if (!w.has(kIndicatorWindow)) return;
    const double width = collapsed ? kIndicatorCollapsedWidth : kIndicatorWidth;
    const double height = collapsed ? kIndicatorCollapsedHeight : kIndicatorHeight;
    w.set_inner_size(kIndicatorWindow, width, height);
    if (auto monitor = w.monitor_of(kIndicatorWindow))
      w.set_position(kIndicatorWindow, indicator_collapse_placement(*monitor, width, collapsed));
  });
}

void close_hosted_session_windows(AppHandle& app) {
  app.with_windows([](WindowOps& w) {
    if (w.has(kIndicatorWindow)) w.close(kIndicatorWindow);
    if (w.has(kSessionWindow)) w.close(kSessionWindow);
  });
}

void begin_hosted_session(AppHandle& app, const transport::DeviceId& controller,
                          const transport::Permissions& granted) {
  auto state = hosting_state(app);
  if (!state) return;
  HostedSession record;
  record.controller = controller;
  record.since_ms = unix_time_ms();
  record.permissions = granted;
  state->hosted_session.set(std::move(record));
  state->last_session_end.set(std::nullopt);
  bool shown = true;
  app.with_windows([&](WindowOps& w) {
    if (w.has(kIndicatorWindow)) return;
    shown = w.create(indicator_window_spec(w.primary_monitor())).has_value();
  });
  emit_host_status(app, *state);
  if (!shown) end_session_without_indicator(*state);
}

void end_session_without_indicator(HostingState& state) {
  const bool hosting = state.hosted_stop.with([](const HostedStopSlot& slot) { return !!slot; });
  if (!hosting) return;
  log::warn(kTarget, "the sharing indicator cannot be shown; the hosted session is ended");
  signal_hosted_session_end(state, std::string(kIndicatorLost));
}

}  // namespace qfh::app
