// The SSH terminal's command bodies: the page's arguments, then the terminal's own routines.
#include "app_state.hpp"
#include "core/args.hpp"
#include "qfh/base/bytes.hpp"
#include "terminal/ssh_session.hpp"

namespace qfh::app {

base::Task<SshResult> cmd_ssh_connect(Invocation& inv) {
  auto state = inv.state();
  if (!state) co_return std::unexpected(state.error());
  auto args = inv.args();
  auto addr = args.text("addr");
  if (!addr) co_return std::unexpected(addr.error());
  auto username = args.text("username");
  if (!username) co_return std::unexpected(username.error());
  auto password = args.optional_text("password");
  if (!password) co_return std::unexpected(password.error());
  auto cols = args.u16("cols");
  auto rows = cols ? args.u16("rows") : std::expected<std::uint16_t, std::string>(0);
  if (!cols || !rows) {
    if (*password) base::secure_wipe(**password);
    co_return std::unexpected(!cols ? cols.error() : rows.error());
  }
  auto connecting = ssh_connect(inv.app, *state, std::move(*addr), std::move(*username),
                                std::move(*password), *cols, *rows);
  co_return co_await std::move(connecting);
}

base::Task<SshResult> cmd_ssh_disconnect(Invocation& inv) {
  auto state = inv.state();
  if (!state) co_return std::unexpected(state.error());
  co_await close_ssh_session(*inv.app, **state);
  co_return base::Json(nullptr);
}

base::Task<SshResult> cmd_ssh_pick_key(Invocation& inv) {
  auto state = inv.state();
  if (!state) co_return std::unexpected(state.error());
  co_return co_await ssh_pick_key(*inv.app, **state);
}

SshResult cmd_ssh_input(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  auto data = inv.args().text("data");
  if (!data) return std::unexpected(data.error());
  return ssh_input(**state, *data);
}

SshResult cmd_ssh_resize(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  auto args = inv.args();
  auto cols = args.u16("cols");
  if (!cols) return std::unexpected(cols.error());
  auto rows = args.u16("rows");
  if (!rows) return std::unexpected(rows.error());
  return ssh_resize(**state, *cols, *rows);
}

SshResult cmd_ssh_clear_key(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  return ssh_clear_key(**state);
}

}  // namespace qfh::app
