// Forgetting a pinned host, so that the next connection pins the host's new key.
#include "commands/cmd_bodies.hpp"

#include <algorithm>

#include "state/known_hosts.hpp"
#include "qfh/transport/hostport.hpp"

namespace qfh::app {

std::expected<std::string, std::string> pin_key_for_adapter(std::string_view addr,
                                                            std::string_view adapter) {
  if (adapter == "ssh" || adapter == "vnc-ssh") return parse_ssh_address(addr);
  if (adapter == "rdp") {
    auto hp = transport::parse_host_port(addr, 3389);
    if (!hp) return std::unexpected(std::string("enter the RDP server as host or host:port"));
    return "rdp:" + hp->host + ":" + std::to_string(hp->port);
  }
  if (adapter == "vnc") {
    auto hp = transport::parse_host_port(addr, 5900);
    if (!hp)
      return std::unexpected(
          std::string("enter the VNC server as host, host:port or host:display"));
    // A port below 100 is a display number.
    const unsigned port = hp->port < 100 ? hp->port + 5900u : hp->port;
    return "vnc:" + hp->host + ":" + std::to_string(port);
  }
  return known_hosts_key(addr);
}

CommandResult forget_host(AppState& state, std::string_view addr, std::string_view adapter,
                          const std::filesystem::path& store_file,
                          const std::optional<std::string>& trust) {
  auto key = pin_key_for_adapter(addr, adapter);
  if (!key) return std::unexpected(key.error());
  // The key the user was shown and confirmed takes the old one's place at once, so the retry
  // accepts that key alone and never pins whatever the server presents by then.
  std::optional<HostPin> trusted;
  if (trust) {
    auto bytes = trust->size() == 32 ? base::from_hex(*trust) : std::nullopt;
    if (!bytes || bytes->size() != HostPin{}.size())
      return std::unexpected(std::string("the key to trust must be 32 hexadecimal digits"));
    trusted.emplace();
    std::copy(bytes->begin(), bytes->end(), trusted->begin());
  }
  auto store = KnownHosts::load_from(store_file);
  if (!store) return std::unexpected(store.error());
  const std::string shown(transport::trim_unicode_space(addr));
  bool removed = false;
  if (trusted) {
    removed = store->lookup(*key).has_value();
    auto pinned = store->pin(*key, *trusted);
    if (!pinned) return std::unexpected(pinned.error().display());
  } else {
    auto forgot = store->forget(*key);
    if (!forgot) return std::unexpected(forgot.error().display());
    removed = *forgot;
  }
  if (removed)
    (void)record_activity(state.activity,
                          audit::AuditEvent::ControllerAction{
                              std::nullopt, "Forgot the pinned host key for " + shown});
  if (trusted)
    (void)record_activity(
        state.activity,
        audit::AuditEvent::ControllerAction{
            std::nullopt, "Pinned the host key confirmed by the user for " + shown + " (" +
                              base::to_hex(base::ByteView(trusted->data(), trusted->size())) +
                              ")"});
  return Json(removed);
}

}  // namespace qfh::app
