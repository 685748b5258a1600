// Forgetting a pinned host, so that the next connection pins the host's new key.
#include "commands/cmd_bodies.hpp"
#include "state/known_hosts.hpp"
#include "qfh/transport/hostport.hpp"

namespace qfh::app {

std::expected<std::string, std::string> pin_key_for_adapter(std::string_view addr,
                                                             std::string_view adapter) {
  if (adapter == "ssh" || adapter == "vnc-ssh") return parse_ssh_address(addr);
  if (adapter == "rdp") {
    auto hp = transport::parse_host_port(addr, 3389);
    if (!hp) return std::unexpected(hp.error().display());
    return "rdp:" + hp->host + ":" + std::to_string(hp->port);
  }
  if (adapter == "vnc") {
    auto hp = transport::parse_host_port(addr, 5900);
    if (!hp)
      return std::unexpected(std::string("enter the VNC server as host, host:port or host:display"));
    // A port below 100 is a display number.
    const unsigned port = hp->port < 100 ? hp->port + 5900u : hp->port;
    return "vnc:" + hp->host + ":" + std::to_string(port);
  }
  return known_hosts_key(addr);
}

CommandResult forget_host(AppState& state, std::string_view addr, std::string_view adapter,
                          const std::filesystem::path& store_file) {
  auto key = pin_key_for_adapter(addr, adapter);
  if (!key) return std::unexpected(key.error());
  auto store = KnownHosts::load_from(store_file);
  if (!store) return std::unexpected(store.error());
  auto removed = store->forget(*key);
  if (!removed) return std::unexpected(removed.error().display());
  if (!*removed) return Json(false);
  (void)record_activity(state.activity,
                        session::AuditEvent::ControllerAction{
                            std::nullopt, "Forgot the pinned host key for " +
                                              std::string(transport::trim_unicode_space(addr))});
  return Json(true);
}

}  // namespace qfh::app
