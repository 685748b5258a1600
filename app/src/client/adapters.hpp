// The VNC adapters of a connect: "vnc" over TCP and "vnc-ssh" through a "direct-tcpip" channel
// of an SSH connection. Each runs its connect against the connect's cancellation, takes the
// failure path itself (an "idle" state and an activity entry) and ends in the VNC viewer.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "controller/session.hpp"
#include "client/session_vnc.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/ssh/client.hpp"

namespace qfh::app {

class AppHandle;
struct ClientState;

// Where the pins are, and the timings, shortened by tests.
struct VncAdapterOptions {
  std::optional<std::filesystem::path> known_hosts;  // none: the app-data store
  VncConnectTimings vnc{};                           // TCP limit; the handshake's 15 s
  ssh::SshTimings ssh{};
  VncViewerTimings viewer{};
};

// Completes when the current connect number is another than `number`.
base::Task<void> connect_superseded(ClientSessionSlots& slots, std::uint64_t number);

// The failure of connect `number` to `target`: "idle" while still current, the entry
// "Connection to {} failed: {}", and the error text back.
std::string connect_failed(AppHandle& app, ClientState& state, std::uint64_t number,
                           const std::string& target, std::string error);

// "vnc": `address` as trimmed by the caller (host, host:port or host:display), the VNC user
// name (trimmed; blank is none), the password (empty is none; wiped before this answers).
base::Task<std::expected<ConnectResult, std::string>> connect_vnc_adapter(
    std::shared_ptr<AppHandle> app, std::shared_ptr<ClientState> state, base::Runtime& runtime,
    std::uint64_t number, std::string address, std::optional<std::string> username,
    std::optional<std::string> password, bool require_encryption, VncAdapterOptions options = {});

// "vnc://{}:{} via ssh://{}@{}:{}" (VNC host, VNC port, SSH user, SSH host, SSH port).
std::string vnc_ssh_label(const std::string& vnc_host, std::uint16_t vnc_port,
                          const std::string& user, const std::string& ssh_host,
                          std::uint16_t ssh_port);

// "vnc-ssh": `address` the SSH server (trimmed by the caller), `username` the SSH user,
// `password` the SSH password or the key file's passphrase, `vnc_target` the VNC server as
// the SSH server sees it (default localhost:5900), `vnc_password` sent through the tunnel.
// Both passwords are wiped before this answers. The SSH connection lives as long as the VNC
// session's stream and is closed with it, or with a failed or cancelled connect.
base::Task<std::expected<ConnectResult, std::string>> connect_vnc_ssh_adapter(
    std::shared_ptr<AppHandle> app, std::shared_ptr<ClientState> state, base::Runtime& runtime,
    std::uint64_t number, std::string address, std::optional<std::string> username,
    std::optional<std::string> password, std::optional<std::string> vnc_target,
    std::optional<std::string> vnc_password, VncAdapterOptions options = {});

}  // namespace qfh::app
