// Launch at login.
#include "activity/activity.hpp"
#include "commands/cmd_bodies.hpp"

namespace qfh::app {

// ---- launch at login ----

CommandResult autostart_enabled(AppHandle& app) {
  auto on = app.autostart_enabled();
  if (!on) return std::unexpected(on.error());
  return Json(*on);
}

CommandResult set_autostart(AppHandle& app, AppState& state, bool on) {
  auto changed = on ? app.autostart_enable() : app.autostart_disable();
  if (!changed) return std::unexpected(changed.error());
  record_policy_change(state.activity,
                       on ? "Start with the system ON" : "Start with the system OFF");
  // The answer is what the entry is now, not what was asked for.
  return autostart_enabled(app);
}

}  // namespace qfh::app
