// The own-protocol connect: from the target the user typed (a Nook ID through the relay, or
// host:port over TCP) to a Noise channel whose host key matched or was pinned, after the
// optional unattended-password login and the host's consent. Also the one-line security
// summaries that a connect reports for each adapter.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/thread_pool.hpp>

#include "qfh/base/runtime.hpp"
#include "qfh/rendezvous/client.hpp"
#include "qfh/admission/ids.hpp"
#include "qfh/admission/password.hpp"
#include "qfh/transport/channel.hpp"
#include "qfh/transport/hostport.hpp"
#include "qfh/transport/identity.hpp"
#include "qfh/transport/relay_config.hpp"
#include "qfh/vnc/client.hpp"

namespace qfh::app {

class AppHandle;

inline constexpr std::uint16_t kDefaultOwnProtocolPort = 9000;

struct ConnectTimings {
  std::chrono::milliseconds address_deadline{10000};  // TCP, TCP_NODELAY and the handshake
  std::chrono::milliseconds nook_deadline{40000};     // the whole rendezvous by Nook ID
  std::chrono::milliseconds consent_answer{120000};   // the host's answer to ConsentRequest
  admission::PasswordLoginTimings login{};
  rendezvous::NookTimings nook{};
};

// An authenticated channel to a host that agreed to the session.
struct OwnConnection {
  transport::SecureChannel channel;
  std::string path;                // "direct", "lan" or "relay"
  std::uint64_t handshake_ms = 0;  // from the start of the call to the end of the handshake
  admission::DeviceId host_id;
  bool first_contact = false;      // the host was pinned by this call
  bool lan_blocked = false;        // LAN attempts were made and the relay carried it anyway
  transport::Permissions granted;  // what the host granted of what was asked
};

// The target as typed: a Nook ID first, else host and port (default 9000); else the text
// that asks for one of the two.
using OwnTarget = std::variant<rendezvous::NookId, transport::HostPort>;
std::expected<OwnTarget, std::string> resolve_own_target(std::string_view addr);

// The text a failed password login ends the connect with.
std::string password_login_text(const admission::PasswordLoginError& error);

// Conn-state events go out only while `number` is the current session. Dropping the call
// closes everything it holds; a pin it wrote stays. `blocking_pool` runs the password finish.
// The password's buffer is wiped before this answers.
base::Task<std::expected<OwnConnection, std::string>> connect_own_protocol(
    std::optional<transport::RelayConfig> relay, AppHandle& app,
    std::shared_ptr<const transport::Identity> identity, std::string addr,
    std::optional<std::string> password, std::uint64_t number, transport::Permissions wanted,
    bool relay_only, boost::asio::thread_pool& blocking_pool, ConnectTimings timings = {});

// ---- security summaries ----

inline constexpr std::string_view kOwnProtocolSecurity =
    "End-to-end encrypted (Noise XX, ChaCha20-Poly1305); host key pinned";

// The `security` line and the related result fields of one connect.
struct SecuritySummary {
  std::string security;
  std::string host_id;  // empty when nothing was verified
  bool first_contact = false;
  bool e2ee = false;
};

// The VNC adapter: the TLS form when VeNCrypt X.509 was negotiated, else one of the two
// unencrypted texts.
SecuritySummary vnc_summary(const vnc::VncSecurity& security);

// VNC through an SSH tunnel: the SSH host key's algorithm and fingerprint as the SSH client
// reports them, whether it was pinned during this connect, the VNC login, and the VNC server
// as seen from the SSH server.
SecuritySummary vnc_ssh_summary(std::string_view key_algorithm, std::string_view fingerprint,
                                bool pinned_now, vnc::VncLogin login, std::string_view vnc_host,
                                std::uint16_t vnc_port);

// "localhost" in any ASCII case, an IPv4 literal in 127/8, or the IPv6 literal ::1; no name
// is resolved.
bool is_localhost(std::string_view host);

}  // namespace qfh::app
