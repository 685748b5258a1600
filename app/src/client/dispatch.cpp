#include "client/dispatch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "hosting/hosting.hpp"
#include "qfh/transport/address_check.hpp"
#include "qfh/transport/hostport.hpp"
#include "client/client_state.hpp"

namespace qfh::app {

namespace {

using namespace base::asio::experimental::awaitable_operators;
using Outcome = std::expected<ConnectResult, std::string>;

base::Task<Outcome> connect_own(std::shared_ptr<AppHandle> app, std::shared_ptr<ClientState> state,
                                base::Runtime& runtime, std::uint64_t number, std::string address,
                                bool h264, ConnectArgs& args, const ConnectOptions& options) {
  auto& slots = state->client_session;
  // A target that is no address or Nook ID is an argument error: no event, no entry.
  if (auto target = resolve_own_target(address); !target)
    co_return std::unexpected(std::move(target.error()));
  slots.h264_chosen.store(h264);
  const transport::Permissions wanted =
      args.view_only ? transport::Permissions{true, false, false, false, false, false}
                     : transport::Permissions{true, true, true, true, true, true};
  std::optional<transport::RelayConfig> relay = relay_config_snapshot(*state);
  auto connecting = connect_own_protocol(std::move(relay), *app, state->identity, address,
                                         std::move(args.password), number, wanted, args.relay_only,
                                         runtime.blocking_pool(), options.own);
  auto cancelled = connect_superseded(slots, number);
  auto raced = co_await (std::move(connecting) || std::move(cancelled));
  if (raced.index() == 1)
    co_return std::unexpected(
        connect_failed(*app, *state, number, address, "connection cancelled"));
  auto opened = std::move(std::get<0>(raced));
  if (!opened)
    co_return std::unexpected(
        connect_failed(*app, *state, number, address, std::move(opened.error())));
  auto starting = own_session_start(app, runtime, address, number, h264, args.relay_only,
                                    std::move(*opened), options.session);
  co_return co_await std::move(starting);
}

}  // namespace

ConnectArgs::~ConnectArgs() {
  if (password) WipedOnExit::wipe_whole(*password);
  if (vnc_password) WipedOnExit::wipe_whole(*vnc_password);
}

std::expected<ConnectArgs, std::string> read_connect_args(shell::Payload& payload,
                                                          std::string_view command) {
  struct WipeAfter {
    shell::Payload& payload;
    ~WipeAfter() { wipe_payload_passwords(payload); }
  } wipe_after{payload};
  ArgReader reader(payload, command);
  ConnectArgs out;
  auto addr = reader.text("addr");
  if (!addr) return std::unexpected(addr.error());
  out.addr = std::move(*addr);
  auto view_only = reader.flag("viewOnly");
  if (!view_only) return std::unexpected(view_only.error());
  out.view_only = *view_only;
  auto relay_only = reader.flag("relayOnly");
  if (!relay_only) return std::unexpected(relay_only.error());
  out.relay_only = *relay_only;
  auto adapter = reader.optional_text("adapter");
  if (!adapter) return std::unexpected(adapter.error());
  out.adapter = std::move(*adapter);
  auto username = reader.optional_text("username");
  if (!username) return std::unexpected(username.error());
  out.username = std::move(*username);
  {
    auto password = reader.optional_text("password");
    if (!password) return std::unexpected(password.error());
    WipedOnExit wipe_copy(*password);  // its buffer stays behind after the move
    out.password = std::move(*password);
  }
  auto require = reader.optional_flag("requireEncryption");
  if (!require) return std::unexpected(require.error());
  out.require_encryption = require->value_or(false);
  auto vnc_target = reader.optional_text("vncTarget");
  if (!vnc_target) return std::unexpected(vnc_target.error());
  out.vnc_target = std::move(*vnc_target);
  {
    auto vnc_password = reader.optional_text("vncPassword");
    if (!vnc_password) return std::unexpected(vnc_password.error());
    WipedOnExit wipe_copy(*vnc_password);
    out.vnc_password = std::move(*vnc_password);
  }
  return out;
}

base::Task<Outcome> connect_dispatch(std::shared_ptr<AppHandle> app,
                                     std::shared_ptr<ClientState> state, base::Runtime& runtime,
                                     ConnectArgs args, ConnectOptions options) {
  auto& slots = state->client_session;
  // Raised before the lock: a connect still racing, or a running session, sees it and gives up.
  const std::uint64_t number = raise_session_generation(slots);
  {
    auto guard = co_await slots.record_lock.lock();
    clear_session_slots(slots, slots.record);
  }
  // A bare IPv6 address gets its brackets here, so every adapter reads it with its own port.
  std::string address = transport::bracket_bare_ipv6(args.addr);
  if (args.vnc_target) args.vnc_target = transport::bracket_bare_ipv6(*args.vnc_target);
  if (args.password && args.password->empty()) args.password.reset();
  const std::string adapter = args.adapter.value_or("qfhp");

  if (adapter == "qfhp" || adapter == "qfhp-h264") {
    auto connecting = connect_own(app, state, runtime, number, std::move(address),
                                  adapter == "qfhp-h264", args, options);
    co_return co_await std::move(connecting);
  }
  if (adapter == "rdp") {
    std::string no_password;
    std::string& password = args.password ? *args.password : no_password;  // wiped by the adapter
    std::string user = args.username.value_or("");
    auto connecting =
        connect_rdp(app, std::move(user), password, std::move(address), number, options.rdp);
    co_return co_await std::move(connecting);
  }
  if (adapter == "vnc") {
    auto connecting = connect_vnc_adapter(app, state, runtime, number, std::move(address),
                                          std::move(args.username), std::move(args.password),
                                          args.require_encryption, options.vnc);
    co_return co_await std::move(connecting);
  }
  if (adapter == "vnc-ssh") {
    auto connecting = connect_vnc_ssh_adapter(app, state, runtime, number, std::move(address),
                                              std::move(args.username), std::move(args.password),
                                              std::move(args.vnc_target),
                                              std::move(args.vnc_password), options.vnc);
    co_return co_await std::move(connecting);
  }
  co_return std::unexpected("the " + adapter + " adapter is not available yet");
}

void wipe_payload_passwords(shell::Payload& payload) {
  auto* args = std::get_if<Json>(&payload);
  if (!args || !args->is_object()) return;
  for (const char* key : {"password", "vncPassword"}) {
    auto it = args->find(key);
    if (it != args->end() && it->is_string()) WipedOnExit::wipe_whole(it->get_ref<std::string&>());
  }
}

}  // namespace qfh::app
