#include "client/adapters.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <utility>

#include "client/connect.hpp"
#include "core/app_handle.hpp"
#include "qfh/transport/address_check.hpp"
#include "qfh/transport/hostport.hpp"
#include "qfh/vnc/client.hpp"
#include "client/client_state.hpp"
#include "state/known_hosts.hpp"
#include "terminal/ssh_session.hpp"

namespace qfh::app {

namespace {

using namespace base::asio::experimental::awaitable_operators;

std::uint64_t elapsed_ms(base::Clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::string> none_if_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

ConnectResult vnc_result(const SecuritySummary& summary, std::string protocol,
                         std::uint64_t handshake_ms) {
  ConnectResult result;
  result.host_id = summary.host_id;
  result.first_contact = summary.first_contact;
  result.handshake_ms = handshake_ms;
  result.protocol = std::move(protocol);
  result.e2ee = summary.e2ee;
  result.security = summary.security;
  return result;
}

// What the tunnel set-up hands on: the VNC client over the channel and the SSH host key.
struct Tunnelled {
  vnc::VncClient client;
  ssh::HostKeyInfo host_key;
  bool first_contact = false;
};

struct TunnelPlan {
  std::string label;
  std::string ssh_host;
  std::uint16_t ssh_port = 0;
  std::string user;
  std::string vnc_host;
  std::uint16_t vnc_port = 0;
};

void state_if_current(AppHandle& app, ClientState& state, std::uint64_t number,
                      const std::string& what, const std::string& detail) {
  emit_conn_state_if_current(app, state.client_session, number, what, detail);
}

// SSH login, the channel to the VNC server, the RFB handshake over it. Dropping this
// closes whatever it opened.
base::Task<std::expected<Tunnelled, std::string>> open_vnc_tunnel(
    std::shared_ptr<AppHandle> app, std::shared_ptr<ClientState> state, std::uint64_t number,
    TunnelPlan plan, ssh::SshCredentials credentials,
    std::shared_ptr<const ssh::HostKeyVerifier> verifier, vnc::VncOptions vnc_options,
    VncAdapterOptions options) {
  state_if_current(*app, *state, number, "connecting", plan.label);
  auto connecting = ssh::connect(plan.ssh_host, plan.ssh_port, plan.user, std::move(credentials),
                                 std::move(verifier), options.ssh);
  auto connected = co_await std::move(connecting);
  // Two logins run here, so a refusal says whose it was.
  if (!connected && connected.error().kind == ssh::SshError::Kind::Auth)
    co_return std::unexpected(std::string(connected.error().text == "the server rejected the key"
                                              ? "the SSH server refused the login with the key file"
                                              : "the SSH server refused the login"));
  if (!connected) co_return std::unexpected(connected.error().display());
  ssh::HostKeyInfo host_key = connected->host_key;
  const bool first_contact = connected->first_contact;

  auto opening = ssh::open_direct_tcpip(std::move(*connected), plan.vnc_host, plan.vnc_port);
  auto channel = co_await std::move(opening);
  if (!channel) co_return std::unexpected(channel.error().display());

  state_if_current(*app, *state, number, "authenticating", plan.label);
  auto shaking =
      vnc::connect_vnc_over_stream(std::move(*channel), std::move(vnc_options), options.vnc.vnc);
  auto client = co_await std::move(shaking);
  if (!client && client.error().kind == vnc::VncError::Kind::AuthFailed)
    co_return std::unexpected(std::string("the VNC server refused the password"));
  if (!client) co_return std::unexpected(vnc::format_vnc_error(client.error()));
  co_return Tunnelled{std::move(*client), std::move(host_key), first_contact};
}

}  // namespace

base::Task<void> connect_superseded(ClientSessionSlots& slots, std::uint64_t number) {
  auto& watch = slots.current_session;
  std::uint64_t seen = watch.version();
  if (watch.get() != number) co_return;
  for (;;) {
    auto [value, version] = co_await watch.changed(seen);
    seen = version;
    if (value != number) co_return;
  }
}

std::string connect_failed(AppHandle& app, ClientState& state, std::uint64_t number,
                           const std::string& target, std::string error) {
  state_if_current(app, state, number, "idle", error);
  record_controller_action(state.activity, std::nullopt,
                           "Connection to " + target + " failed: " + error);
  return error;
}

base::Task<std::expected<ConnectResult, std::string>> connect_vnc_adapter(
    std::shared_ptr<AppHandle> app, std::shared_ptr<ClientState> state, base::Runtime& runtime,
    std::uint64_t number, std::string address, std::optional<std::string> username,
    std::optional<std::string> password, bool require_encryption, VncAdapterOptions options) {
  WipedOnExit wipe_password(password);
  auto target = vnc_target_address(address);
  if (!target) co_return std::unexpected(target.error());
  const std::string hostport = target->host + ":" + std::to_string(target->port);
  const std::string label = "vnc://" + hostport;
  const std::string pin_key = "vnc:" + hostport;

  auto store =
      options.known_hosts ? KnownHosts::load_from(*options.known_hosts) : KnownHosts::load();
  if (!store) co_return std::unexpected(store.error());
  const auto stored = store->lookup(pin_key);
  const bool pinned = stored.has_value();

  vnc::VncOptions vnc_options;
  vnc_options.password = none_if_empty(password);
  if (username) {
    std::string user(transport::trim_unicode_space(*username));
    if (!user.empty()) vnc_options.user_name = std::move(user);
  }
  vnc_options.tls_server_name = target->host;
  vnc_options.pin_policy =
      known_hosts_pin_policy(pin_key, options.known_hosts.value_or(std::filesystem::path{}));
  vnc_options.shared = true;
  // A server pinned before must stay encrypted: a plain offer now may be a stripped one.
  vnc_options.require_encryption = require_encryption || pinned;

  const auto start = base::Clock::now();
  auto connecting = connect_vnc_tcp(
      *app, number, label, target->host, target->port, std::move(vnc_options),
      stored ? std::optional(base::to_hex(base::ByteView(stored->data(), stored->size())))
             : std::nullopt,
      require_encryption, options.vnc);
  auto cancelled = connect_superseded(state->client_session, number);
  auto raced = co_await (std::move(connecting) || std::move(cancelled));
  if (raced.index() == 1)
    co_return std::unexpected(connect_failed(*app, *state, number, label, "connection cancelled"));
  auto client = std::move(std::get<0>(raced));
  if (!client)
    co_return std::unexpected(connect_failed(*app, *state, number, label, client.error()));

  const std::uint64_t handshake_ms = elapsed_ms(start);
  const SecuritySummary summary = vnc_summary(client->security);
  if (summary.first_contact)
    record_controller_action(state->activity, std::nullopt, "Pinned the certificate of " + label);
  ConnectResult result = vnc_result(summary, "vnc", handshake_ms);
  auto starting = start_vnc_viewer(app, state, runtime, std::move(*client), number, label,
                                   std::move(result), options.viewer);
  co_return co_await std::move(starting);
}

std::string vnc_ssh_label(const std::string& vnc_host, std::uint16_t vnc_port,
                          const std::string& user, const std::string& ssh_host,
                          std::uint16_t ssh_port) {
  return "vnc://" + vnc_host + ":" + std::to_string(vnc_port) + " via ssh://" + user + "@" +
         ssh_host + ":" + std::to_string(ssh_port);
}

base::Task<std::expected<ConnectResult, std::string>> connect_vnc_ssh_adapter(
    std::shared_ptr<AppHandle> app, std::shared_ptr<ClientState> state, base::Runtime& runtime,
    std::uint64_t number, std::string address, std::optional<std::string> username,
    std::optional<std::string> password, std::optional<std::string> vnc_target,
    std::optional<std::string> vnc_password, VncAdapterOptions options) {
  WipedOnExit wipe_password(password);
  WipedOnExit wipe_vnc_password(vnc_password);
  TunnelPlan plan;
  plan.user = std::string(transport::trim_unicode_space(username.value_or("")));
  if (plan.user.empty())
    co_return std::unexpected(std::string("enter the user name to log in to the SSH server as"));
  if (auto fault = transport::address_fault(address)) co_return std::unexpected(std::move(*fault));
  auto ssh_at = transport::parse_host_port(transport::trim_unicode_space(address), 22);
  auto pin_key = parse_ssh_address(address);
  if (!ssh_at || !pin_key)
    co_return std::unexpected(std::string("enter the SSH server as host or host:port"));
  std::string target_text(transport::trim_unicode_space(vnc_target.value_or("")));
  if (target_text.empty()) target_text = "localhost:5900";
  auto target = vnc_target_address(target_text);
  if (!target) co_return std::unexpected(target.error());

  plan.ssh_host = ssh_at->host;
  plan.ssh_port = ssh_at->port;
  plan.vnc_host = target->host;
  plan.vnc_port = target->port;
  plan.label = vnc_ssh_label(plan.vnc_host, plan.vnc_port, plan.user, plan.ssh_host, plan.ssh_port);
  const std::string label = plan.label;

  auto credentials = ssh_credentials(*state, std::move(password));
  auto verifier = ssh_host_key_verifier(*pin_key, options.known_hosts);
  // No TLS through the tunnel: without a server name the X.509 types are never chosen.
  vnc::VncOptions vnc_options;
  vnc_options.password = none_if_empty(vnc_password);
  vnc_options.shared = true;
  vnc_options.require_encryption = false;

  const auto start = base::Clock::now();
  auto tunnel = open_vnc_tunnel(app, state, number, std::move(plan), std::move(credentials),
                                std::move(verifier), std::move(vnc_options), options);
  auto cancelled = connect_superseded(state->client_session, number);
  auto raced = co_await (std::move(tunnel) || std::move(cancelled));
  if (raced.index() == 1)
    co_return std::unexpected(connect_failed(*app, *state, number, label, "connection cancelled"));
  auto opened = std::move(std::get<0>(raced));
  if (!opened)
    co_return std::unexpected(connect_failed(*app, *state, number, label, opened.error()));

  const std::uint64_t handshake_ms = elapsed_ms(start);
  const SecuritySummary summary = vnc_ssh_summary(
      opened->host_key.algorithm, opened->host_key.fingerprint, opened->first_contact,
      opened->client.security.login, target->host, target->port);
  if (opened->first_contact)
    record_controller_action(state->activity, std::nullopt,
                             "Pinned the SSH host key of " + ssh_at->host + ":" +
                                 std::to_string(ssh_at->port) + " (" +
                                 opened->host_key.fingerprint + ")");
  ConnectResult result = vnc_result(summary, "vnc-ssh", handshake_ms);
  auto starting = start_vnc_viewer(app, state, runtime, std::move(opened->client), number, label,
                                   std::move(result), options.viewer);
  co_return co_await std::move(starting);
}

}  // namespace qfh::app
