// The WinRM command bodies: the arguments and the state they take, handed to winrm.cpp.
#include <optional>
#include <string>

#include "app_state.hpp"
#include "qfh/base/bytes.hpp"
#include "winrm/winrm.hpp"

namespace qfh::app {

base::Task<CommandResult> cmd_winrm_probe(Invocation& inv) {
  auto addr = inv.args().text("addr");
  if (!addr) co_return std::unexpected(addr.error());
  co_return co_await winrm_probe(std::move(*addr), winrm_probe_connectors());
}

base::Task<CommandResult> cmd_winrm_enable_rdp(Invocation& inv) {
  auto state = inv.state();
  if (!state) co_return std::unexpected(state.error());
  auto args = inv.args();
  auto addr = args.text("addr");
  if (!addr) co_return std::unexpected(addr.error());
  auto username = args.text("username");
  if (!username) co_return std::unexpected(username.error());
  auto password = args.optional_text("password");
  if (!password) co_return std::unexpected(password.error());
  std::optional<std::string> secret = *password;
  if (*password) base::secure_wipe(**password);
  auto result =
      co_await winrm_enable_rdp((*state)->activity, std::move(*addr), std::move(*username), secret);
  if (secret) base::secure_wipe(*secret);
  co_return result;
}

}  // namespace qfh::app
