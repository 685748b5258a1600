// The connect command: its arguments, the steps every connect takes (a new session number,
// the running session ended, the address trimmed) and the hand-over to the adapter the user
// picked; a connect overtaken by a newer one or by a disconnect ends as "connection cancelled".
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/adapters.hpp"
#include "client/connect.hpp"
#include "client/rdp_session.hpp"
#include "controller/session.hpp"
#include "client/session_loop.hpp"
#include "core/args.hpp"
#include "qfh/base/runtime.hpp"

namespace qfh::app {

class AppHandle;
struct ClientState;

// What the page sends. Both passwords are wiped over their whole buffers when it is dropped.
struct ConnectArgs {
  std::string addr;
  bool view_only = false;
  bool relay_only = false;
  std::optional<std::string> adapter;  // none: "qfhp"
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool require_encryption = false;
  std::optional<std::string> vnc_target;
  std::optional<std::string> vnc_password;

  ConnectArgs() = default;
  ConnectArgs(ConnectArgs&&) = default;
  ConnectArgs& operator=(ConnectArgs&&) = default;
  ~ConnectArgs();
};

// Reads every key in the order of the page's object; the first missing or mistyped one fails
// with the command layer's text. The password copies inside `payload` are wiped either way.
std::expected<ConnectArgs, std::string> read_connect_args(
    shell::Payload& payload, std::string_view command = "connect_session");

// Wipes the copies the command layer keeps of the passwords in the call's own JSON.
void wipe_payload_passwords(shell::Payload& payload);

// The periods and stores of each adapter, shortened or moved by tests.
struct ConnectOptions {
  ConnectTimings own{};
  OwnSessionTimings session{};
  VncAdapterOptions vnc{};
  RdpConnectOptions rdp{};
};

// One connect from the page's arguments to the new session's result or the text the user
// sees. Overlapping calls are allowed: the newest one wins, the others are cancelled.
base::Task<std::expected<ConnectResult, std::string>> connect_dispatch(
    std::shared_ptr<AppHandle> app, std::shared_ptr<ClientState> state, base::Runtime& runtime,
    ConnectArgs args, ConnectOptions options = {});

// The command: the arguments, then connect_dispatch on the runtime.
base::Task<CommandResult> cmd_connect_session(Invocation& inv);

}  // namespace qfh::app
