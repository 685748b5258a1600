// The activity panel's commands: the view it polls, clearing, and export.
#include "activity/activity.hpp"

#include <chrono>
#include <memory>

#include "app_state.hpp"

namespace qfh::app {

namespace {

std::uint64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

CommandResult cmd_activity_log(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  return activity_log_view((*state)->activity);
}

CommandResult cmd_activity_clear(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  return activity_clear((*state)->activity, unix_seconds());
}

base::Task<CommandResult> cmd_activity_export(Invocation& inv) {
  auto state = inv.state();
  if (!state) co_return std::unexpected(state.error());
  // The state is held by this frame for the whole wait.
  std::shared_ptr<AppState> held = *state;
  co_return co_await activity_export(*inv.app, held->activity);
}

}  // namespace qfh::app
