// The connect command's body: the page's arguments, then connect_dispatch.
#include "app_state.hpp"
#include "client/dispatch.hpp"

namespace qfh::app {

base::Task<CommandResult> cmd_connect_session(Invocation& inv) {
  auto state = inv.state();
  if (!state) {
    wipe_payload_passwords(inv.call.payload);
    co_return std::unexpected(state.error());
  }
  auto args = read_connect_args(inv.call.payload);
  if (!args) co_return std::unexpected(args.error());
  ConnectOptions options;
  options.rdp.blocking_pool = &inv.runtime->blocking_pool();
  auto connecting =
      connect_dispatch(inv.app, *state, *inv.runtime, std::move(*args), std::move(options));
  auto result = co_await std::move(connecting);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return result->to_json();
}

}  // namespace qfh::app
